#include "vask/src/tts_model.h"

#include <gtest/gtest.h>

#include "vask/src/fake_tokenizers_test_util.h"

namespace vask {
namespace {

using testing::PieceTokenizer;
using testing::TableTokenizer;

// `count` sentences of `tokens` tokens each with PieceTokenizer: tokens - 1
// words and a full stop.
std::string sentences(std::initializer_list<int> token_counts) {
  std::string out;
  int n = 0;
  for (int tokens : token_counts) {
    for (int i = 0; i + 1 < tokens; ++i) {
      if (!out.empty()) out += ' ';
      out += 'w';
      out += std::to_string(n++);
    }
    out += '.';
  }
  return out;
}

TEST(TextPromptTest, PrepareTable) {
  const struct {
    const char* in;
    const char* text;
    uint64_t frames;
  } cases[] = {
      {"  hello\r\n\tworld ", "Hello world.", 3},
      {"", "", 3},
      {" \n\u3000 ", "", 3},
      {"one two three four", "One two three four.", 3},
      {"one two three four five", "One two three four five.", 1},
      {"- - - -  -", "- - - - -", 1},
      {"is it?", "Is it?", 3},
      {"wow!", "Wow!", 3},
      {"he said \"hi\"", "He said \"hi\"", 3},
      {"thumbs \U0001F44D", "Thumbs \U0001F44D", 3},
      {"room 42", "Room 42.", 3},
      {"\u00DFig", "SSig.", 3},
      {"42 \u00E9t\u00E9", "42 \u00E9t\u00E9.", 3},
      {"\u0928\u092E\u0938\u094D\u0924\u0947", "\u0928\u092E\u0938\u094D\u0924\u0947\u0964", 3},
      {"\u3053\u3093\u306B\u3061\u306F", "\u3053\u3093\u306B\u3061\u306F\u3002", 3},
      {"\u65E5\u672C", "\u65E5\u672C\u3002", 3},
      {"\u4ECA\u65E5\u306F \u96E8", "\u4ECA\u65E5\u306F \u96E8 \u3002", 3},
      {"\uC548\uB155\uD558\uC138\uC694", "\uC548\uB155\uD558\uC138\uC694.", 3},
      {"a\u0085b\u00A0c", "A b c.", 3},
      {"bad \xFF", "Bad \uFFFD", 3},
      {"\xC3", "\uFFFD", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    PreparedPrompt p = prepare_text_prompt(c.in);
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.frames_after_eos, c.frames);
  }
}

TEST(TextPromptTest, GroupsWholeSentencesGreedily) {
  const struct {
    std::initializer_list<int> sentences;
    std::optional<uint64_t> limit;
    std::vector<size_t> group_sizes;  // sentences per group
  } cases[] = {
      {{20, 20, 20}, 40, {2, 1}},
      {{20, 20, 20}, 60, {3}},
      {{20, 20, 20}, 39, {1, 1, 1}},
      {{20, 20, 20}, std::nullopt, {2, 1}},  // 50 by default
      {{10, 70, 10}, 50, {1, 1, 1}},
      {{5}, 1, {1}},
  };
  for (const auto& c : cases) {
    const std::string text = sentences(c.sentences);
    SCOPED_TRACE(text.substr(0, 30));
    PieceTokenizer tok;
    auto groups = split_into_best_sentences(tok, text, c.limit);
    ASSERT_TRUE(groups.ok());
    ASSERT_EQ(groups->size(), c.group_sizes.size());
    // The groups hold the sentences in order, joined by single spaces.
    std::string joined;
    for (size_t g = 0; g < groups->size(); ++g) {
      const std::string& group = (*groups)[g];
      EXPECT_EQ(std::count(group.begin(), group.end(), '.'), static_cast<long>(c.group_sizes[g]));
      joined += (g > 0 ? " " : "") + group;
    }
    EXPECT_EQ(joined, prepare_text_prompt(text).text);
  }
}

TEST(TextPromptTest, SentenceEndsOnTokens) {
  PieceTokenizer tok;
  // Marks in a row stay with their sentence; a closing quotation mark that is
  // a token of its own after a full stop opens the next sentence.
  auto groups = split_into_best_sentences(tok, "really?! yes... he said \"no.\" fine", 1);
  ASSERT_TRUE(groups.ok());
  EXPECT_EQ(*groups, (std::vector<std::string>{"Really?!", "yes...", "he said \"no.", "\" fine."}));
  // No tokens, no group.
  auto none = split_into_best_sentences(tok, " \n ", 50);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(TextPromptTest, DecodedGroupsAndTheEndTokenCache) {
  // Sentences 1 2 | 1 2 | 4 2 | 3: the last one decodes to blanks only and
  // still makes a group, an empty one.
  TableTokenizer tok({1, 2, 1, 2, 4, 2, 3}, {{1, "Hi"}, {2, " ."}, {3, " \t"}, {4, "Go"}});
  auto groups = split_into_best_sentences(tok, "ignored", 2);
  ASSERT_TRUE(groups.ok());
  EXPECT_EQ(*groups, (std::vector<std::string>{"Hi .", "Hi .", "Go .", ""}));
  EXPECT_EQ(tok.decodes(), 4 + 4);  // each distinct id once, then each sentence
}

TEST(TextPromptTest, TokenizerFailuresComeBackUnchanged) {
  PieceTokenizer enc;
  enc.fail_on("Boom");
  auto a = split_into_best_sentences(enc, "boom now", 50);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().to_string(), "cannot encode Boom now.");

  TableTokenizer dec({1, 9}, {{1, "Hi"}});
  auto b = split_into_best_sentences(dec, "x", 50);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().to_string(), "cannot decode 9");
}

}  // namespace
}  // namespace vask
