// Files of the tensor library: writing whole files, positioned reads and
// read-only memory mappings (whole files are read with base/file.h).
//
// Every failure is an I/O Error: an operating-system failure carries its
// errno and a file that ends early is kUnexpectedEof. No path is added to
// the error; callers wrap it with Error::with_path where they want one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tensor/error.h"

namespace tensor {

// Writes `bytes` to `path`, replacing any existing file.
Status write_file(const std::string& path, std::string_view bytes);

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
// empty file maps to data() == nullptr and size() == 0. What it shows
// follows the file: a mapping must not be read after the file may have
// been truncated (the read would end the process), so keep one only while
// reading from it.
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
