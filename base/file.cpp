#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace base {

Expected<std::string, FileError> read_file(const std::string& path, size_t max_bytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(FileError{false, errno});
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::string out;
  try {
    // A regular file's size is a good first guess; reading goes on to the
    // real end either way.
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
      out.reserve(std::min(static_cast<size_t>(st.st_size), max_bytes));
    char buf[1 << 16];
    while (out.size() < max_bytes) {
      const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes - out.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(FileError{true, errno});
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return unexpected(FileError{true, ENOMEM});
  }
  return out;
}

}  // namespace base
