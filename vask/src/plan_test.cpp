/*
 * Checks the planning of text into chunks: the frame allowance, the grouping of sentences under a
 * token limit, the choice of a cut point, and the repeated cutting that brings oversized chunks
 * down to a limit. Fake tokenizers make the counts easy to work out by hand, so each expected
 * value can be derived from the text beside it. Planned or fitted chunks then go through a shared
 * helper that rebuilds them from their own text. Encoding failures are switched on with fail_on,
 * so a test must do that after the steps that need a working tokenizer.
 */
#include "vask/src/plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vask/src/fake_tokenizers_test_util.h"
#include "vask/src/tts_model.h"

namespace vask {
namespace {

using testing::CharTokenizer;
using testing::PieceTokenizer;

constexpr double kFrameRate = 12.5;

preprocess::Normalize no_normalization() {
  preprocess::Normalize n;
  // With no language set, the text skips normalization, so the tests see only the planner's own
  // changes to it.
  n.lang = std::nullopt;
  return n;
}

// The views point into w, so the strings must outlive every use of the result.
std::vector<std::string_view> words_of(const std::vector<std::string>& w) {
  return std::vector<std::string_view>(w.begin(), w.end());
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::string word;
  // The added space flushes the last word. Only ' ' separates, and the empty check makes repeated
  // spaces yield no empty words.
  for (char c : s + " ") {
    if (c == ' ') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

// Every chunk's token and frame values come from its own text alone.
void expect_self_consistent(const std::vector<Chunk>& chunks, const Tokenizer& tok) {
  for (const Chunk& c : chunks) {
    SCOPED_TRACE(c.text);
    // Rebuilding uses kFrameRate, so the chunks passed in must have been planned at that rate as
    // well.
    auto fresh = Chunk::create(c.text, tok, kFrameRate);
    // A fatal failure here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(c.tokens, fresh->tokens);
    EXPECT_EQ(c.frames_after_eos, fresh->frames_after_eos);
    EXPECT_EQ(c.max_frames, plan::frame_allowance(c.tokens.size(), kFrameRate));
  }
}

// The finite cases agree with (2 + tokens / 3) * rate rounded up: 9 tokens give 5 * 12.5 = 62.5,
// so 63, and 0 tokens still get 25. A zero, negative or NaN rate gives 0, and a product too large
// for uint64_t saturates instead of wrapping.
TEST(PlanTest, FrameAllowance) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    uint64_t tokens;
    double rate;
    uint64_t frames;
  } cases[] = {
      {9, 12.5, 63},  {10, 12.5, 67}, {0, 12.5, 25}, {1, 12.5, 30},
      {3, 0.0, 0},    {3, -12.5, 0},  {3, std::nan(""), 0},
      {3, inf, std::numeric_limits<uint64_t>::max()},
      {3, 1e300, std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokens);
    EXPECT_EQ(plan::frame_allowance(c.tokens, c.rate), c.frames);
  }
}

TEST(PlanTest, ChunkFromText) {
  PieceTokenizer tok;
  auto chunk = Chunk::create("hello   world", tok, kFrameRate);
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(chunk->text, "hello   world");  // the source text, not the prompt
  EXPECT_EQ(*tok.decode(chunk->tokens), "Hello world.");
  // Two words and the full stop that the prompt adds; the run of spaces costs nothing. Three
  // tokens allow 3 * 12.5 = 37.5 frames, rounded up to 38.
  EXPECT_EQ(chunk->tokens.size(), 3u);
  EXPECT_EQ(chunk->frames_after_eos, 3u);
  EXPECT_EQ(chunk->max_frames, 38u);
  auto longer = Chunk::create("one two three four five", tok, kFrameRate);
  ASSERT_TRUE(longer.ok());
  // Five words get one frame after the end where two words got three, so the value depends on the
  // length of the text.
  EXPECT_EQ(longer->frames_after_eos, 1u);
}

TEST(PlanTest, ChunksGroupSentences) {
  PieceTokenizer tok;
  auto one = plan::chunks(tok, "hello world", no_normalization(), kFrameRate, 50);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  // Unlike Chunk::create, which keeps the source text, chunks stores the prepared text, with its
  // capital and full stop, even without normalization.
  EXPECT_EQ((*one)[0].text, "Hello world.");
  EXPECT_EQ((*one)[0].frames_after_eos, 3u);

  // Two sentences of 30 tokens each.
  std::string text;
  for (int s = 0; s < 2; ++s) {
    for (int w = 0; w < 29; ++w) text.append("w").append(std::to_string(s * 29 + w)).append(" ");
    // Overwrites the trailing space, so the stop touches the last word: 29 words and one stop make
    // 30 tokens.
    text.back() = '.';
    text += ' ';
  }
  // Both sentences together are 60 tokens, so 59 keeps them apart and 60 joins them: the limit
  // itself is still allowed.
  for (auto [limit, expected] : {std::pair{50, 2}, {59, 2}, {60, 1}, {500, 1}}) {
    SCOPED_TRACE(limit);
    auto planned = plan::chunks(tok, text, no_normalization(), kFrameRate, limit);
    ASSERT_TRUE(planned.ok());
    EXPECT_EQ(planned->size(), static_cast<size_t>(expected));
    expect_self_consistent(*planned, tok);
  }
}

TEST(PlanTest, ChunksErrors) {
  PieceTokenizer tok;
  preprocess::Normalize english;
  english.lang = preprocess::Lang::kEn;
  for (const char* text : {"", "   ", "\n\t "}) {
    for (const preprocess::Normalize& n : {no_normalization(), english}) {
      auto r = plan::chunks(tok, text, n, kFrameRate, 50);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), Error::Kind::kInvalidInput);
      EXPECT_EQ(r.error().to_string(), "nothing to synthesize: the text is empty");
    }
  }
  // The capital matters: the planner encodes the prepared prompt "Boom.", not the input "boom".
  // The tokenizer's own error must come through unchanged.
  tok.fail_on("Boom");
  auto r = plan::chunks(tok, "boom", no_normalization(), kFrameRate, 50);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::kTensorLibrary);
  EXPECT_EQ(r.error().to_string(), "cannot encode Boom.");
}

// A cut k leaves k words on the left. Ends of sentences come first, then commas, then plain word
// gaps, and within a class the cut nearest the middle wins. A punctuated cut needs a quarter of
// the limit on both sides: in the last row 9 tokens on the left miss the quarter of 10, so the cut
// falls back to the middle, 6.
TEST(PlanTest, CutTable) {
  CharTokenizer tok;  // every word below is 3 tokens
  const struct {
    const char* words;
    uint64_t limit;
    size_t left;
  } cases[] = {
      // 12 words, total 36, quarter 5: a sentence end wins over a nearer comma.
      {"abc abc ab. abc abc ab, abc abc abc abc abc abc", 20, 3},
      {"abc abc abc abc ab, abc abc abc abc abc abc abc", 20, 5},
      {"abc abc abc abc abc abc abc abc abc abc abc abc", 20, 6},
      // Too close to an end: the sentence end is no candidate.
      {"ab. abc abc abc abc abc abc abc abc abc abc abc", 20, 6},
      {"abc abc abc abc abc abc abc abc abc abc abc ab!", 20, 6},
      // Closing marks are looked through; marks alone end nothing.
      {"abc abc a.\" abc abc abc abc abc abc abc abc abc", 20, 3},
      {"abc abc a.) abc abc abc abc abc abc abc abc abc", 20, 3},
      {"abc abc .\") abc abc abc abc abc abc abc abc", 20, 3},
      {"abc abc \"\"\" abc abc abc abc abc abc abc abc abc", 20, 6},
      {"abc abc ab\u3002 abc abc abc abc abc abc abc abc abc", 20, 3},
      {"abc abc ab\uFF0C abc abc abc abc abc abc abc abc abc", 20, 3},
      // Equal distances: the lowest cut.
      {"abc abc abc ab? abc abc abc ab? abc abc abc abc", 20, 4},
      {"abc abc abc abc abc abc abc", 20, 3},
      // Two words always cut between them.
      {"abcdefgh a", 20, 1},
      // A larger quarter rules out more candidates.
      {"abc abc ab. abc abc abc abc abc abc abc abc abc", 40, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    const std::vector<std::string> words = split(c.words);
    auto k = plan::cut(words_of(words), c.limit, tok);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(*k, c.left);
  }
  tok.fail_on("abc");
  // The temporary strings live until the end of this full expression, so the views stay valid
  // throughout the call.
  auto failed = plan::cut(words_of(split("xy abc")), 20, tok);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), Error::Kind::kTensorLibrary);
}

// Here spaces and the added stop count too. Twelve plain words take 48 tokens, and each half takes
// 23 characters plus a stop, exactly the limit of 24. In the second case the cuts fall after the
// sentence end, after the comma, and then in the middle of the six words left, whose 23 characters
// still exceed 20.
TEST(PlanTest, FitCutsUntilEveryPieceFits) {
  CharTokenizer tok;
  const struct {
    const char* text;
    uint64_t limit;
    std::vector<std::string> pieces;
    std::string first_prompt;
  } cases[] = {
      {"hi there", 20, {"hi there"}, "Hi there."},
      {"abc abc ab. abc abc ab, abc abc abc abc abc abc", 20,
       {"abc abc ab.", "abc abc ab,", "abc abc abc", "abc abc abc"}, "Abc abc ab."},
      {"abc abc abc abc ab, abc abc abc abc abc abc abc", 24,
       {"abc abc abc abc ab,", "abc abc abc", "abc abc abc abc"}, "Abc abc abc abc ab,"},
      {"abc abc abc abc abc abc abc abc abc abc abc abc", 24,
       {"abc abc abc abc abc abc", "abc abc abc abc abc abc"}, "Abc abc abc abc abc abc."},
      // One word: cut in its character middle, the right half the longer.
      {"abcdefgh", 6, {"abcd", "efgh"}, "Abcd."},
      {"abcdefg", 6, {"abc", "defg"}, "Abc."},
      {"  abcdefg\n", 6, {"abc", "defg"}, "Abc."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto chunk = Chunk::create(c.text, tok, kFrameRate);
    ASSERT_TRUE(chunk.ok());
    std::vector<Chunk> in;
    in.push_back(std::move(*chunk));
    auto fitted = plan::fit_or_error(std::move(in), c.limit, tok, kFrameRate);
    ASSERT_TRUE(fitted.ok()) << fitted.error().to_string();
    std::vector<std::string> texts;
    for (const Chunk& piece : *fitted) {
      texts.push_back(piece.text);
      EXPECT_LE(piece.tokens.size(), c.limit);
    }
    EXPECT_EQ(texts, c.pieces);
    EXPECT_EQ(*tok.decode(fitted->front().tokens), c.first_prompt);
    expect_self_consistent(*fitted, tok);
  }
}

// The limit of 12 is far below the 200 used for planning, which forces many nested cuts; a piece
// put back in the wrong place would show up as words out of order.
TEST(PlanTest, FitKeepsTextOrderOverManyCuts) {
  PieceTokenizer tok;
  std::string text;
  for (int i = 0; i < 1500; ++i) {
    text.append("w").append(std::to_string(i % 97));
    text += (i % 17 == 16) ? ". " : (i % 5 == 4) ? ", " : " ";
  }
  text += std::string(300, 'x');  // one long word at the end
  auto planned = plan::chunks(tok, text, no_normalization(), kFrameRate, 200);
  ASSERT_TRUE(planned.ok());
  auto fitted = plan::fit_or_error(std::move(*planned), 12, tok, kFrameRate);
  ASSERT_TRUE(fitted.ok()) << fitted.error().to_string();
  std::vector<std::string> got;
  for (const Chunk& c : *fitted) {
    EXPECT_LE(c.tokens.size(), 12u);
    for (std::string& w : split(c.text)) got.push_back(std::move(w));
  }
  // The words come back in order; only the one long word is cut, into pieces
  // that join back into it.
  std::vector<std::string> want = split(prepare_text_prompt(text).text);
  std::string long_word = want.back();
  want.pop_back();
  std::string rejoined;
  // Whatever exceeds the 1500 short words must be pieces of the long one. They are taken from the
  // back, so each is put in front of what has been joined so far.
  while (got.size() > want.size()) {
    rejoined = got.back() + rejoined;
    got.pop_back();
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(rejoined, long_word);
  expect_self_consistent(*fitted, tok);
}

TEST(PlanTest, FitFailures) {
  CharTokenizer tok;
  auto one_char = Chunk::create("a", tok, kFrameRate);  // "A." is 2 tokens
  ASSERT_TRUE(one_char.ok());
  std::vector<Chunk> in;
  // A single character has no place to cut, so the fit must report an error rather than loop or
  // return an oversized chunk.
  in.push_back(*one_char);
  auto r = plan::fit_or_error(in, 1, tok, kFrameRate);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::kInvalidInput);
  EXPECT_EQ(r.error().to_string(),
            "a text chunk is 2 tokens and cannot fit the 1-token limit; shorten or split it");

  // A separate single-word limit lets one word stay over the limit.
  auto word = Chunk::create("abcdefgh", tok, kFrameRate);
  ASSERT_TRUE(word.ok());
  in.clear();
  in.push_back(*word);
  // "Abcdefgh." is 9 tokens: over the general limit of 6 but within the word limit of 9, so the
  // word stays whole.
  auto kept = plan::fit_with_word_limit(in, 6, 9, tok, kFrameRate);
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].text, "abcdefgh");

  // A tokenizer failure while cutting ends the whole fit.
  auto sentence = Chunk::create("abc abc qq abc abc", tok, kFrameRate);
  ASSERT_TRUE(sentence.ok());
  in.clear();
  in.push_back(*sentence);
  // Set only once the chunk exists, because creating it encodes the same words.
  tok.fail_on("qq");
  auto failed = plan::fit_or_error(in, 5, tok, kFrameRate);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), Error::Kind::kTensorLibrary);
}

}  // namespace
}  // namespace vask
