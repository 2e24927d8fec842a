#include "speech/ssml/ssml_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech/text/text_units.h"

namespace quorrel {
namespace {

std::string repeat(std::string_view s, int n, std::string_view sep = "") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += s;
  }
  return out;
}

std::vector<int64_t> piece_lengths(const std::vector<std::string>& pieces) {
  std::vector<int64_t> out;
  for (const std::string& p : pieces) out.push_back(text::count_graphemes(p));
  return out;
}

struct ParseCase {
  const char* input;
  const char* text;
  float rate;
};

TEST(SSMLParserTest, ParseTable) {
  const ParseCase cases[] = {
      // Blank and plain requests.
      {"", "", 1.0f},
      {" \n\t\u3000 ", "", 1.0f},
      {"  Hello   world \n\t , how\r\nare you ?  ", "Hello world, how are you?", 1.0f},
      {"Tom &amp; Jerry", "Tom & Jerry", 1.0f},
      {"&amp;lt; and &amp;amp;", "< and &amp;", 1.0f},
      {"5 < 6", "5 < 6", 1.0f},
      // Breaks, sentence and paragraph ends.
      {"<speak>Hello<break/>world</speak>", "Hello, world", 1.0f},
      {"<speak>Hello <break time=\"1s\"/> world</speak>", "Hello, world", 1.0f},
      {"<speak><s>One</s><s>Two.</s></speak>", "One. Two..", 1.0f},
      {"<speak>Hello<p>world</p></speak>", "Helloworld.", 1.0f},
      {"<speak><p>Hello</p>world</speak>", "Hello. world", 1.0f},
      {"<speak>A<BREAK/>B<Break/>C</speak>", "A, B, C", 1.0f},
      {"<speak>A<x:break xmlns:x=\"urn:x\"/>B</speak>", "AB", 1.0f},
      {"<speak><say-as interpret-as=\"digits\">12</say-as> <phoneme ph=\"x\">hi</phoneme></speak>",
       "12 hi", 1.0f},
      // Lone elements.
      {"<break/>", ",", 1.0f},
      {"<p/>", ".", 1.0f},
      {"<s></s>", ".", 1.0f},
      {"<speak>", "", 1.0f},
      {"<speak/>", "", 1.0f},
      {"<x/>", "<x/>", 1.0f},
      // A speak document that yields only white space says nothing; any other
      // document is read as written.
      {"<speak></speak>", "", 1.0f},
      {"<speak> </speak>", "", 1.0f},
      {"<speak> <!-- c --> </speak>", "", 1.0f},
      {"<speak><mark name=\"a\"/></speak>", "", 1.0f},
      {"<speak><audio>x</audio></speak>", "", 1.0f},
      {"<SPEAK><desc>x</desc>\u3000<![CDATA[y]]></SPEAK>", "", 1.0f},
      {"<Speak xmlns=\"http://www.w3.org/2001/10/synthesis\" xml:lang=\"en\">\n</Speak>", "", 1.0f},
      {"<speak><prosody rate=\"150%\"> </prosody></speak>", "", 1.0f},
      {"<speak><break/></speak>", ",", 1.0f},
      {"<x:speak xmlns:x=\"urn:x\"> </x:speak>", "<x:speak xmlns:x=\"urn:x\"> </x:speak>", 1.0f},
      {"<p><speak/></p>", ".", 1.0f},
      {"<voice><speak/></voice>", "<voice><speak/></voice>", 1.0f},
      // Skipped content.
      {"<speak><audio src=\"a.wav\"><desc>a bell</desc>fallback</audio>Hi</speak>", "Hi", 1.0f},
      {"<speak><AUDIO><audio><desc>x</desc>y</audio>z<break/></AUDIO>after</speak>", ", after",
       1.0f},
      {"<speak><desc>d</desc></desc>x</speak>", "d x", 1.0f},  // not well-formed
      {"<speak><audio>a<s>b</s></audio>c</speak>", ". c", 1.0f},
      // Text, comments, CDATA, entities.
      {"<speak>a<!-- note -->b<![CDATA[hidden]]>c<?pi x?>d</speak>", "abcd", 1.0f},
      {"<speak>&amp;lt;tag&amp;gt; caf&#233; &#x41;</speak>", "<tag> caf\u00e9 A", 1.0f},
      {"<speak>a&nbsp;b</speak>", "a&nbsp;b", 1.0f},
      // Not well-formed: tags become spaces, rate ignored.
      {"Hello <b>world", "Hello world", 1.0f},
      {"Hello <prosody rate=\"150%\">world</prosody>", "Hello world", 1.0f},
      {"<speak>text</speak> trailing", "text trailing", 1.0f},
      {"a <> b <c\nd> e", "a <> b e", 1.0f},
      // Document type declarations are refused; their entities are never read.
      {"<!DOCTYPE speak [<!ENTITY x \"boom\">]><speak>&x;</speak>", "]> &x;", 1.0f},
      {"<!DOCTYPE s SYSTEM \"file:///etc/hostname\"><s>x</s>", "x", 1.0f},
      // The input is read as UTF-8 whatever it declares.
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><speak>caf\xC3\xA9</speak>", "caf\u00e9",
       1.0f},
      // Invalid UTF-8 is read as U+FFFD.
      {"<speak>a\xFF"
       "b</speak>",
       "a\uFFFDb", 1.0f},
      {"plain \xC3", "plain \uFFFD", 1.0f},
      // Rates.
      {"<speak><prosody rate=\"150%\">Hi</prosody></speak>", "Hi", 1.5f},
      {"<speak><prosody rate=\"50%\">a</prosody><prosody rate=\"fast\">b</prosody></speak>", "ab",
       0.5f},
      {"<speak>x <prosody rate=\"50%\">a</prosody> <prosody rate=\"200%\">b</prosody> y</speak>",
       "x a b y", 2.0f},
      {"<speak><prosody pitch=\"high\" RATE=\"2\">Hi</prosody></speak>", "Hi", 1.0f},
      {"<prosody rate=\"150%\"> </prosody>", "<prosody rate=\"150%\"> </prosody>", 1.0f},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.input);
    ParsedSpeechRequest r = SSMLParser::parse(c.input);
    EXPECT_EQ(r.text, c.text);
    EXPECT_FLOAT_EQ(r.rateMultiplier, c.rate);
  }
}

// The hosts' sample request, as far as the front end takes it: one rate and
// one piece of text (the engine's pipeline test goes on from that piece).
TEST(SSMLParserTest, SampleRequestGivesOnePiece) {
  constexpr const char* kRequest = R"(<speak>
  <prosody rate="150%">Mail john.doe@example.co.uk today.</prosody>
  <break time="300ms"/>
  <s>Visit https://www.example.com/docs and ask Lt Col Smith about Sept. 5</s>
  <p>It was sooooo good &amp; cost $5 million.</p>
  Call +15551234567 at 10:30pm.
</speak>)";
  const std::string piece =
      "Mail john.doe@example.co.uk today., Visit https://www.example.com/docs and ask Lt Col Smith "
      "about Sept. 5. It was sooooo good & cost $5 million.. Call +15551234567 at 10:30pm.";
  const ParsedSpeechRequest request = SSMLParser::parse(kRequest);
  EXPECT_FLOAT_EQ(request.rateMultiplier, 1.5f);
  EXPECT_EQ(request.text, piece);
  EXPECT_EQ(SSMLParser::splitIntoChunks(request.text, 280), std::vector<std::string>{piece});
}

TEST(SSMLParserTest, ProsodyRates) {
  const std::pair<const char*, float> cases[] = {
      {"150%", 1.5f}, {" 80% ", 0.8f}, {"200%", 2.0f},   {"300%", 2.0f},   {"+20%", 0.5f},
      {"-50%", 0.5f}, {"1.5", 1.5f},   {"3", 2.0f},      {"0.25", 0.5f},   {"fast", 1.0f},
      {"medium", 1.0f}, {"80 %", 1.0f}, {"", 1.0f},      {"1.5x", 1.0f},   {"inf", 2.0f},
      {"nan", 2.0f},  {"-inf", 0.5f},  {"0x1.8p0", 1.5f}, {"1.2e0", 1.2f}, {"%", 1.0f},
      {"1e40%", 2.0f},
  };
  for (const auto& [value, rate] : cases) {
    SCOPED_TRACE(value);
    std::string doc = std::string("<speak><prosody rate=\"") + value + "\">Hi</prosody></speak>";
    ParsedSpeechRequest r = SSMLParser::parse(doc);
    EXPECT_EQ(r.text, "Hi");
    EXPECT_FLOAT_EQ(r.rateMultiplier, rate);
  }
}

TEST(SSMLParserTest, NormalizeText) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"&amp;quot;&quot;&apos;&gt;", "\"\"'>"},
      {" a , b . c ; d : e ! f ? ", "a, b. c; d: e! f?"},
      {"x \t\n\f\r\u00A0\u2028\u2029 ;", "x;"},
      // Vertical tab and NEL are no pattern whitespace, but they are trimmed.
      {"\va\vb\u0085c\u0085", "a\vb\u0085c"},
      {"a \u0301b", "a \u0301b"},
      {"a  ,, b", "a,, b"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(SSMLParser::normalizeText(in), out);
  }
}

TEST(SSMLParserTest, SplitShortTexts) {
  EXPECT_TRUE(SSMLParser::splitIntoChunks("", 280).empty());
  EXPECT_TRUE(SSMLParser::splitIntoChunks(" \r\n\t ", 280).empty());
  // A text that fits is only trimmed.
  EXPECT_EQ(SSMLParser::splitIntoChunks("  a  b\n c ", 280), std::vector<std::string>{"a  b\n c"});
  const std::string fits = std::string(139, 'a') + " " + std::string(140, 'b');
  EXPECT_EQ(SSMLParser::splitIntoChunks(fits, 280), std::vector<std::string>{fits});
  const std::string over = fits + "b";
  EXPECT_EQ(SSMLParser::splitIntoChunks(over, 280),
            (std::vector<std::string>{std::string(139, 'a'), std::string(141, 'b')}));
  // With no room at all every word is a piece of its own.
  EXPECT_EQ(SSMLParser::splitIntoChunks("ab cd", 0), (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(SSMLParser::splitIntoChunks("ab cd", -5), (std::vector<std::string>{"ab", "cd"}));
}

TEST(SSMLParserTest, SplitLongTexts) {
  const std::string sentence = "abcde fghij klmno pqrs.";
  ASSERT_EQ(sentence.size(), 23u);
  const std::string long_word(300, 'w');
  struct Case {
    std::string text;
    std::vector<int64_t> lengths;
  };
  const Case cases[] = {
      {repeat(sentence, 13, " "), {95, 95, 95, 23}},
      {repeat("Hi.", 100, " "), {83, 83, 83, 83, 63}},
      {repeat("abcdefg", 60, " "), {279, 199}},
      // A closing mark after the full stop: no early end.
      {repeat("Hi.\"", 100, " "), {279, 219}},
      {long_word + " ab cd", {300, 5}},
      {"ab " + long_word + " cd", {2, 300, 2}},
      // A prepended mark (U+070F) and the space after it are one character,
      // so "ab\u070F cd" is one word of five and is never cut at that space.
      {std::string(276, 'x') + " ab\u070F cd", {276, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(piece_lengths(SSMLParser::splitIntoChunks(c.text, 280)), c.lengths);
  }
  // Any run of whitespace between words becomes one space once the text is cut.
  const std::string spaced = repeat("word", 70, "\r\n\t \u00A0");
  std::vector<std::string> pieces = SSMLParser::splitIntoChunks(spaced, 280);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], repeat("word", 56, " "));
  EXPECT_EQ(pieces[1], repeat("word", 14, " "));
}

TEST(SSMLParserTest, SplitCountsUserPerceivedCharacters) {
  const std::string accented = "e\u0301";             // one character, two code points
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character
  const std::string flag = "\U0001F1EB\U0001F1F7";   // one character
  const std::string word = repeat(accented, 69) + family + repeat(flag, 70);  // 140 characters
  ASSERT_EQ(text::count_graphemes(word), 140);
  const std::string fits = std::string(139, 'x') + " " + word;  // 280 characters
  EXPECT_EQ(SSMLParser::splitIntoChunks(fits, 280), std::vector<std::string>{fits});
  const std::string over = std::string(140, 'x') + " " + word;
  EXPECT_EQ(piece_lengths(SSMLParser::splitIntoChunks(over, 280)), (std::vector<int64_t>{140, 140}));
  // A sentence end must be the whole last character.
  const std::string marked = repeat("abcdefghij.\u0301", 30, " ");
  EXPECT_EQ(piece_lengths(SSMLParser::splitIntoChunks(marked, 280)),
            (std::vector<int64_t>{275, 83}));
}

TEST(SSMLParserTest, GraphemeWindowsAgreeWithOneWalk) {
  const std::string text = repeat(
      "ab\r\ncd e\u0301\u0302 \U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA\U0001F1EB x "
      "\U0001F468\u200D\U0001F469\u200D\U0001F467 \u1100\u1161\u11A8 \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ",
      20);
  auto walk = [&](size_t window) {
    std::vector<std::pair<size_t, size_t>> out;
    text::for_each_grapheme(text, [&](size_t b, size_t e) { out.emplace_back(b, e); }, window);
    return out;
  };
  const auto whole = walk(text::kGraphemeWindow);
  ASSERT_FALSE(whole.empty());
  for (size_t window : {24, 25, 31, 64, 1000}) {
    SCOPED_TRACE(window);
    EXPECT_EQ(walk(window), whole);
  }
  // A cluster longer than the window comes in parts that still cover the text.
  const std::string huge = std::string("a").append(repeat("\u0301", 50)).append("b");
  size_t covered = 0;
  text::for_each_grapheme(huge, [&](size_t b, size_t e) {
    EXPECT_EQ(b, covered);
    EXPECT_LT(b, e);
    covered = e;
  }, 8);
  EXPECT_EQ(covered, huge.size());
  EXPECT_EQ(text::count_graphemes(huge), 2);
}

TEST(SSMLParserTest, LargeAndDeepInputs) {
  const int depth = 100000;
  // Deeply nested but well-formed.
  ParsedSpeechRequest nested = SSMLParser::parse(repeat("<s>", depth) + "x" + repeat("</s>", depth));
  EXPECT_EQ(nested.text, std::string("x").append(depth, '.'));
  // Deeply nested and never closed: the tags are stripped.
  EXPECT_EQ(SSMLParser::parse(repeat("<a>", depth) + "y").text, "y");
  // Runs of markup characters that are no tags.
  EXPECT_EQ(SSMLParser::parse(std::string(1 << 20, '<')).text, std::string(1 << 20, '<'));
  EXPECT_EQ(SSMLParser::parse(repeat("<>", 1 << 18)).text, repeat("<>", 1 << 18));
  // A large document, and a long attribute value.
  const std::string body = repeat("word ", 500000);
  ParsedSpeechRequest big = SSMLParser::parse("<speak>" + body + "<prosody rate=\"120%\"/></speak>");
  EXPECT_EQ(big.text.size(), body.size() - 1);
  EXPECT_FLOAT_EQ(big.rateMultiplier, 1.2f);
  EXPECT_EQ(SSMLParser::splitIntoChunks(big.text, 280).size(), 8929u);
  const std::string value(4 << 20, 'v');
  EXPECT_EQ(SSMLParser::parse("<speak a=\"" + value + "\">Hi</speak>").text, "Hi");
}

}  // namespace
}  // namespace quorrel
