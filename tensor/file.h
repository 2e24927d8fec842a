// Files of the tensor library: writing whole files, positioned reads and
// memory mappings (whole files are read with base/file.h).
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

class MappedFile;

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
  // A private mapping of the whole file (as its size was at open) that may
  // also be written: a write goes to a private copy of its page, never to
  // the file. Pages are read from the file when first touched.
  Result<std::shared_ptr<MappedFile>> map_private() const;

 private:
  ReadOnlyFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

// A private mapping of a whole file, unmapped on destruction: read-only
// (open), or copy-on-write (ReadOnlyFile::map_private). An empty file maps
// to data() == nullptr and size() == 0.
class MappedFile {
 public:
  static Result<std::shared_ptr<MappedFile>> open(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  // The bytes, for a copy-on-write mapping; nullptr for a read-only one.
  uint8_t* writable_data() const { return writable_ ? const_cast<uint8_t*>(data_) : nullptr; }
  // Maps the pages holding [offset, offset + n) now, reading from the file
  // what the page cache lacks, so that first reads there do not fault. No
  // page is copied, even in a copy-on-write mapping. Where the kernel lacks
  // the call, pages are still read on first touch; nothing fails.
  void populate(uint64_t offset, uint64_t n) const;

 private:
  friend class ReadOnlyFile;
  static Result<std::shared_ptr<MappedFile>> map(int fd, uint64_t size, bool writable);
  MappedFile(const uint8_t* data, uint64_t size, bool writable)
      : data_(data), size_(size), writable_(writable) {}
  const uint8_t* data_;
  uint64_t size_;
  bool writable_;
};

}  // namespace tensor
