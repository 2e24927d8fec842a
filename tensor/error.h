// The tensor library's error type and result alias.
//
// An Error is a message, an I/O failure, or a wrapper that adds context text
// or a file path to another Error. Wrapping never loses the inner error:
// callers can walk to the innermost one with `wrapped()` / `innermost()`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/expected.h"

namespace tensor {

// Kinds of I/O failure, mirroring the operating system's error classes.
enum class IoKind {
  kNotFound,
  kPermissionDenied,
  kAlreadyExists,
  kUnexpectedEof,
  kInvalidInput,
  kInvalidData,
  kOutOfMemory,
  kOther,
};

// An I/O failure: a kind plus either an OS error code or a message text.
class IoError {
 public:
  IoError() = default;
  // From an errno value; the kind is derived from it.
  static IoError from_errno(int os_code);
  static IoError with_message(IoKind kind, std::string message);

  IoKind kind() const { return kind_; }
  int os_code() const { return os_code_; }  // 0 when made from a message
  // "No such file or directory (os error 2)" for OS errors, else the message.
  std::string to_string() const;

 private:
  IoKind kind_ = IoKind::kOther;
  int os_code_ = 0;
  std::string message_;
};

class [[nodiscard]] Error {
 public:
  enum class Kind { kMessage, kIo, kContext, kPath };

  static Error msg(std::string text);
  static Error io(IoError io);
  // Wrappers; the display text becomes "{context}: {inner}" / "{path}: {inner}".
  static Error context(std::string context, Error inner);
  static Error with_path(std::string path, Error inner);

  Kind kind() const { return kind_; }
  // The wrapped error of a context or path wrapper, else nullptr.
  const Error* wrapped() const { return inner_.get(); }
  // Follows wrappers down to the innermost error (this one if unwrapped).
  const Error& innermost() const;
  // The I/O error of a kIo error, else nullptr.
  const IoError* io_error() const { return kind_ == Kind::kIo ? &io_ : nullptr; }
  // The text of a message, the context text, or the path of a wrapper.
  const std::string& text() const { return text_; }

  std::string to_string() const;

 private:
  Kind kind_ = Kind::kMessage;
  std::string text_;
  IoError io_;
  std::shared_ptr<const Error> inner_;
};

template <class T>
using Result = base::Expected<T, Error>;
using Status = base::Expected<void, Error>;

// Shorthand for returning a message error: `return fail("bad shape")`.
inline base::Unexpected<Error> fail(std::string text) {
  return base::unexpected(Error::msg(std::move(text)));
}

// The error of a failed allocation, an I/O error of kind kOutOfMemory:
// "out of memory allocating {bytes} bytes", or "out of memory" when the
// size is not known.
base::Unexpected<Error> out_of_memory(uint64_t bytes);
base::Unexpected<Error> out_of_memory();

}  // namespace tensor
