/*
 * Builds the library's error values and turns them into text. An Error is either a leaf, holding a
 * message or an IoError, or a wrapper that adds a context or path around an inner Error. Wrapping
 * nests outward, so both the printed text and the search for the root cause run from the outermost
 * layer inward.
 */
#include "tensor/error.h"

#include <cerrno>
#include <cstring>

namespace tensor {

IoError IoError::from_errno(int os_code) {
  IoError e;
  e.os_code_ = os_code;
  switch (os_code) {
    case ENOENT: case ENOTDIR: e.kind_ = IoKind::kNotFound; break;
    case EACCES: case EPERM: e.kind_ = IoKind::kPermissionDenied; break;
    case EEXIST: e.kind_ = IoKind::kAlreadyExists; break;
    case EINVAL: e.kind_ = IoKind::kInvalidInput; break;
    case ENOMEM: e.kind_ = IoKind::kOutOfMemory; break;
    default: e.kind_ = IoKind::kOther; break;
  }
  return e;
}

IoError IoError::with_message(IoKind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

std::string IoError::to_string() const {
  // Code 0 marks an error built by with_message(), whose text is complete without an OS
  // description.
  if (os_code_ == 0) return message_;
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(os_code_, buf, sizeof buf);
  return std::string(s) + " (os error " + std::to_string(os_code_) + ")";
}

base::Unexpected<Error> out_of_memory(uint64_t bytes) {
  return base::unexpected(Error::io(IoError::with_message(
      IoKind::kOutOfMemory, "out of memory allocating " + std::to_string(bytes) + " bytes")));
}

base::Unexpected<Error> out_of_memory() {
  return base::unexpected(Error::io(IoError::with_message(IoKind::kOutOfMemory, "out of memory")));
}

Error Error::msg(std::string text) {
  Error e;
  e.kind_ = Kind::kMessage;
  e.text_ = std::move(text);
  return e;
}

Error Error::io(IoError io) {
  Error e;
  e.kind_ = Kind::kIo;
  e.io_ = std::move(io);
  return e;
}

Error Error::context(std::string context, Error inner) {
  Error e;
  e.kind_ = Kind::kContext;
  e.text_ = std::move(context);
  // An Error cannot contain another by value, so the inner one moves to the heap, const because
  // copies of the pointer share it.
  e.inner_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

Error Error::with_path(std::string path, Error inner) {
  Error e;
  e.kind_ = Kind::kPath;
  e.text_ = std::move(path);
  e.inner_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

// The result refers into this chain, or to this Error itself when nothing is wrapped, so it must
// not outlive it.
const Error& Error::innermost() const {
  const Error* e = this;
  while (e->inner_) e = e->inner_.get();
  return *e;
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::kMessage: return text_;
    case Kind::kIo: return io_.to_string();
    case Kind::kContext:
    // Recurses inward: context "load" around path "a.bin" around message "bad header" gives "load:
    // a.bin: bad header".
    case Kind::kPath: return text_ + ": " + inner_->to_string();
  }
  return text_;
}

}  // namespace tensor
