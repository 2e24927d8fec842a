#include "tokenizer/models.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tokenizer {
namespace {

using Ids = std::vector<uint32_t>;
using Vocab = std::vector<std::pair<std::string, uint32_t>>;

Vocab ids_in_order(std::vector<std::string> tokens) {
  Vocab v;
  for (size_t i = 0; i < tokens.size(); ++i) v.emplace_back(tokens[i], static_cast<uint32_t>(i));
  return v;
}

Ids run(const Model& m, std::string_view word) {
  Ids ids;
  Status st = m.tokenize(word, ids);
  EXPECT_TRUE(st.ok()) << word << ": " << (st.ok() ? "" : st.error().message());
  return ids;
}

TEST(BpeTest, MergeOrderAndOptions) {
  // Equal ranks merge leftmost first: "aaa" -> "aa" "a", not "a" "aa".
  BpeConfig ties;
  ties.vocab = ids_in_order({"a", "aa"});
  ties.merges = {{"a", "a"}};
  auto tie_model = make_bpe(ties);
  ASSERT_TRUE(tie_model.ok());
  EXPECT_EQ(run(**tie_model, "aaa"), (Ids{1, 0}));
  EXPECT_EQ(run(**tie_model, "aaaa"), (Ids{1, 1}));

  // The lower rank wins wherever it is: "abc" with (b c) ranked before (a b).
  BpeConfig ranks;
  ranks.vocab = ids_in_order({"a", "b", "c", "ab", "bc"});
  ranks.merges = {{"b", "c"}, {"a", "b"}};
  auto rank_model = make_bpe(ranks);
  ASSERT_TRUE(rank_model.ok());
  EXPECT_EQ(run(**rank_model, "abc"), (Ids{0, 4}));

  // Continuation prefix on all but the first character, suffix on the last.
  BpeConfig affixes;
  affixes.vocab = ids_in_order({"a", "##b", "##c</w>", "ab", "abc</w>", "c</w>"});
  affixes.merges = {{"a", "##b"}, {"ab", "##c</w>"}};
  affixes.continuing_subword_prefix = "##";
  affixes.end_of_word_suffix = "</w>";
  auto affix_model = make_bpe(affixes);
  ASSERT_TRUE(affix_model.ok()) << affix_model.error().message();
  EXPECT_EQ(run(**affix_model, "abc"), (Ids{4}));
  EXPECT_EQ(run(**affix_model, "c"), (Ids{5}));

  // ignore_merges: a word found whole is one token even if merges would not
  // build it.
  BpeConfig whole = ranks;
  whole.vocab.emplace_back("abc", 5);
  whole.ignore_merges = true;
  auto whole_model = make_bpe(whole);
  ASSERT_TRUE(whole_model.ok());
  EXPECT_EQ(run(**whole_model, "abc"), (Ids{5}));
  EXPECT_EQ(run(**whole_model, "cab"), (Ids{2, 3}));
}

TEST(BpeTest, UnknownCharacters) {
  struct Case {
    bool fuse_unk, byte_fallback, with_unk;
    Ids ids;
  };
  // "a" "é" "é" "b": é has no token; its bytes C3 A9 do when byte_fallback.
  const Case cases[] = {
      {false, false, true, {0, 2, 2, 1}},
      {true, false, true, {0, 2, 1}},
      {false, true, true, {0, 3, 4, 3, 4, 1}},
      {false, false, false, {0, 1}},  // no unknown token: characters dropped
  };
  for (const Case& c : cases) {
    BpeConfig cfg;
    cfg.vocab = ids_in_order({"a", "b", "<unk>", "<0xC3>", "<0xA9>"});
    if (c.with_unk) cfg.unk_token = "<unk>";
    cfg.fuse_unk = c.fuse_unk;
    cfg.byte_fallback = c.byte_fallback;
    auto m = make_bpe(cfg);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(run(**m, "aééb"), c.ids) << c.fuse_unk << c.byte_fallback << c.with_unk;
  }
  BpeConfig missing;
  missing.vocab = ids_in_order({"a"});
  missing.unk_token = "<unk>";
  auto m = make_bpe(missing);
  ASSERT_TRUE(m.ok());
  Ids ids;
  EXPECT_FALSE((*m)->tokenize("ab", ids).ok());
}

TEST(BpeTest, RejectsMergesOutsideTheVocabulary) {
  BpeConfig short_b;
  short_b.vocab = ids_in_order({"a", "#", "a#"});
  short_b.merges = {{"a", "#"}};
  short_b.continuing_subword_prefix = "##";
  EXPECT_FALSE(make_bpe(short_b).ok());
  BpeConfig missing;
  missing.vocab = ids_in_order({"a", "b"});
  missing.merges = {{"a", "c"}};
  EXPECT_FALSE(make_bpe(missing).ok());
}

TEST(UnigramTest, TiesKeepTheEarlierSegmentation) {
  UnigramConfig c;
  // "ab" alone and "a"+"b" both score -2: the first found (whole "ab") stays.
  c.vocab = {{"<unk>", 0}, {"ab", -2}, {"a", -1}, {"b", -1}, {"c", -0.5}};
  c.unk_id = 0;
  auto m = make_unigram(c);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(run(**m, "ab"), (Ids{1}));
  EXPECT_EQ(run(**m, "abc"), (Ids{1, 4}));
  // Unknown characters score min_score - 10 and fuse.
  EXPECT_EQ(run(**m, "xyab"), (Ids{0, 1}));
  EXPECT_EQ((*m)->id_to_token(1), "ab");
  EXPECT_EQ((*m)->token_to_id("c"), 4u);
}

TEST(WordPieceTest, GreedyLongestMatch) {
  WordPieceConfig c;
  c.vocab = ids_in_order({"[UNK]", "un", "una", "##ff", "##able", "##a", "##ffable"});
  c.max_input_chars_per_word = 9;
  auto m = make_word_piece(c);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(run(**m, "unaffable"), (Ids{2, 6}));  // "una" then "##ffable"
  EXPECT_EQ(run(**m, "unx"), (Ids{0}));
  EXPECT_EQ(run(**m, "unaffablea"), (Ids{0}));    // over the length limit
}

TEST(WordLevelTest, UnknownToken) {
  WordLevelConfig c;
  c.vocab = ids_in_order({"hello", "<unk>"});
  auto m = make_word_level(c);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(run(**m, "hello"), (Ids{0}));
  EXPECT_EQ(run(**m, "bye"), (Ids{1}));
  c.unk_token = "[UNK]";
  auto no_unk = make_word_level(c);
  Ids ids;
  EXPECT_FALSE((*no_unk)->tokenize("bye", ids).ok());
}

}  // namespace
}  // namespace tokenizer
