#include "Extension/speechd/speech_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech/ssml/ssml_parser.h"

namespace quorrel::speechd {
namespace {

using Strings = std::vector<std::string>;

struct Expected {
  Strings marksBefore;
  std::vector<std::pair<std::string, Strings>> stretches;  // document, marks after it
};

void expectPlan(const std::string& ssml, double rate, const Expected& want, StretchLimits limits = {}) {
  const auto plan = planSpeech(ssml, rate, {}, limits);
  ASSERT_TRUE(plan.ok()) << ssml << ": " << plan.error();
  EXPECT_EQ(plan->marksBefore, want.marksBefore) << ssml;
  std::vector<std::pair<std::string, Strings>> got;
  for (const SpeechStretch& s : plan->stretches) got.emplace_back(s.ssml, s.marksAfter);
  EXPECT_EQ(got, want.stretches) << ssml;
}

// Which stretches of the plan end one of the server's sentences.
std::vector<bool> sentenceEnds(const std::string& ssml, StretchLimits limits) {
  const auto plan = planSpeech(ssml, 1.0, {}, limits);
  std::vector<bool> ends;
  for (const SpeechStretch& s : plan->stretches) ends.push_back(s.endsSentence);
  return ends;
}

TEST(SpeechPlan, CutsAtTheServersMarksAndKeepsOtherMarksInOrder) {
  expectPlan("<speak>Hello there.</speak>", 1.0, {{}, {{"<speak>Hello there.</speak>", {}}}});
  // The server's text messages: a mark after each sentence.
  expectPlan("<speak>One.<mark name=\"__spd_0\"/> Two.<mark name=\"__spd_1\"/> Three.</speak>", 1.0,
             {{},
              {{"<speak>One.</speak>", {"__spd_0"}},
               {"<speak> Two.</speak>", {"__spd_1"}},
               {"<speak> Three.</speak>", {}}}});
  // A client's marks: reported after the stretch that holds them, or
  // before any audio when no text comes first.
  expectPlan("<speak><mark name=\"start\"/>Hi <mark name=\"w2\"/>there.<mark name=\"__spd_0\"/>"
             "<mark name=\"s2\"/> Bye.<mark name=\"end\"/></speak>",
             1.0,
             {{"start"},
              {{"<speak>Hi there.</speak>", {"w2", "__spd_0", "s2"}}, {"<speak> Bye.</speak>", {"end"}}}});
  // A server mark with no text after it cuts nothing.
  expectPlan("<speak>Only.<mark name=\"__spd_0\"/> </speak>", 1.0,
             {{}, {{"<speak>Only. </speak>", {"__spd_0"}}}});
  // No text at all: the marks, and no request.
  expectPlan("<speak><mark name=\"a\"/> <break/></speak>", 1.0, {{"a"}, {}});
}

TEST(SpeechPlan, ReopensElementsAcrossACutButEndsASentenceOnlyOnce) {
  expectPlan(
      "<speak xml:lang=\"en\"><prosody rate=\"slow\" pitch=\"x&amp;y\"><s>One.<mark name=\"__spd_0\"/> Two.</s>"
      "<p>Three &lt;3</p></prosody></speak>",
      1.0,
      {{},
       {{"<speak xml:lang=\"en\"><prosody rate=\"slow\" pitch=\"x&amp;y\">One.</prosody></speak>", {"__spd_0"}},
        {"<speak xml:lang=\"en\"><prosody rate=\"slow\" pitch=\"x&amp;y\"><s> Two.</s><p>Three &lt;3</p>"
         "</prosody></speak>",
         {}}}});
  // CDATA stays CDATA; comments and processing instructions go.
  expectPlan("<speak><!-- c --><?pi x?>A <![CDATA[b]]]]><![CDATA[>]]> c</speak>", 1.0,
             {{}, {{"<speak>A <![CDATA[b]]]]><![CDATA[>]]> c</speak>", {}}}});
}

// A sentence longer than a stretch is cut where a clause or a word ends
// (stretch_cuts_test.cpp has the cutting itself); the marks inside it are
// reported where they are, at the end of the stretch before them.
TEST(SpeechPlan, CutsALongSentenceIntoStretchesWithItsMarksInTheirPlaces) {
  // Orca's marks before each word: the one at the cut comes with the
  // stretch before it.
  const std::string words =
      "<speak><mark name=\"0:5\"/>Alpha <mark name=\"6:10\"/>beta, <mark name=\"12:17\"/>gamma "
      "<mark name=\"18:23\"/>delta.<mark name=\"__spd_0\"/> Next one.</speak>";
  expectPlan(words, 1.0,
             {{"0:5"},
              {{"<speak>Alpha beta,</speak>", {"6:10", "12:17"}},
               {"<speak> gamma delta.</speak>", {"18:23", "__spd_0"}},
               {"<speak> Next one.</speak>", {}}}},
             {12, 12});
  EXPECT_EQ(sentenceEnds(words, {12, 12}), (std::vector<bool>{false, true, true}));
  // The message's first stretch within the first limit, every other one
  // within the rest's.
  expectPlan("<speak>One two three.<mark name=\"__spd_0\"/> Four five six seven.</speak>", 1.0,
             {{},
              {{"<speak>One two</speak>", {}},
               {"<speak> three.</speak>", {"__spd_0"}},
               {"<speak> Four five</speak>", {}},
               {"<speak> six seven.</speak>", {}}}},
             {8, 12});
  // Elements around a cut are opened again after it, but a sentence ends
  // once; a cut where an element opens leaves no empty one before it; a
  // word with no space in it is cut where the limit falls.
  expectPlan("<speak><s>One two three four five</s></speak>", 1.0,
             {{},
              {{"<speak>One two</speak>", {}},
               {"<speak> three four</speak>", {}},
               {"<speak><s> five</s></speak>", {}}}},
             {10, 10});
  expectPlan("<speak>aaaa bbbb<b> cccc dddd</b> ee</speak>", 1.5,
             {{},
              {{"<speak><prosody rate=\"150.00%\">aaaa bbbb</prosody></speak>", {}},
               {"<speak><prosody rate=\"150.00%\"><b> cccc dddd</b> ee</prosody></speak>", {}}}},
             {9, 20});
  expectPlan("<speak>abcdef<i>ghij</i>klmnopq</speak>", 1.0,
             {{},
              {{"<speak>abcdef<i>ghij</i></speak>", {}},
               {"<speak>klmnopq</speak>", {}}}},
             {10, 10});
}

// What the unit's parser makes of each stretch of the plan.
Strings parsedStretches(const std::string& ssml, StretchLimits limits = {}) {
  const auto plan = planSpeech(ssml, 1.0, {}, limits);
  EXPECT_TRUE(plan.ok()) << ssml;
  Strings texts;
  if (plan.ok()) {
    for (const SpeechStretch& s : plan->stretches) texts.push_back(SSMLParser::parse(s.ssml).text);
  }
  return texts;
}

// Words without a sentence end, `n` characters of them.
std::string words(size_t n) {
  std::string text;
  while (text.size() < n) text += "ring the little bell ";
  text.resize(n);
  return text;
}

// The unit's parser drops the text of audio and desc elements, and a
// request with no other text says nothing: no stretch may be one of those,
// and what is not spoken is not measured either.
TEST(SpeechPlan, MakesNoStretchWithoutTextToSpeak) {
  const std::string ideographicSpace = "\xE3\x80\x80", noBreakSpace = "\xC2\xA0";
  std::string noBreakSpaces;  // more than a stretch holds
  for (int i = 0; i < 25; ++i) noBreakSpaces += noBreakSpace;
  struct Case {
    const char* what;
    std::string ssml;
    Strings parsed;  // each stretch as the unit's parser reads it
    StretchLimits limits = {};
  };
  const Case cases[] = {
      {"a sound's long fallback",
       "<speak>Before the sound <audio src=\"bell.wav\">" + words(300) + "</audio> and after it.</speak>",
       {"Before the sound and after it."}},
      {"a long description",
       "<speak>A picture<desc>" + words(250) + "</desc> of the sea.</speak>", {"A picture of the sea."}},
      {"nested, in any letter case, around a server's mark",
       "<speak>One.<mark name=\"__spd_0\"/><AUDIO src=\"a.wav\"><Desc>" + words(200) + "</Desc>" + words(200) +
           "<mark name=\"__spd_1\"/>" + words(100) + "</AUDIO> Two.</speak>",
       {"One.", "Two."}},
      {"nothing but a sound", "<speak><audio src=\"bell.wav\">" + words(300) + "</audio></speak>", {}},
      {"a sentence of white space that is not ASCII's",
       "<speak>Word.<mark name=\"__spd_0\"/>" + ideographicSpace + "<mark name=\"__spd_1\"/> Next.</speak>",
       {"Word.", "Next."}},
      {"a cut that leaves a no-break space alone", "<speak>aaaa bbbb " + noBreakSpace + "</speak>",
       {"aaaa bbbb"}, {10, 10}},
      {"a cut that leaves white space in an element alone",
       "<speak>aaaa bbbb<prosody rate=\"150%\"> " + noBreakSpace + "</prosody></speak>", {"aaaa bbbb"}, {10, 10}},
      {"cuts that leave a run of no-break spaces longer than a stretch alone",
       "<speak>aaaa bbbb " + noBreakSpaces + "</speak>", {"aaaa", "bbbb"}, {10, 10}},
      {"and in an element",
       "<speak>aaaa bbbb<prosody rate=\"150%\"> " + noBreakSpaces + "</prosody></speak>", {"aaaa", "bbbb"},
       {10, 10}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parsedStretches(c.ssml, c.limits), c.parsed) << c.what;
  }
  // The fallback's length changes nothing.
  const auto withFallback = [](size_t n) {
    return parsedStretches("<speak>Before the sound <audio src=\"bell.wav\">" + words(n) +
                           "</audio> and after it.</speak>");
  };
  EXPECT_EQ(withFallback(300), withFallback(60));
  EXPECT_EQ(withFallback(100000), withFallback(60));
}

// A mark after white space alone ends the sentence of the stretch before it.
TEST(SpeechPlan, ASentenceEndAfterNothingSpokenEndsTheStretchBefore) {
  const std::string noBreakSpace = "\xC2\xA0";
  std::string noBreakSpaces;  // more than a stretch holds, so that it is cut apart
  for (int i = 0; i < 25; ++i) noBreakSpaces += noBreakSpace;
  const std::string ssml = "<speak>aaaa bbbb " + noBreakSpaces + "<mark name=\"__spd_0\"/> Next one.</speak>";
  expectPlan(ssml, 1.0,
             {{},
              {{"<speak>aaaa</speak>", {}},
               {"<speak> bbbb</speak>", {"__spd_0"}},
               {"<speak> " + noBreakSpaces + " Next one.</speak>", {}}}},
             {10, 12});
  EXPECT_EQ(sentenceEnds(ssml, {10, 12}), (std::vector<bool>{false, true, true}));
  // White space shorter than a stretch after a sentence's last word stays
  // with it.
  const std::string shortRun = "<speak>aaaa bbbb " + noBreakSpace + "<mark name=\"__spd_0\"/> Next one.</speak>";
  expectPlan(shortRun, 1.0,
             {{},
              {{"<speak>aaaa bbbb " + noBreakSpace + "</speak>", {"__spd_0"}},
               {"<speak> Next one.</speak>", {}}}},
             {10, 12});
  EXPECT_EQ(sentenceEnds(shortRun, {10, 12}), (std::vector<bool>{true, true}));
}

TEST(SpeechPlan, WrapsTheRootsContentInTheRate) {
  expectPlan("<speak>Fast.<mark name=\"__spd_0\"/> Still fast.</speak>", 1.5,
             {{},
              {{"<speak><prosody rate=\"150.00%\">Fast.</prosody></speak>", {"__spd_0"}},
               {"<speak><prosody rate=\"150.00%\"> Still fast.</prosody></speak>", {}}}});
  // The unit's parser reads the rate and the text as intended; a rate the
  // client set inside wins.
  const auto plan = planSpeech("<speak>Go <prosody rate=\"80%\">on</prosody>.</speak>", 1.5);
  ASSERT_TRUE(plan.ok());
  const ParsedSpeechRequest parsed = SSMLParser::parse(plan->stretches.at(0).ssml);
  EXPECT_EQ(parsed.text, "Go on.");
  EXPECT_FLOAT_EQ(parsed.rateMultiplier, 0.8f);
  EXPECT_FLOAT_EQ(SSMLParser::parse(planSpeech("<speak>Go.</speak>", 1.5)->stretches.at(0).ssml).rateMultiplier, 1.5f);
}

TEST(SpeechPlan, StaysNearTheMessagesSizeWhateverItsShape) {
  // Deep nesting and a long attribute, then many of the server's marks:
  // cutting would write the open elements again at each one.
  std::string ssml = "<speak title=\"" + std::string(20000, 'a') + "\">";
  for (int i = 0; i < 500; ++i) ssml += "<e>";
  for (int i = 0; i < 2000; ++i) ssml += "Word.<mark name=\"__spd_" + std::to_string(i) + "\"/>";
  for (int i = 0; i < 500; ++i) ssml += "</e>";
  ssml += "</speak>";
  const auto plan = planSpeech(ssml, 1.0);
  ASSERT_TRUE(plan.ok());
  size_t bytes = 0;
  for (const SpeechStretch& s : plan->stretches) bytes += s.ssml.size();
  EXPECT_LT(bytes, 2 * ssml.size());
  ASSERT_EQ(plan->stretches.size(), 1u);
  EXPECT_EQ(plan->stretches[0].marksAfter.size(), 2000u);  // at its end, in order
  EXPECT_EQ(plan->stretches[0].marksAfter.back(), "__spd_1999");

  // A long attribute over two long sentences: cutting them into stretches
  // would write it again at each, cutting them at the server's mark does
  // not.
  std::string words;
  for (int i = 0; i < 2000; ++i) words += " word";
  const std::string twoSentences = "<speak title=\"" + std::string(5000, 'a') + "\">" + words +
                                   ".<mark name=\"__spd_0\"/>" + words + ".</speak>";
  const auto cut = planSpeech(twoSentences, 1.0);
  ASSERT_TRUE(cut.ok());
  ASSERT_EQ(cut->stretches.size(), 2u);
  EXPECT_EQ(cut->stretches[0].marksAfter, Strings{"__spd_0"});
}

TEST(SpeechPlan, RefusesWhatIsNotWellFormedOrDeclaresADocumentType) {
  for (const std::string bad : {"<speak>open", "plain & simple", "<a></b>", "<speak>\xff</speak>",
                                "<!DOCTYPE speak [<!ENTITY x \"y\">]><speak>&x;</speak>", ""}) {
    EXPECT_FALSE(planSpeech(bad, 1.0).ok()) << bad;
  }
}

TEST(SpeechPlan, TextDocumentsEscapeTheText) {
  EXPECT_EQ(textDocument("a < b & \"c\""), "<speak>a &lt; b &amp; \"c\"</speak>");
  const auto plan = planSpeech(textDocument("1 < 2 & 3"), 1.0);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(SSMLParser::parse(plan->stretches.at(0).ssml).text, "1 < 2 & 3");
}

// What a message that is not well-formed reads as: its text and marks.
TEST(SpeechPlan, ReadsAMessageThatIsNotWellFormedAsItsTextAndMarks) {
  const std::pair<std::string, std::string> cases[] = {
      {"Plain words.", "<speak>Plain words.</speak>"},
      {"<speak>One <b>two</speak>", "<speak> One  two </speak>"},
      {"<speak><mark name='__spd_0'/>a<mark name=\"x&amp;&quot;y\">b", "<speak> <mark name=\"__spd_0\"/>a<mark name=\"x&amp;&quot;y\"/>b</speak>"},
      {"<speak><p class=\"a>b\">x</p> 1 < 2 &unknown; &#0; &#xD800; &#x1F600;", "<speak>  x  1 &lt; 2 &amp;unknown; &amp;#0; &amp;#xD800; \xF0\x9F\x98\x80</speak>"},
      {"<!DOCTYPE s [<!ENTITY a \"<b>\">]>&a;<!-- <mark name=\"c\"/> -->", "<speak>&amp;a;</speak>"},
      {"a<![CDATA[<x>]]>b<?pi ?>c<!-- open", "<speak>a&lt;x&gt;bc</speak>"},
      {"bad \xFF\xC0 ctl \x02 end <unterminated", "<speak>bad \xEF\xBF\xBD\xEF\xBF\xBD ctl   end  </speak>"},
  };
  for (const auto& [message, document] : cases) {
    EXPECT_FALSE(planSpeech(message, 1.0).ok()) << message;
    EXPECT_EQ(lenientDocument(message), document) << message;
    EXPECT_TRUE(planSpeech(lenientDocument(message), 1.0).ok()) << message;
  }
  // The server's marks still cut it into stretches.
  expectPlan(lenientDocument("<speak>One.<mark name=\"__spd_0\"/> Two <i>three.</speak>"), 1.0,
             {{}, {{"<speak> One.</speak>", {"__spd_0"}}, {"<speak> Two  three. </speak>", {}}}});
}

// A reference counts only when its ";" is at most 12 bytes after its "&";
// any other "&" stands as written.
TEST(SpeechPlan, ReadsAReferenceOnlyWhenItEndsWithinTwelveBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"&#x000000041;", "A"},                  // ";" 12 bytes after "&"
      {"&#x0000000041;", "&amp;#x0000000041;"},  // 13
      {"&#0000000065;&#00000000065;", "A&amp;#00000000065;"},
      {"&amp" + std::string(20, ' ') + ";", "&amp;amp" + std::string(20, ' ') + ";"},
      {"&&amp;&&#60;", "&amp;&amp;&amp;&lt;"},  // the first "&" ends at the next ";"
      {"x&lt;", "x&lt;"},
      {"x&lt", "x&amp;lt"},
      {"&", "&amp;"},
      {"<mark name=\"&#x000000041;&#x0000000041;\"/>",
       "<mark name=\"A&amp;#x0000000041;\"/>"},
  };
  for (const auto& [message, text] : cases) {
    EXPECT_EQ(lenientDocument(message), "<speak>" + text + "</speak>") << message;
  }
}

}  // namespace
}  // namespace quorrel::speechd
