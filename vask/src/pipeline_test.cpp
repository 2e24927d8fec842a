// The text road of one request, as the hosts take it: the piece of text
// their SSML front end makes of a request (Extension/ssml's tests follow it
// that far), normalised and planned into chunks, and the chunks fitted to
// 200 tokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vask/src/fake_tokenizers_test_util.h"
#include "vask/src/plan.h"
#include "vask/src/tts_model.h"

namespace vask {
namespace {

constexpr double kFrameRate = 12.5;
constexpr uint64_t kTokensPerChunk = 20;
constexpr uint64_t kFitLimit = 200;

// What the SSML front end makes of the hosts' sample request: one piece.
constexpr const char* kPiece =
    "Mail john.doe@example.co.uk today., Visit https://www.example.com/docs and ask Lt Col Smith "
    "about Sept. 5. It was sooooo good & cost $5 million.. Call +15551234567 at 10:30pm.";

TEST(Pipeline, HostTextToFittedChunks) {
  const std::string mail_and_visit =
      "Mail john dot doe at example dot co dot U-K today, Visit H-T-T-P-S colon slash slash "
      "W-W-W dot example dot com slash docs and ask Lieutenant Colonel Smith about September 5.";
  struct Case {
    uint32_t rewrites;
    std::vector<std::string> texts;
  } cases[] = {
      // The hosts' road: the default passes, phone numbers and times off.
      {preprocess::rewrite::kDefaultRewrites,
       {mail_and_visit, "It was so good & cost 5 million dollars.",
        "Call plus 15 billion 551 million 234 thousand 567 at 10:30pm."}},
      {0x3FF,
       {mail_and_visit, "It was so good & cost 5 million dollars.",
        "Call plus 1 5-5-5 1-2-3 4-5-6-7 at 10-30 PM."}},
  };

  testing::PieceTokenizer tokenizer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rewrites);
    auto planned = plan::chunks(tokenizer, kPiece,
                                preprocess::Normalize{c.rewrites, preprocess::Lang::kEn},
                                kFrameRate, kTokensPerChunk);
    ASSERT_TRUE(planned.ok()) << planned.error().to_string();
    auto fitted = plan::fit_or_error(std::move(*planned), kFitLimit, tokenizer, kFrameRate);
    ASSERT_TRUE(fitted.ok()) << fitted.error().to_string();

    std::vector<std::string> texts;
    for (const Chunk& chunk : *fitted) {
      texts.push_back(chunk.text);
      // Each chunk carries its prepared prompt's tokens and the frame values
      // that follow from it.
      const PreparedPrompt prompt = prepare_text_prompt(chunk.text);
      auto decoded = tokenizer.decode(chunk.tokens);
      ASSERT_TRUE(decoded.ok());
      EXPECT_EQ(*decoded, prompt.text);
      EXPECT_LE(chunk.tokens.size(), kFitLimit);
      EXPECT_EQ(chunk.frames_after_eos, prompt.frames_after_eos);
      EXPECT_EQ(chunk.max_frames, plan::frame_allowance(chunk.tokens.size(), kFrameRate));
    }
    EXPECT_EQ(texts, c.texts);
  }
}

}  // namespace
}  // namespace vask
