// Normalisers, pre-tokenisers and decoders, each from its config struct.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tokenizer/decoders.h"
#include "tokenizer/normalizers.h"
#include "tokenizer/pre_tokenizers.h"
#include "tokenizer/unicode.h"

namespace tokenizer {
namespace {

using Strings = std::vector<std::string>;
using NT = NormalizerConfig::Type;
using PT = PreTokenizerConfig::Type;
using DT = DecoderConfig::Type;

// Builds the normaliser from its config and runs it on one text. A failed build marks the test as
// failed and returns a placeholder, so the remaining rows of a table still run.
std::string normalize(const NormalizerConfig& c, std::string_view text) {
  auto n = make_normalizer(c);
  EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().message());
  if (!n.ok()) return "<error>";
  NormalizedString s(text);
  Status st = (*n)->normalize(s);
  EXPECT_TRUE(st.ok());
  return s.get();
}

NormalizerConfig norm(NT type) {
  NormalizerConfig c;
  c.type = type;
  return c;
}

// A compiled character map in the layout sentencepiece models ship: every
// trie node gets its own 256-unit block, so children never collide.
std::string charsmap(const std::vector<std::pair<std::string, std::string>>& rules) {
  // Nodes refer to their children by index, not by pointer, because the vector that holds them
  // grows while keys are inserted.
  struct Node {
    std::vector<std::pair<unsigned char, size_t>> kids;
    // Offset of the replacement text, or -1 for none. Zero is a real offset, the one the first
    // rule gets.
    int64_t value = -1;
  };
  std::vector<Node> nodes(1);
  std::string strings;
  for (const auto& [key, rep] : rules) {
    size_t n = 0;
    for (unsigned char c : key) {
      // Zero can stand for "no such child" because node 0 is the root, which is nobody's child.
      size_t next = 0;
      for (auto& [label, child] : nodes[n].kids) {
        if (label == c) next = child;
      }
      if (!next) {
        nodes.push_back({});
        next = nodes.size() - 1;
        // Goes through nodes[n] again, since the push_back above may have moved every node.
        nodes[n].kids.emplace_back(c, next);
      }
      n = next;
    }
    // Replacements lie one after the other, each ended by a zero byte. For "A" and then "fi" the
    // offsets are 0 and 2, and the next rule starts at 5. An empty replacement is just the zero
    // byte.
    nodes[n].value = static_cast<int64_t>(strings.size());
    strings += rep;
    strings.push_back('\0');
  }
  // Block 0 is kept for the root unit, so the children of node 0 occupy 256 to 511. As every base
  // is a multiple of 256, combining it with a label by XOR stays within the block.
  auto base = [](size_t node) { return uint32_t(256 * (node + 1)); };
  std::vector<uint32_t> units(256 * (nodes.size() + 1), 0);
  // The root's own unit sits at position 0, so its offset is simply the base of node 0.
  units[0] = base(0) << 10;
  for (size_t n = 0; n < nodes.size(); ++n) {
    for (auto& [label, child] : nodes[n].kids) {
      uint32_t pos = base(n) ^ label;
      uint32_t leaf = nodes[child].value >= 0 ? 1u << 8 : 0;
      // A unit holds its label in the low 8 bits, the leaf flag in bit 8 and, from bit 10, the XOR
      // of its position with the child's base. For label 239 under the root, leading to node 1,
      // the position is 495 and the base 512, so the offset is 1007, and 495 XOR 1007 leads back
      // to 512.
      units[pos] = label | leaf | ((pos ^ base(child)) << 10);
      // The value goes into the slot for label 0 of the child's block, which is free as long as no
      // key contains a zero byte. The top bit marks the unit as a value.
      if (leaf) units[base(child)] = 0x80000000u | uint32_t(nodes[child].value);
    }
  }
  std::string blob;
  // Writes the bytes from lowest to highest, so the blob is little-endian on any host.
  auto put = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) blob.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  // The blob starts with the size of the trie in bytes, not in units. A reader needs it to find
  // where the replacement strings begin.
  put(uint32_t(units.size() * 4));
  for (uint32_t u : units) put(u);
  return blob + strings;
}

TEST(NormalizerTest, Table) {
  NormalizerConfig strip_left = norm(NT::kStrip);
  strip_left.strip_right = false;
  NormalizerConfig replace_str = norm(NT::kReplace);
  // The first member chooses how the pattern is read: false for literal text, true for a regular
  // expression.
  replace_str.pattern = {false, "  "};
  replace_str.content = " ";
  NormalizerConfig replace_re = norm(NT::kReplace);
  replace_re.pattern = {true, "\\s{2,}"};
  replace_re.content = "▁";
  NormalizerConfig replace_empty = norm(NT::kReplace);
  // This pattern can also match nothing. In "baac" it matches before b, then "aa", then at the
  // end, giving "-b-c-". No extra empty match is counted directly after "aa".
  replace_empty.pattern = {true, "a*"};
  replace_empty.content = "-";
  NormalizerConfig prepend = norm(NT::kPrepend);
  prepend.prepend = "▁";
  NormalizerConfig bert_keep_case = norm(NT::kBert);
  // Turning lowercasing off also keeps the accents here, as the expected output of this case
  // shows.
  bert_keep_case.lowercase = false;
  NormalizerConfig seq = norm(NT::kSequence);
  // Decomposition has to come first: it separates the accent from its letter, and only then is
  // there a mark for StripAccents to remove.
  seq.children = {norm(NT::kNFD), norm(NT::kStripAccents), norm(NT::kLowercase)};
  NormalizerConfig precompiled = norm(NT::kPrecompiled);
  // The rules cover a single character, one that becomes two letters, a letter with a separate
  // mark, and a deletion through an empty replacement.
  precompiled.charsmap = charsmap({{"Ａ", "A"}, {"ﬁ", "fi"}, {"e\xCC\x81", "é"}, {"\xE2\x80\x8B", ""}});

  struct Case {
    const char* name;
    NormalizerConfig config;
    std::string in, out;
  };
  // Expected texts are compared byte for byte, so composed and decomposed forms count as
  // different. In the Lowercase row a capital sigma becomes σ even at the end of a word, and İ
  // turns into an i followed by a combining dot.
  const Case cases[] = {
      {"NFC", norm(NT::kNFC), "e\xCC\x81t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"NFD", norm(NT::kNFD), "\xC3\xA9", "e\xCC\x81"},
      {"NFKC", norm(NT::kNFKC), "ﬁＡ①", "fiA1"},
      {"NFKD", norm(NT::kNFKD), "ﬁ\xC3\xA9", "fie\xCC\x81"},
      {"Lowercase", norm(NT::kLowercase), "HeLLo İ ΣΑΣ", "hello i\xCC\x87 σασ"},
      {"StripAccents", norm(NT::kStripAccents), "e\xCC\x81\xE0\xA4\x95\xE0\xA4\xBE", "e\xE0\xA4\x95"},
      {"Strip", norm(NT::kStrip), " \t hi \xE3\x80\x80", "hi"},
      {"Strip left", strip_left, "  hi ", "hi "},
      {"Strip all", norm(NT::kStrip), "   ", ""},
      {"Replace string", replace_str, "a    b  c", "a  b c"},
      {"Replace regex", replace_re, "a \t b c", "a▁b c"},
      {"Replace empty matches", replace_empty, "baac", "-b-c-"},
      {"Prepend", prepend, "hi", "▁hi"},
      {"Prepend empty", prepend, "", ""},
      {"Nmt", norm(NT::kNmt), "a\x01" "b\tc\xE2\x80\x8B" "d\x7F", "ab c d"},
      {"Bert", norm(NT::kBert), "H\xC3\xA9llo\t你 \x07\xEF\xBF\xBD", "hello  你  "},
      {"Bert keeps case and accents", bert_keep_case, "H\xC3\xA9\r", "H\xC3\xA9 "},
      {"ByteLevel", norm(NT::kByteLevel), "a \xC3\xA9", "aĠÃ©"},
      {"Sequence", seq, "\xC3\x89" "COLE", "ecole"},
      // Whole short clusters first (a letter with its mark), then single
      // characters; the shortest matching prefix replaces a whole cluster.
      {"Precompiled", precompiled, "Ａbﬁe\xCC\x81", "Abfi\xC3\xA9"},
      {"Precompiled prefix of a cluster", precompiled, "e\xCC\x81\xCC\x82", "\xC3\xA9"},
      {"Precompiled long cluster", precompiled, "e\xCC\x81\xCC\x82\xCC\x83", "e\xCC\x81\xCC\x82\xCC\x83"},
      {"Precompiled deletion", precompiled, "a\xE2\x80\x8B" "b", "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize(c.config, c.in), c.out) << c.name;

  // With no character map configured, the text passes through unchanged.
  NormalizerConfig empty_map = norm(NT::kPrecompiled);
  EXPECT_EQ(normalize(empty_map, "Ａ"), "Ａ");
}

// Slices of normalised text know where they start in the original text.
TEST(NormalizerTest, SlicesKeepOriginalOffsets) {
  struct Case {
    NormalizerConfig config;
    std::string in;
    // Positions are byte offsets into the input, not character counts.
    std::vector<size_t> starts;  // original start of each space-separated piece
  };
  NormalizerConfig prepend = norm(NT::kPrepend);
  // The two added marks have no counterpart in the input, so the first piece must still report 0
  // and the second its true position 2.
  prepend.prepend = "▁▁";
  // In "ﬁx y" the ligature takes three bytes but becomes two letters. With x at byte 3 and the
  // space at 4, y must report 5, although it sits at 4 in the normalised text.
  const Case cases[] = {
      {norm(NT::kStrip), "  ab cd ", {2, 5}},
      {norm(NT::kNFKC), "ﬁx y", {0, 5}},
      {norm(NT::kNFD), "\xC3\xA9 \xC3\xA9", {0, 3}},
      {norm(NT::kLowercase), "İİ x", {0, 5}},
      {norm(NT::kNmt), "\x01\x02" "a b", {2, 4}},
      {prepend, "a b", {0, 2}},
  };
  for (const Case& c : cases) {
    auto n = make_normalizer(c.config);
    ASSERT_TRUE(n.ok());
    NormalizedString s(c.in);
    ASSERT_TRUE((*n)->normalize(s).ok());
    // Splitting at spaces and dropping them yields slices of the normalised text, and each slice
    // has to map its start back to the input.
    auto parts = s.split(Pattern::one_char(U' '), SplitBehavior::kRemoved);
    ASSERT_TRUE(parts.ok());
    std::vector<size_t> starts;
    for (const auto& p : *parts) starts.push_back(p.original_start());
    EXPECT_EQ(starts, c.starts) << c.in;
  }
}

// Returns the text of the pieces in order, as it stands after the pre-tokeniser has changed it,
// such as with Ġ in place of a space.
Strings pre_tokenize(const PreTokenizerConfig& c, std::string_view text) {
  auto p = make_pre_tokenizer(c);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  if (!p.ok()) return {"<error>"};
  PreTokenizedString s(text);
  Status st = (*p)->pre_tokenize(s);
  EXPECT_TRUE(st.ok());
  Strings out;
  for (const auto& piece : s.pieces()) out.push_back(piece.text.get());
  return out;
}

PreTokenizerConfig pre(PT type) {
  PreTokenizerConfig c;
  c.type = type;
  return c;
}

TEST(PreTokenizerTest, SplitBehaviors) {
  struct Case {
    SplitBehavior behavior;
    bool invert;
    Strings out;
  };
  // The input has a single and a double hyphen, which is where the behaviours differ: kIsolated
  // keeps two pieces for the double one and kContiguous joins them. invert makes the text between
  // hyphens the match, so kRemoved then leaves just the three hyphens.
  const Case cases[] = {
      {SplitBehavior::kRemoved, false, {"the", "final", "countdown"}},
      {SplitBehavior::kIsolated, false, {"the", "-", "final", "-", "-", "countdown"}},
      {SplitBehavior::kMergedWithPrevious, false, {"the-", "final-", "-", "countdown"}},
      {SplitBehavior::kMergedWithNext, false, {"the", "-final", "-", "-countdown"}},
      {SplitBehavior::kContiguous, false, {"the", "-", "final", "--", "countdown"}},
      {SplitBehavior::kRemoved, true, {"-", "-", "-"}},
      {SplitBehavior::kMergedWithPrevious, true, {"the", "-final", "-", "-countdown"}},
  };
  // A hyphen has no special meaning in a regular expression outside a character class, so both
  // kinds of pattern must give identical pieces.
  for (bool regex : {false, true}) {
    for (const Case& c : cases) {
      PreTokenizerConfig p = pre(PT::kSplit);
      p.pattern = {regex, "-"};
      p.behavior = c.behavior;
      p.invert = c.invert;
      EXPECT_EQ(pre_tokenize(p, "the-final--countdown"), c.out)
          << static_cast<int>(c.behavior) << " invert " << c.invert << " regex " << regex;
    }
  }
}

TEST(PreTokenizerTest, Table) {
  PreTokenizerConfig individual = pre(PT::kDigits);
  individual.individual_digits = true;
  PreTokenizerConfig byte_level = pre(PT::kByteLevel);
  byte_level.add_prefix_space = false;
  // Copied after the prefix space was switched off, so this variant differs from byte_level only
  // in the regex.
  PreTokenizerConfig byte_level_no_regex = byte_level;
  byte_level_no_regex.use_regex = false;
  PreTokenizerConfig meta_never = pre(PT::kMetaspace);
  meta_never.prepend_scheme = PrependScheme::kNever;
  PreTokenizerConfig meta_no_split = pre(PT::kMetaspace);
  meta_no_split.split = false;
  PreTokenizerConfig delim = pre(PT::kCharDelimiterSplit);
  delim.delimiter = U',';
  PreTokenizerConfig fixed = pre(PT::kFixedLength);
  // The length counts characters, not bytes: é takes two bytes but is still one short final piece.
  fixed.length = 2;
  PreTokenizerConfig seq = pre(PT::kSequence);
  // The second child works on the pieces of the first, so "ab12 c3" is split at the space and then
  // around each digit.
  seq.children = {pre(PT::kWhitespaceSplit), individual};
  PreTokenizerConfig regex_split = pre(PT::kSplit);
  // The look-ahead matches white space only when something else follows. In "a  b4" both spaces
  // form one match, and the digit is isolated by the second alternative.
  regex_split.pattern = {true, R"(\s+(?=\S)|\d)"};
  regex_split.behavior = SplitBehavior::kIsolated;

  struct Case {
    const char* name;
    PreTokenizerConfig config;
    std::string in;
    Strings out;
  };
  // With the byte-level regex, a run of spaces leaves its last space to the following word, so
  // three spaces before "here" become "ĠĠ" and "Ġhere". Metaspace treats two leading spaces
  // similarly, giving "▁" and "▁x".
  const Case cases[] = {
      {"Whitespace", pre(PT::kWhitespace), "Hey friend!  How are_you?!? ", {"Hey", "friend", "!", "How", "are_you", "?!?"}},
      {"WhitespaceSplit", pre(PT::kWhitespaceSplit), " Hey friend!\u3000How", {"Hey", "friend!", "How"}},
      {"Bert", pre(PT::kBert), "Hey, friend$x «y»", {"Hey", ",", "friend", "$", "x", "«", "y", "»"}},
      {"Punctuation", pre(PT::kPunctuation), "Hey friend!?", {"Hey friend", "!", "?"}},
      {"Digits", pre(PT::kDigits), "Call 123 please", {"Call ", "123", " please"}},
      {"Digits individual", individual, "Call 123", {"Call ", "1", "2", "3"}},
      {"ByteLevel", byte_level, "Hello my friend, how is your day going?",
       {"Hello", "Ġmy", "Ġfriend", ",", "Ġhow", "Ġis", "Ġyour", "Ġday", "Ġgoing", "?"}},
      {"ByteLevel spaces and contractions", byte_level, "I'm   here 42\u00a0é",
       {"I", "'m", "ĠĠ", "Ġhere", "Ġ42", "Âł", "Ã©"}},
      {"ByteLevel prefix space", pre(PT::kByteLevel), "Hi", {"ĠHi"}},
      {"ByteLevel without regex", byte_level_no_regex, "a b", {"aĠb"}},
      {"Metaspace", pre(PT::kMetaspace), "Hey friend", {"▁Hey", "▁friend"}},
      {"Metaspace leading spaces", pre(PT::kMetaspace), "  x", {"▁", "▁x"}},
      {"Metaspace never", meta_never, "Hey friend", {"Hey", "▁friend"}},
      {"Metaspace no split", meta_no_split, "Hey friend", {"▁Hey▁friend"}},
      {"CharDelimiterSplit", delim, "a,b,,c", {"a", "b", "c"}},
      {"FixedLength", fixed, "abcdé", {"ab", "cd", "é"}},
      {"Sequence", seq, "ab12 c3", {"ab", "1", "2", "c", "3"}},
      {"Split regex with look-ahead", regex_split, "a  b4", {"a", "  ", "b", "4"}},
  };
  for (const Case& c : cases) EXPECT_EQ(pre_tokenize(c.config, c.in), c.out) << c.name;
}

// Joins the tokens that decode_chain returns, so a case checks the final text and not where the
// token borders lie.
std::string decode(const DecoderConfig& c, Strings tokens) {
  auto d = make_decoder(c);
  EXPECT_TRUE(d.ok());
  if (!d.ok()) return "<error>";
  auto out = (*d)->decode_chain(std::move(tokens));
  EXPECT_TRUE(out.ok());
  std::string s;
  for (const auto& t : *out) s += t;
  return s;
}

DecoderConfig dec(DT type) {
  DecoderConfig c;
  c.type = type;
  return c;
}

TEST(DecoderTest, Table) {
  DecoderConfig meta_never = dec(DT::kMetaspace);
  // By default the marks in the first token are dropped, so "▁Hey" gives "Hey". With kNever they
  // turn into spaces there as well.
  meta_never.prepend_scheme = PrependScheme::kNever;
  DecoderConfig strip = dec(DT::kStrip);
  strip.strip_content = U' ';
  // These are upper limits for each token, one character at either end: "  a  " becomes " a ", "
  // b" becomes "b" and "c" is left alone.
  strip.start = 1;
  strip.stop = 1;
  DecoderConfig strip_all = dec(DT::kStrip);
  strip_all.strip_content = U'x';
  // A limit beyond the token's length must stop at its end, so "xx" becomes empty and "xax" still
  // keeps its a.
  strip_all.start = 5;
  strip_all.stop = 5;
  DecoderConfig replace = dec(DT::kReplace);
  replace.pattern = {false, "▁"};
  replace.content = " ";
  DecoderConfig chain = dec(DT::kSequence);
  // Fuse has to run before the strip. On separate tokens the strip would also remove the space in
  // front of "wor" and run the two words together.
  chain.children = {replace, dec(DT::kByteFallback), dec(DT::kFuse), strip};
  // Changes only the copy inside the chain, so the strip config used in its own row still strips
  // both ends.
  chain.children.back().stop = 0;

  struct Case {
    const char* name;
    DecoderConfig config;
    Strings in;
    std::string out;
  };
  // ByteFallback gathers neighbouring byte tokens before decoding, so <0xC3> and <0xa9> form é,
  // while each of the two invalid bytes becomes one replacement character. <0x6> lacks a second
  // digit and stays text. CTC merges equal neighbours and then drops the padding, so "l", "l",
  // "<pad>", "l" gives two l's.
  const Case cases[] = {
      {"Metaspace", dec(DT::kMetaspace), {"▁Hey", "▁friend", "▁"}, "Hey friend "},
      {"Metaspace first token", dec(DT::kMetaspace), {"▁New▁York"}, "NewYork"},
      {"Metaspace never", meta_never, {"▁Hey"}, " Hey"},
      {"ByteFallback", dec(DT::kByteFallback), {"<0x61>", "<0xC3>", "<0xa9>", "b", "<0xFF>", "<0xC3>", "<0x6>"},
       "aéb\xEF\xBF\xBD\xEF\xBF\xBD<0x6>"},
      {"Fuse", dec(DT::kFuse), {"a", "b", ""}, "ab"},
      {"Strip", strip, {"  a  ", " b", "c"}, " a bc"},
      {"Strip more than the token holds", strip_all, {"xx", "x", "xax"}, "a"},
      {"Replace", replace, {"▁a▁b"}, " a b"},
      {"ByteLevel", dec(DT::kByteLevel), {"Hello", "Ġworld", "Ã©", "€"}, "Hello worldé€"},
      {"ByteLevel invalid bytes", dec(DT::kByteLevel), {"Ã", "a"}, "\xEF\xBF\xBD" "a"},
      {"WordPiece", dec(DT::kWordPiece), {"hello", "##s", ",", "world", "!", "do", "n't", "'", "s"},
       "hellos, world! don't ' s"},
      {"BPEDecoder", dec(DT::kBpe), {"hel", "lo</w>", "wor", "ld</w>"}, "hello world"},
      {"BPEDecoder empty", dec(DT::kBpe), {}, ""},
      {"CTC", dec(DT::kCtc), {"<pad>", "h", "h", "<pad>", "e", "l", "l", "<pad>", "l", "o", "|", "w"}, "hello w"},
      {"byte-fallback chain", chain, {"▁Hello", "▁wor", "ld", "<0x21>"}, "Hello world!"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.config, c.in), c.out) << c.name;
}

}  // namespace
}  // namespace tokenizer
