// Reading files: whole files, their first bytes, positioned reads and
// read-only memory mappings.
//
// Every failure is an I/O Error: an operating-system failure carries its
// errno, a file that ends early is kUnexpectedEof and text that is not UTF-8
// is kInvalidData. No path is added to the error; callers wrap it with
// Error::with_path where they want one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tensor/error.h"

namespace tensor {

// The whole file as bytes.
Result<std::string> read_file(const std::string& path);
// The whole file, which must be valid UTF-8.
Result<std::string> read_text_file(const std::string& path);
// At most `max_bytes` bytes from the start of the file (fewer when it is
// shorter).
Result<std::string> read_file_prefix(const std::string& path, size_t max_bytes);
// Writes `bytes` to `path`, replacing any existing file.
Status write_file(const std::string& path, std::string_view bytes);

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, no
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// A file opened read-only, with its size taken at open. Positioned reads do
// not move a shared file position, so any number of threads may read at once.
class ReadOnlyFile {
 public:
  static Result<std::unique_ptr<ReadOnlyFile>> open(const std::string& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  uint64_t size() const { return size_; }
  // Reads exactly `n` bytes at `offset` into `dst`; a range past the end of
  // the file is a kUnexpectedEof error.
  Status read_at(uint64_t offset, void* dst, size_t n) const;

 private:
  ReadOnlyFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

// A read-only private mapping of a whole file, unmapped on destruction. An
// empty file maps to data() == nullptr and size() == 0.
class MappedFile {
 public:
  static Result<std::shared_ptr<MappedFile>> open(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  MappedFile(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
  const uint8_t* data_;
  uint64_t size_;
};

}  // namespace tensor
