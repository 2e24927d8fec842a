// The engine's error type: ten kinds, each with a fixed English display text.
//
// Every fallible engine operation returns Result<T>. The model code reports
// the tensor library's own error; the layer above it converts that with
// Error::from_tensor_error, so engine callers only ever see vask::Error.
// Errors are plain values: moved, copied, and safe to send to another thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "tensor/error.h"

namespace vask {

class [[nodiscard]] Error {
 public:
  enum class Kind {
    kUnknownVoice,
    kKvBudgetExceeded,
    kVoicePromptTooLong,
    kInvalidInput,
    kNotFound,
    kUnsupported,
    kInvalidData,
    kBusy,
    kIo,
    kTensorLibrary,
  };

  static Error unknown_voice(std::string name, std::vector<std::string> available);
  static Error kv_budget_exceeded(uint64_t needed, uint64_t primed);
  static Error voice_prompt_too_long(uint64_t frames, uint64_t budget);
  static Error invalid_input(std::string text);
  static Error not_found(std::string text);
  static Error unsupported(std::string_view text);
  static Error invalid_data(std::string text);
  static Error busy(std::string text);
  static Error io(tensor::IoError io);
  static Error tensor_library(tensor::Error e);

  // Io when the innermost error is the library's I/O error (its kind kept,
  // the whole wrapped display text as message); TensorLibrary otherwise.
  static Error from_tensor_error(tensor::Error e);
  // Io -> the library's I/O error; TensorLibrary -> the held error; anything
  // else -> a library message error with this error's display text.
  static tensor::Error into_tensor_error(Error e);

  // Lets tensor-library failures propagate through ASSIGN_OR_RETURN.
  Error(tensor::Error e) : Error(from_tensor_error(std::move(e))) {}

  Kind kind() const { return kind_; }
  // Payloads. Which are meaningful depends on the kind.
  const std::string& text() const { return text_; }                  // text kinds, voice name
  const std::vector<std::string>& available() const { return names_; }  // kUnknownVoice
  uint64_t first() const { return a_; }   // needed / frames
  uint64_t second() const { return b_; }  // primed / budget
  const tensor::IoError& io_error() const { return io_; }            // kIo

  // The user-facing message; nothing is added around it.
  std::string to_string() const;

 private:
  Error() : tensor_(tensor::Error::msg("")) {}
  static Error text_error(Kind kind, std::string text);
  Kind kind_ = Kind::kInvalidInput;
  std::string text_;
  std::vector<std::string> names_;
  uint64_t a_ = 0, b_ = 0;
  tensor::IoError io_;
  tensor::Error tensor_;
};

template <class T>
using Result = base::Expected<T, Error>;
using Status = base::Expected<void, Error>;

}  // namespace vask
