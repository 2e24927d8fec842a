/*
 * Builds error values, turns them into display text and converts them to and from the tensor
 * library's error. Each factory sets the kind and just the payload fields that kind uses, leaving
 * the others at their defaults. The kind then decides which fields to_string and into_tensor_error
 * read, so a new kind needs a factory and a matching case in to_string.
 */
#include "vask/src/error.h"

namespace vask {

Error Error::unknown_voice(std::string name, std::vector<std::string> available) {
  Error e;
  e.kind_ = Kind::kUnknownVoice;
  e.text_ = std::move(name);
  e.names_ = std::move(available);
  return e;
}

Error Error::kv_budget_exceeded(uint64_t needed, uint64_t primed) {
  Error e;
  e.kind_ = Kind::kKvBudgetExceeded;
  e.a_ = needed;
  e.b_ = primed;
  return e;
}

Error Error::voice_prompt_too_long(uint64_t frames, uint64_t budget) {
  Error e;
  e.kind_ = Kind::kVoicePromptTooLong;
  e.a_ = frames;
  e.b_ = budget;
  return e;
}

// The kind passed in must be one that to_string shows as text_ alone; a kind such as kBusy fits,
// while kKvBudgetExceeded would print two zeros.
Error Error::text_error(Kind kind, std::string text) {
  Error e;
  e.kind_ = kind;
  e.text_ = std::move(text);
  return e;
}

Error Error::invalid_input(std::string text) { return text_error(Kind::kInvalidInput, std::move(text)); }
Error Error::not_found(std::string text) { return text_error(Kind::kNotFound, std::move(text)); }
Error Error::unsupported(std::string_view text) { return text_error(Kind::kUnsupported, std::string(text)); }
Error Error::invalid_data(std::string text) { return text_error(Kind::kInvalidData, std::move(text)); }
Error Error::busy(std::string text) { return text_error(Kind::kBusy, std::move(text)); }

Error Error::io(tensor::IoError io) {
  Error e;
  e.kind_ = Kind::kIo;
  e.io_ = std::move(io);
  return e;
}

Error Error::tensor_library(tensor::Error t) {
  Error e;
  e.kind_ = Kind::kTensorLibrary;
  e.tensor_ = std::move(t);
  return e;
}

Error Error::from_tensor_error(tensor::Error e) {
  // The pointer comes from inside e, so the kind and full text are read from it before e goes
  // away; e is moved only when there is no I/O error.
  if (const tensor::IoError* io = e.innermost().io_error()) {
    return Error::io(tensor::IoError::with_message(io->kind(), e.to_string()));
  }
  return tensor_library(std::move(e));
}

tensor::Error Error::into_tensor_error(Error e) {
  switch (e.kind_) {
    case Kind::kIo: return tensor::Error::io(std::move(e.io_));
    case Kind::kTensorLibrary: return std::move(e.tensor_);
    // The original kind is lost here: a kBusy error becomes a plain message and comes back through
    // from_tensor_error as kTensorLibrary.
    default: return tensor::Error::msg(e.to_string());
  }
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::kUnknownVoice: {
      std::string list;
      // With no names the list stays empty and the message ends in "has ".
      for (size_t i = 0; i < names_.size(); ++i) {
        if (i) list += ", ";
        list += names_[i];
      }
      return "no voice '" + text_ + "' is registered; this model has " + list;
    }
    case Kind::kKvBudgetExceeded:
      return "needs a KV budget of " + std::to_string(a_) + " but the session was primed with " +
             std::to_string(b_) + "; build the session with a larger max_seq_len, or split the text";
    case Kind::kVoicePromptTooLong:
      return "the voice prompt alone is " + std::to_string(a_) +
             " frames, which does not fit a KV budget of " + std::to_string(b_) +
             "; build the session with a larger max_seq_len, or use a shorter voice prompt";
    case Kind::kInvalidInput:
    case Kind::kNotFound:
    case Kind::kUnsupported:
    case Kind::kInvalidData:
    case Kind::kBusy:
      return text_;
    case Kind::kIo: return io_.to_string();
    case Kind::kTensorLibrary: return tensor_.to_string();
  }
  // Reached only if kind_ holds a value outside the enum. The switch has no default, which lets
  // compilers warn about an unhandled kind.
  return text_;
}

}  // namespace vask
