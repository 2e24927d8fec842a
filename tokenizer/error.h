// The tokenizer library's error type.
//
// An Error is a kind plus a human-readable message. Every fallible operation
// of the library returns Result<T> / Status; nothing throws across the
// library's interface.
#pragma once

#include <string>
#include <utility>

#include "base/expected.h"

namespace tokenizer {

class [[nodiscard]] Error {
 public:
  enum class Kind {
    kIo,           // the file could not be read
    kInvalidFile,  // malformed JSON or a malformed component description
    kUnsupported,  // a well-formed component this library does not implement
    kInvalidInput, // text or ids the tokenizer cannot process
  };

  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error io(std::string m) { return Error(Kind::kIo, std::move(m)); }
  static Error invalid_file(std::string m) { return Error(Kind::kInvalidFile, std::move(m)); }
  static Error unsupported(std::string m) { return Error(Kind::kUnsupported, std::move(m)); }
  static Error invalid_input(std::string m) { return Error(Kind::kInvalidInput, std::move(m)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using Result = base::Expected<T, Error>;
using Status = base::Expected<void, Error>;

}  // namespace tokenizer
