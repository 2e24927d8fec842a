/*
 * Checks loading, encoding and decoding through the public Tokenizer interface, using small
 * tokenizer files written as JSON text in the tests. The JSON goes through load(), which returns a
 * usable tokenizer or ends the run, and the encode() and decode() helpers turn a failed Result
 * into a test failure plus a placeholder value. Expected ids follow from the ids or list positions
 * in that JSON, so changing a vocabulary, score or merge list means working them out again. Tests
 * that expect an error call the Tokenizer methods directly, because the helpers count an error as
 * a test failure.
 */
#include "tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace tokenizer {
namespace {

using Ids = std::vector<uint32_t>;

// A failed Result holds no tokenizer to return, so the whole test program aborts, after
// EXPECT_TRUE has logged the message. The result is moved out because Tokenizer can be moved but
// not copied.
Tokenizer load(const std::string& json) {
  auto t = Tokenizer::from_json(json);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message());
  if (!t.ok()) std::abort();
  return std::move(t).value();
}

// A failure is recorded and an empty list returned, so the caller's comparison still runs. A test
// that wants encoding to fail must call t.encode() itself.
Ids encode(const Tokenizer& t, std::string_view text, bool special = false) {
  auto ids = t.encode(text, special);
  EXPECT_TRUE(ids.ok()) << text << ": " << (ids.ok() ? "" : ids.error().message());
  return ids.ok() ? *ids : Ids{};
}

// The text returned on failure equals no expected string in these tests, so the comparison that
// follows fails too.
std::string decode(const Tokenizer& t, const Ids& ids, bool skip = true) {
  auto s = t.decode(ids, skip);
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : "<error>";
}

// Unigram with Metaspace, unknown token and template post-processor. Scores
// chosen so that whole words beat their pieces.
std::string unigram_json(bool byte_fallback, const std::string& decoder) {
  // Unigram ids are positions in the vocab array: "▁" is 3, "▁he" 4, "▁hello" 6, "▁world" 9, "h"
  // 10, "l" 12, and the byte tokens are 17 to 19. Inserting an entry shifts the ids after it, and
  // the first three positions must keep matching the ids in added_tokens.
  return R"({"version":"1.0","truncation":null,"padding":null,
 "added_tokens":[
  {"id":0,"content":"<unk>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
  {"id":1,"content":"<s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
  {"id":2,"content":"</s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}],
 "normalizer":null,
 "pre_tokenizer":{"type":"Metaspace","replacement":"▁","prepend_scheme":"always","split":true},
 "post_processor":{"type":"TemplateProcessing",
   "single":[{"SpecialToken":{"id":"<s>","type_id":0}},{"Sequence":{"id":"A","type_id":0}},
             {"SpecialToken":{"id":"</s>","type_id":0}}],
   "pair":[{"Sequence":{"id":"A","type_id":0}},{"Sequence":{"id":"B","type_id":1}}],
   "special_tokens":{"<s>":{"id":"<s>","ids":[1],"tokens":["<s>"]},"</s>":{"id":"</s>","ids":[2],"tokens":["</s>"]}}},
 "decoder":)" + decoder + R"(,
 "model":{"type":"Unigram","unk_id":0,"byte_fallback":)" + (byte_fallback ? "true" : "false") + R"(,"vocab":[
   ["<unk>",0.0],["<s>",0.0],["</s>",0.0],["▁",-2.0],["▁he",-4.0],["llo",-4.5],["▁hello",-6.0],
   ["▁wor",-5.0],["ld",-3.0],["▁world",-7.5],["h",-5.0],["e",-5.0],["l",-4.0],["o",-4.0],
   ["w",-5.0],["r",-5.0],["d",-5.0],["<0x21>",0.0],["<0xC3>",0.0],["<0xA9>",0.0]]}})";
}

// The "▁" that opens the first token is dropped and later ones become spaces, so "▁hello" "▁world"
// gives "hello world".
const char kMetaspaceDecoder[] = R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"always","split":true})";
// Fuse has to come before Strip: " hello" and " world" are first joined to " hello world", and
// then one leading space is removed. Stripping token by token would also lose the space between
// the words.
const char kByteFallbackChain[] = R"({"type":"Sequence","decoders":[
  {"type":"Replace","pattern":{"String":"▁"},"content":" "},{"type":"ByteFallback"},{"type":"Fuse"},
  {"type":"Strip","content":" ","start":1,"stop":0}]})";

TEST(TokenizerTest, UnigramWithMetaspace) {
  // Metaspace turns "hello world!" into the words "▁hello" and "▁world!", and the model scores
  // each word separately.
  Tokenizer t = load(unigram_json(false, kMetaspaceDecoder));
  // "▁hello" (-6) beats "▁he"+"llo" (-8.5); "▁world" (-7.5) beats "▁wor"+"ld"
  // (-8); "!" has no entry, so it is unknown.
  EXPECT_EQ(encode(t, "hello world!"), (Ids{6, 9, 0}));
  // The "single" template puts <s> (1) before the ids of the text and </s> (2) after them.
  EXPECT_EQ(encode(t, "hello world!", true), (Ids{1, 6, 9, 0, 2}));
  // "▁hell": "▁he"+"l"+"l" (-12) beats "▁"+"h"+"e"+"l"+"l" (-22).
  EXPECT_EQ(encode(t, "hell"), (Ids{4, 12, 12}));
  // Consecutive unknown characters fuse into one unknown token.
  EXPECT_EQ(encode(t, "wor!?#"), (Ids{7, 0}));
  // Typed special tokens are still recognised.
  EXPECT_EQ(encode(t, "<s>hello"), (Ids{1, 6}));
  EXPECT_EQ(encode(t, ""), Ids{});

  // Special tokens are removed before the decoder runs, so "▁hello" is the first token and loses
  // its space. In the next check <s> comes first and the space stays.
  EXPECT_EQ(decode(t, {1, 6, 9, 0, 2}), "hello world");
  EXPECT_EQ(decode(t, {1, 6, 9, 0, 2}, false), "<s> hello world<unk></s>");
  EXPECT_EQ(decode(t, {6, 9, 0}, false), "hello world<unk>");
  EXPECT_EQ(decode(t, {9}), "world");  // a single token decodes alone
  EXPECT_EQ(decode(t, {}), "");
  // A list made only of special tokens leaves nothing to decode.
  EXPECT_EQ(decode(t, {0, 1, 2}), "");
  EXPECT_EQ(decode(t, {6, 999, 9}), "hello world");  // unknown ids are skipped
}

TEST(TokenizerTest, UnigramByteFallback) {
  // The vocabulary is the one used above; only the byte_fallback flag and the decoder differ.
  Tokenizer t = load(unigram_json(true, kByteFallbackChain));
  // The unknown "!" becomes its byte token; "é" (C3 A9) two byte tokens.
  EXPECT_EQ(encode(t, "hello world!"), (Ids{6, 9, 17}));
  // The word is "▁hé". There is no entry for "▁h", so "▁" (3) and "h" (10) stand alone before the
  // two bytes of "é".
  EXPECT_EQ(encode(t, "hé"), (Ids{3, 10, 18, 19}));
  // A byte without a token falls back to the unknown token, for the whole
  // fused piece.
  EXPECT_EQ(encode(t, "h?!"), (Ids{3, 10, 0}));
  // Token 17 is "<0x21>", which the ByteFallback step turns back into the byte 0x21, "!".
  EXPECT_EQ(decode(t, {6, 9, 17}), "hello world!");
  EXPECT_EQ(decode(t, {3, 10, 18, 19}), "hé");
  // An incomplete byte sequence decodes to a replacement character.
  EXPECT_EQ(decode(t, {6, 18}), "hello\xEF\xBF\xBD");
}

TEST(TokenizerTest, UnigramWithoutUnknownTokenFailsOnUnknownText) {
  // The decoder is JSON null because this test only encodes.
  std::string json = unigram_json(false, "null");
  // The 10 characters replaced are exactly "unk_id":0 with its quotes. If the spelling in
  // unigram_json() changes, find() no longer locates them.
  json.replace(json.find("\"unk_id\":0"), 10, "\"unk_id\":null");
  Tokenizer t = load(json);
  EXPECT_EQ(encode(t, "hello"), (Ids{6}));
  // "!" matches no entry, byte fallback is off and there is no unknown token, so no path covers
  // the text and the whole call fails.
  auto r = t.encode("hello!");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::kInvalidInput);
}

// GPT-2 style byte-level BPE. Merges: h e, l l, he ll, hell o, Ġ w, o r,
// Ġw or.
std::string bpe_json(const std::string& merges, bool add_prefix_space) {
  // merges is pasted in as raw JSON, so callers can pass either notation for the list.
  // add_prefix_space reaches only the pre-tokenizer; the post-processor and decoder settings stay
  // fixed. The id 15 of <|endoftext|> must agree in added_tokens and vocab.
  return R"({"version":"1.0","added_tokens":[
   {"id":15,"content":"<|endoftext|>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}],
 "normalizer":null,
 "pre_tokenizer":{"type":"ByteLevel","add_prefix_space":)" +
         std::string(add_prefix_space ? "true" : "false") + R"(,"trim_offsets":true,"use_regex":true},
 "post_processor":{"type":"ByteLevel","add_prefix_space":true,"trim_offsets":false,"use_regex":true},
 "decoder":{"type":"ByteLevel","add_prefix_space":true,"trim_offsets":true,"use_regex":true},
 "model":{"type":"BPE","dropout":null,"unk_token":null,"continuing_subword_prefix":null,
   "end_of_word_suffix":null,"fuse_unk":false,"byte_fallback":false,"ignore_merges":false,
   "vocab":{"h":0,"e":1,"l":2,"o":3,"Ġ":4,"w":5,"r":6,"d":7,"he":8,"ll":9,"hell":10,"hello":11,
            "Ġw":12,"or":13,"Ġwor":14,"<|endoftext|>":15},
   "merges":)" + merges + "}}";
}

TEST(TokenizerTest, BytePairEncodingWithByteLevel) {
  // The "#version" header is not a merge: read as one, it would name tokens the vocabulary lacks
  // and loading would fail. The position of a merge in the list is its priority, earliest first.
  const std::string strings = R"(["#version: 0.2","h e","l l","he ll","hell o","Ġ w","o r","Ġw or"])";
  const std::string pairs = R"([["h","e"],["l","l"],["he","ll"],["hell","o"],["Ġ","w"],["o","r"],["Ġw","or"]])";
  // Both notations must give the same ids. For "hello" the merges run h e, l l, he ll, hell o and
  // end at 11. For " world" they run Ġ w, o r, Ġw or and end at 14, leaving "l" (2) and "d" (7).
  for (const std::string& merges : {strings, pairs}) {
    SCOPED_TRACE(merges);
    Tokenizer t = load(bpe_json(merges, false));
    // "hello" merges all the way; "Ġworld" stops at "Ġwor" + "l" + "d".
    EXPECT_EQ(encode(t, "hello world"), (Ids{11, 14, 2, 7}));
    // Characters without a token and no unknown token are dropped.
    EXPECT_EQ(encode(t, "hello!"), (Ids{11}));
    // The added token is cut out of the raw text before pre-tokenising, so its characters never
    // reach the merges.
    EXPECT_EQ(encode(t, "hello<|endoftext|>"), (Ids{11, 15}));
    EXPECT_EQ(decode(t, {11, 14, 2, 7}), "hello world");
    EXPECT_EQ(decode(t, {11, 15, 11}, false), "hello<|endoftext|>hello");
    // Neither "hello" carries a "Ġ", so dropping the token between them leaves no space.
    EXPECT_EQ(decode(t, {11, 15, 11}), "hellohello");
    // Ids run from 0 to 15, and the size is one past the largest.
    EXPECT_EQ(t.vocab_size(), 16u);
  }
  // With the prefix space "hello" becomes "Ġhello". No merge joins "Ġ" to "h" or to "hello", so
  // "Ġ" (4) remains a separate token.
  Tokenizer prefixed = load(bpe_json(strings, true));
  EXPECT_EQ(encode(prefixed, "hello"), (Ids{4, 11}));
}

// Sentencepiece-style BPE: no pre-tokenizer, the normaliser marks spaces,
// bytes without a token fall back to "<0xHH>" tokens.
TEST(TokenizerTest, BytePairEncodingWithByteFallback) {
  // With no pre-tokenizer the model gets each stretch of normalised text whole. Prepend adds a
  // single "▁" at the front, which is why the second "hi" in the first check is plain "hi" (10)
  // and not "▁hi" (8).
  Tokenizer t = load(R"({"version":"1.0","added_tokens":[
   {"id":0,"content":"<unk>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
   {"id":1,"content":"<s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}],
 "normalizer":{"type":"Sequence","normalizers":[{"type":"Prepend","prepend":"▁"},
   {"type":"Replace","pattern":{"String":" "},"content":"▁"}]},
 "pre_tokenizer":null,
 "decoder":)" + std::string(kByteFallbackChain) + R"(,
 "model":{"type":"BPE","dropout":null,"unk_token":"<unk>","continuing_subword_prefix":null,"end_of_word_suffix":null,
   "fuse_unk":true,"byte_fallback":true,"ignore_merges":false,
   "vocab":{"<unk>":0,"<s>":1,"</s>":2,"<0x0A>":3,"▁":4,"h":5,"i":6,"▁h":7,"▁hi":8,"!":9,"hi":10},
   "merges":["▁ h","▁h i","h i"]}})");
  // "▁" "h" "i" <0x0A> "h" "i": "▁ h" first, then "▁h i"; the stale "h i"
  // at the start is skipped, the one at the end applies.
  EXPECT_EQ(encode(t, "hi\nhi"), (Ids{8, 3, 10}));
  // <s> is split out first, leaving "hi ", which is normalised to "▁hi▁" and gives 8 and 4.
  // Nothing follows <s>, so no further "▁" is added.
  EXPECT_EQ(encode(t, "hi <s>"), (Ids{8, 4, 1}));
  // Tabs and "x" have neither a token nor a byte token: one fused <unk>.
  EXPECT_EQ(encode(t, "hi \t\tx"), (Ids{8, 4, 0}));
  // Token 3 turns back into a newline, and Strip removes only the space made from the first "▁".
  EXPECT_EQ(decode(t, {8, 3, 10}), "hi\nhi");
  // Without <s> the pieces are "▁hi", "▁" and "!", which fuse to " hi !" before the leading space
  // goes.
  EXPECT_EQ(decode(t, {1, 8, 4, 9}), "hi !");
}

TEST(TokenizerTest, WordPieceWithBertNormalizer) {
  // strip_accents is null, yet accents are removed here along with the lower-casing: "Héllo"
  // reaches the entry "hello" and "CAFÉ" reaches "cafe".
  Tokenizer t = load(R"({"version":"1.0","added_tokens":[
   {"id":0,"content":"[PAD]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
   {"id":1,"content":"[UNK]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
   {"id":2,"content":"[CLS]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
   {"id":3,"content":"[SEP]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}],
 "normalizer":{"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true},
 "pre_tokenizer":{"type":"BertPreTokenizer"},
 "post_processor":{"type":"BertProcessing","sep":["[SEP]",3],"cls":["[CLS]",2]},
 "decoder":{"type":"WordPiece","prefix":"##","cleanup":true},
 "model":{"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##","max_input_chars_per_word":12,
   "vocab":{"[PAD]":0,"[UNK]":1,"[CLS]":2,"[SEP]":3,"hello":4,"world":5,"##s":6,"un":7,"##aff":8,"##able":9,
            ",":10,"!":11,"cafe":12,"a":13,"##a":14}}})");
  // Lower-cased, accents stripped, punctuation isolated, words split into
  // longest pieces.
  EXPECT_EQ(encode(t, "Héllo,\tUNaffable   Worlds! CAFÉ"), (Ids{4, 10, 7, 8, 9, 5, 6, 11, 12}));
  // A CJK ideograph is a word of its own; a word with no piece sequence, and
  // a word over the length limit, is one unknown token.
  EXPECT_EQ(encode(t, "hello你world"), (Ids{4, 1, 5}));
  // "world" matches, but no "##z" follows, so the piece already found is discarded and the whole
  // word becomes [UNK].
  EXPECT_EQ(encode(t, "worldz hello"), (Ids{1, 4}));
  // The first word has 12 characters, exactly the limit, and gives "a" plus eleven "##a". The
  // second has 13 and is not split at all.
  EXPECT_EQ(encode(t, "aaaaaaaaaaaa aaaaaaaaaaaaa"), (Ids{13, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 1}));
  // BertProcessing puts [CLS] (2) in front and [SEP] (3) at the end.
  EXPECT_EQ(encode(t, "hello", true), (Ids{2, 4, 3}));
  // Pieces starting with "##" join the piece before them, and cleanup removes the space before ","
  // and "!". Capitals and accents lost in normalising do not come back.
  EXPECT_EQ(decode(t, {2, 4, 10, 7, 8, 9, 5, 6, 11, 3}), "hello, unaffable worlds!");
}

// WordLevel with a lower-casing normaliser and tokens of every kind.
const char kAddedTokensJson[] = R"({"version":"1.0","added_tokens":[
   {"id":3,"content":"<mask>","single_word":false,"lstrip":true,"rstrip":false,"normalized":false,"special":true},
   {"id":4,"content":"[SEP]","single_word":false,"lstrip":false,"rstrip":true,"normalized":false,"special":true},
   {"id":5,"content":"ok","single_word":true,"lstrip":false,"rstrip":false,"normalized":true,"special":false},
   {"id":6,"content":"HI","single_word":false,"lstrip":false,"rstrip":false,"normalized":true,"special":false},
   {"id":1,"content":"hello","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":false}],
 "normalizer":{"type":"Lowercase"},
 "pre_tokenizer":{"type":"WhitespaceSplit"},
 "post_processor":null,"decoder":null,
 "model":{"type":"WordLevel","unk_token":"<unk>","vocab":{"<unk>":0,"hello":1,"world":2}}})";

TEST(TokenizerTest, AddedTokens) {
  // "hello" is both an added token and a vocabulary entry, which loads because both give it id 1.
  Tokenizer t = load(kAddedTokensJson);
  struct Case {
    const char* text;
    Ids ids;
  };
  const Case cases[] = {
      {"hello <mask> world", {1, 3, 2}},   // lstrip swallows the space before
      {"hello[SEP]   world", {1, 4, 2}},   // rstrip swallows the spaces after
      {"ok okay ok", {5, 0, 5}},           // single_word: not inside "okay"
      {"Hi HELLO", {6, 1}},                // normalised token, matched after lower-casing
      {"<MASK>", {0}},                     // raw tokens match the raw text only
      {"helloworld", {1, 2}},              // a raw token splits a word
      {"  <mask>", {3}},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(t, c.text), c.ids) << c.text;
  // With no decoder the token strings are joined with single spaces. Special tokens are dropped
  // before joining, so they leave no extra space.
  EXPECT_EQ(decode(t, {1, 3, 2, 4}), "hello world");
  EXPECT_EQ(decode(t, {1, 3, 2, 4}, false), "hello <mask> world [SEP]");
  EXPECT_EQ(decode(t, {3, 4}), "");
  EXPECT_EQ(t.token_to_id("<mask>"), 3u);
  EXPECT_EQ(t.token_to_id("world"), 2u);
  EXPECT_EQ(t.token_to_id("nope"), std::nullopt);
  // The string comes back as the file spells it, not in the lower-cased form used for matching.
  EXPECT_EQ(t.id_to_token(6), "HI");
  EXPECT_EQ(t.id_to_token(2), "world");
  EXPECT_EQ(t.id_to_token(7), std::nullopt);
  // The model has only 3 entries; the added token with id 6 sets the size.
  EXPECT_EQ(t.vocab_size(), 7u);
}

TEST(TokenizerTest, MetaspaceFirstPrependsOnlyAtTheStartOfTheText) {
  // split is false, so "▁a▁b" stays one word and the vocabulary lists it whole. Each id therefore
  // shows exactly where a "▁" was placed.
  Tokenizer t = load(R"({"version":"1.0","added_tokens":[
   {"id":0,"content":"<s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true}],
 "normalizer":null,
 "pre_tokenizer":{"type":"Metaspace","replacement":"▁","prepend_scheme":"first","split":false},
 "decoder":{"type":"Metaspace","replacement":"▁","prepend_scheme":"first","split":false},
 "model":{"type":"WordLevel","unk_token":"<unk>","vocab":{"<s>":0,"<unk>":1,"▁a▁b":2,"a▁b":3,"▁b":4}}})");
  EXPECT_EQ(encode(t, "a b"), (Ids{2}));
  // The text after <s> does not start at offset 0, so no "▁" is prepended and the word is "a▁b"
  // (3).
  EXPECT_EQ(encode(t, "<s>a b"), (Ids{0, 3}));
  // This "▁" comes from the space in the text, not from prepending.
  EXPECT_EQ(encode(t, "<s> b"), (Ids{0, 4}));
  // In the first token every replacement character is dropped.
  EXPECT_EQ(decode(t, {2, 4}), "ab b");
}

TEST(TokenizerTest, RejectsBadFiles) {
  // The only entry is "a" with id 0, so the next free id is 1. That is why an added "<x>" with id
  // 5 and an added "a" with id 7 are both refused below.
  const std::string good_model = R"("model":{"type":"WordLevel","vocab":{"a":0},"unk_token":"a"})";
  struct Case {
    std::string json;
    Error::Kind kind;
    const char* fragment;  // expected in the message
  };
  // A component type that is not known gives kUnsupported; a malformed or inconsistent file gives
  // kInvalidFile. An unknown split behaviour or file version belongs to the second kind.
  const Case cases[] = {
      {"", Error::Kind::kInvalidFile, "not valid JSON"},
      {"[1, 2]", Error::Kind::kInvalidFile, "expected an object"},
      {"{\"model\":", Error::Kind::kInvalidFile, "not valid JSON"},
      {"{}", Error::Kind::kInvalidFile, "missing \"model\""},
      {R"({"version":"2.0",)" + good_model + "}", Error::Kind::kInvalidFile, "version"},
      {R"({"normalizer":{"type":"Fancy"},)" + good_model + "}", Error::Kind::kUnsupported, "\"Fancy\""},
      {R"({"pre_tokenizer":{"type":"UnicodeScripts"},)" + good_model + "}", Error::Kind::kUnsupported,
       "UnicodeScripts"},
      {R"({"decoder":{"type":"Nope"},)" + good_model + "}", Error::Kind::kUnsupported, "decoder"},
      {R"({"post_processor":{"type":"Nope"},)" + good_model + "}", Error::Kind::kUnsupported, "post-processor"},
      {R"({"model":{"type":"Magic","vocab":{}}})", Error::Kind::kUnsupported, "model type \"Magic\""},
      {R"({"model":{"vocab":{"a":0}}})", Error::Kind::kInvalidFile, "missing \"type\""},
      {R"({"pre_tokenizer":{"type":"Split","pattern":{"Regex":"(a"},"behavior":"Isolated"},)" + good_model + "}",
       Error::Kind::kInvalidFile, "invalid regex"},
      {R"({"pre_tokenizer":{"type":"Split","pattern":{"Regex":"a"},"behavior":"Sideways"},)" + good_model + "}",
       Error::Kind::kInvalidFile, "behavior"},
      {R"({"pre_tokenizer":{"type":"Metaspace","replacement":"ab"},)" + good_model + "}",
       Error::Kind::kInvalidFile, "single character"},
      {R"({"normalizer":{"type":"Precompiled","precompiled_charsmap":"!!"},)" + good_model + "}",
       Error::Kind::kInvalidFile, "base64"},
      {R"({"normalizer":{"type":"Precompiled","precompiled_charsmap":"/////w=="},)" + good_model + "}",
       Error::Kind::kInvalidFile, "trie size"},
      {R"({"model":{"type":"BPE","vocab":{"a":0,"b":1},"merges":["a b"]}})", Error::Kind::kInvalidFile,
       "\"ab\", which is not in the vocabulary"},
      {R"({"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b c"]}})", Error::Kind::kInvalidFile,
       "two tokens"},
      {R"({"model":{"type":"BPE","vocab":{"a":-1},"merges":[]}})", Error::Kind::kInvalidFile, "integer"},
      {R"({"model":{"type":"Unigram","unk_id":5,"vocab":[["a",-1.0]]}})", Error::Kind::kInvalidFile, "unk_id"},
      {R"({"model":{"type":"Unigram","vocab":[["a"]]}})", Error::Kind::kInvalidFile, "[token, score]"},
      {R"({"model":{"type":"Unigram","vocab":[]}})", Error::Kind::kInvalidFile, "empty"},
      {R"({"added_tokens":[{"id":7,"content":"a","special":true}],)" + good_model + "}",
       Error::Kind::kInvalidFile, "added token \"a\" has id 7"},
      {R"({"added_tokens":[{"id":5,"content":"<x>","special":true}],)" + good_model + "}",
       Error::Kind::kInvalidFile, "gives it id 1"},
      {R"({"added_tokens":[{"content":"<x>"}],)" + good_model + "}", Error::Kind::kInvalidFile, "missing \"id\""},
      {R"({"normalizer":{"type":"Lowercase","type":"NFC"},)" + good_model + "}", Error::Kind::kInvalidFile,
       "duplicate key"},
  };
  // ASSERT_FALSE ends the test at the first file that loads, because error() may only be read from
  // a failed Result.
  for (const Case& c : cases) {
    auto t = Tokenizer::from_json(c.json);
    ASSERT_FALSE(t.ok()) << c.json;
    EXPECT_EQ(t.error().kind(), c.kind) << c.json << "\n" << t.error().message();
    // Only a fragment is compared, so messages can be reworded as long as they still name the
    // problem.
    EXPECT_NE(t.error().message().find(c.fragment), std::string::npos) << t.error().message();
  }
}

TEST(TokenizerTest, RejectsBadInputText) {
  Tokenizer t = load(kAddedTokensJson);
  // In order: a byte that never occurs in UTF-8, a two-byte sequence cut short, and the surrogate
  // U+D800 written as three bytes.
  for (std::string_view bad : {std::string_view("a\xFF"), std::string_view("\xC3"), std::string_view("\xED\xA0\x80")}) {
    auto r = t.encode(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::kInvalidInput);
  }
  // One byte over the limit and plain ASCII, so length is the only reason to refuse it.
  std::string huge(Tokenizer::kMaxTextBytes + 1, 'a');
  EXPECT_FALSE(t.encode(huge).ok());
}

TEST(TokenizerTest, FromFile) {
  auto missing = Tokenizer::from_file("/nonexistent/dir/tokenizer.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), Error::Kind::kIo);

  std::string path = testing::TempDir() + "tokenizer_test_file.json";
  // Binary mode keeps line endings unchanged, so the file holds the same bytes as the string.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs(kAddedTokensJson, f);
  // Closing flushes the buffered text; from_file() could otherwise read an incomplete file.
  std::fclose(f);
  auto t = Tokenizer::from_file(path);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(encode(*t, "hello world"), (Ids{1, 2}));
  std::remove(path.c_str());
}

TEST(TokenizerTest, EncodesIdenticallyFromSeveralThreads) {
  // Byte fallback is on so that the "é" in the text can be encoded through its two byte tokens.
  Tokenizer t = load(unigram_json(true, kByteFallbackChain));
  std::string text;
  for (int i = 0; i < 200; ++i) text += "hello world! hé wor ";
  const Ids expected = encode(t, text);
  ASSERT_FALSE(expected.empty());
  // The vector has its full size before the first thread starts and each thread writes only its
  // own element, so no lock is needed.
  std::vector<Ids> got(4);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < got.size(); ++k) {
    // k is copied because the loop goes on changing it while the thread runs. The other variables
    // are shared by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, k] {
      for (int rep = 0; rep < 5; ++rep) got[k] = t.encode(text).value();
    });
  }
  // The results may be read only after every thread has finished writing.
  for (auto& th : threads) th.join();
  for (const Ids& g : got) EXPECT_EQ(g, expected);
}

}  // namespace
}  // namespace tokenizer
