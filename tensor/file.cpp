/*
 * Wraps the POSIX file calls and turns errno values and short reads into I/O Errors. Both classes
 * open the same way, through open_fd and then regular_file_size, so the size they keep belongs to
 * the descriptor just opened. ReadOnlyFile owns that descriptor until it is destroyed and reads
 * through pread_full, while MappedFile closes it once the mapping exists. Opens, reads and writes
 * broken off by a signal are retried.
 */
#include "tensor/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tensor {

namespace {

base::Unexpected<Error> os_error(int code) {
  return base::unexpected(Error::io(IoError::from_errno(code)));
}

base::Unexpected<Error> eof_error(std::string what) {
  return base::unexpected(Error::io(IoError::with_message(IoKind::kUnexpectedEof, std::move(what))));
}

// Opened without blocking, so that a FIFO or a device at the path is
// refused by regular_file_size instead of waiting for a writer.
Result<int> open_fd(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return fd;
}

// Size of a regular file; anything else (a directory, a pipe) is refused so
// that callers never trust a size of 0 or garbage.
Result<uint64_t> regular_file_size(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode))
    return base::unexpected(
        Error::io(IoError::with_message(IoKind::kInvalidInput, "not a regular file")));
  return static_cast<uint64_t>(st.st_size);
}

// Reads up to `n` bytes at `offset`; returns the count read (short at EOF).
Result<size_t> pread_full(int fd, uint64_t offset, char* dst, size_t n) {
  size_t done = 0;
  while (done < n) {
    // pread may return fewer bytes than asked for, so each pass goes on from `done`: after 3 of 10
    // bytes it asks for 7 more at offset + 3.
    ssize_t r = ::pread(fd, dst + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

}  // namespace

Status write_file(const std::string& path, std::string_view bytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the code of the failed write is taken first.
      int code = errno;
      ::close(fd);
      return os_error(code);
    }
    done += static_cast<size_t>(w);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return os_error(errno);
  return {};
}

// ---------------------------------------------------------------- ReadOnlyFile

Result<std::unique_ptr<ReadOnlyFile>> ReadOnlyFile::open(const std::string& path) {
  ASSIGN_OR_RETURN(int fd, open_fd(path));
  auto size = regular_file_size(fd);
  if (!size.ok()) {
    ::close(fd);
    return base::unexpected(std::move(size).error());
  }
  return std::unique_ptr<ReadOnlyFile>(new ReadOnlyFile(fd, *size));
}

ReadOnlyFile::~ReadOnlyFile() { ::close(fd_); }

Status ReadOnlyFile::read_at(uint64_t offset, void* dst, size_t n) const {
  // Comparing n with size_ - offset avoids the sum offset + n, which could wrap. With size_ 10 and
  // offset 8, n may be at most 2. The first test keeps the subtraction from going below zero.
  if (offset > size_ || n > size_ - offset) return eof_error("failed to fill whole buffer");
  ASSIGN_OR_RETURN(size_t got, pread_full(fd_, offset, static_cast<char*>(dst), n));
  // A short count means the file shrank after it was opened, since size_ dates from then.
  if (got != n) return eof_error("failed to fill whole buffer");
  return {};
}

// ---------------------------------------------------------------- MappedFile

Result<std::shared_ptr<MappedFile>> MappedFile::open(const std::string& path) {
  ASSIGN_OR_RETURN(int fd, open_fd(path));
  auto size = regular_file_size(fd);
  if (!size.ok()) {
    ::close(fd);
    return base::unexpected(std::move(size).error());
  }
  // mmap refuses a length of 0, so an empty file gets a null pointer, which the destructor skips.
  if (*size == 0) {
    ::close(fd);
    return std::shared_ptr<MappedFile>(new MappedFile(nullptr, 0));
  }
  if (*size > SIZE_MAX) {
    ::close(fd);
    return os_error(EFBIG);
  }
  void* p = ::mmap(nullptr, static_cast<size_t>(*size), PROT_READ, MAP_PRIVATE, fd, 0);
  const int code = errno;
  ::close(fd);  // the mapping stays valid without the descriptor
  if (p == MAP_FAILED) return os_error(code);
  return std::shared_ptr<MappedFile>(new MappedFile(static_cast<const uint8_t*>(p), *size));
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
}

}  // namespace tensor
