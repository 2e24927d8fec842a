/*
 * Checks the exact display text of several error kinds and the conversions to and from the tensor
 * library's error. The texts are compared whole, so any change of wording in to_string has to be
 * made here as well.
 */
#include "vask/src/error.h"

#include <gtest/gtest.h>

namespace vask {
namespace {

TEST(ErrorTest, DisplayTexts) {
  EXPECT_EQ(Error::unknown_voice("x", {"a", "b"}).to_string(),
            "no voice 'x' is registered; this model has a, b");
  // The name is inserted as it stands, quotes and non-ASCII bytes included, and an empty voice
  // list leaves the trailing space.
  EXPECT_EQ(Error::unknown_voice("\"Zoë\"", {}).to_string(),
            "no voice '\"Zoë\"' is registered; this model has ");
  EXPECT_EQ(Error::kv_budget_exceeded(5000, 4096).to_string(),
            "needs a KV budget of 5000 but the session was primed with 4096; build the session with a "
            "larger max_seq_len, or split the text");
  EXPECT_EQ(Error::voice_prompt_too_long(600, 512).to_string(),
            "the voice prompt alone is 600 frames, which does not fit a KV budget of 512; build the "
            "session with a larger max_seq_len, or use a shorter voice prompt");
  // An empty text stays empty; no default message takes its place.
  EXPECT_EQ(Error::invalid_data("").to_string(), "");
  EXPECT_EQ(Error::busy("busy").to_string(), "busy");
  EXPECT_EQ(Error::unsupported("no").kind(), Error::Kind::kUnsupported);
}

TEST(ErrorTest, WrappedIoErrorConvertsToIoWithFullText) {
  tensor::Error inner = tensor::Error::io(tensor::IoError::from_errno(ENOENT));
  tensor::Error wrapped = tensor::Error::context("opening weights", std::move(inner));
  // The text is taken before wrapped is moved from, to compare with the converted error's text.
  std::string text = wrapped.to_string();
  Error e = Error::from_tensor_error(std::move(wrapped));
  ASSERT_EQ(e.kind(), Error::Kind::kIo);
  EXPECT_EQ(e.io_error().kind(), tensor::IoKind::kNotFound);
  EXPECT_EQ(e.to_string(), text);
  EXPECT_NE(text.find("opening weights"), std::string::npos);
}

TEST(ErrorTest, MessageErrorsRoundTripAsTensorLibrary) {
  Error e = Error::from_tensor_error(tensor::Error::msg("shape mismatch"));
  EXPECT_EQ(e.kind(), Error::Kind::kTensorLibrary);
  EXPECT_EQ(e.to_string(), "shape mismatch");

  // Only the text survives this round trip: kInvalidData goes out as a library message and returns
  // as kTensorLibrary.
  tensor::Error t = Error::into_tensor_error(Error::invalid_data("bad voice"));
  EXPECT_EQ(t.kind(), tensor::Error::Kind::kMessage);
  EXPECT_EQ(t.to_string(), "bad voice");
  Error back = Error::from_tensor_error(std::move(t));
  EXPECT_EQ(back.kind(), Error::Kind::kTensorLibrary);
  EXPECT_EQ(back.to_string(), "bad voice");

  // An I/O error, by contrast, keeps its own kind on the way out.
  tensor::Error io = Error::into_tensor_error(Error::io(tensor::IoError::from_errno(EACCES)));
  ASSERT_NE(io.io_error(), nullptr);
  EXPECT_EQ(io.io_error()->kind(), tensor::IoKind::kPermissionDenied);
}

}  // namespace
}  // namespace vask
