/*
 * Opens, reads, writes and locks files and makes private folders through POSIX calls, with
 * failures returned as values. The functions that take a path pass AT_FDCWD to their _at forms,
 * which do the work. Reading and locking both go through open_regular_file_at, so its check of the
 * file type holds for both. UniqueFd owns each opened descriptor, so an early return closes it.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace base {

std::string FileError::message() const {
  switch (kind) {
    case Kind::kNotRegularFile:
      return "not a regular file";
    case Kind::kTooLarge:
      return "larger than " + std::to_string(limit) + " bytes";
    case Kind::kOpen:
    case Kind::kRead:
      break;
  }
  return std::strerror(code);
}

std::string LockError::message() const {
  switch (kind) {
    case Kind::kOpen:
      return file.message();
    case Kind::kNotOwnFile:
      return "not a file of this user's with one name";
    case Kind::kHeld:
      // Taken from the constant because lock_file_at leaves `code` at 0 for kHeld.
      return std::strerror(EWOULDBLOCK);
    case Kind::kLock:
      break;
  }
  return std::strerror(code);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and leave the object empty.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset() {
  // fd_ becomes -1 before the close, so a later reset or the destructor cannot close a number the
  // system has since given to another file.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// An empty object counts as closed without failure. After a failed close fd_ is -1 as well, so the
// close is not tried twice.
bool UniqueFd::close() { return fd_ < 0 || ::close(std::exchange(fd_, -1)) == 0; }

Expected<UniqueFd, FileError> open_regular_file(const std::string& path, int flags, mode_t mode) {
  return open_regular_file_at(AT_FDCWD, path, flags, mode);
}

Expected<UniqueFd, FileError> open_regular_file_at(int folder, const std::string& name, int flags,
                                                   mode_t mode) {
  int fd;
  do {
    fd = ::openat(folder, name.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(FileError{FileError::Kind::kOpen, errno});
  UniqueFd file(fd);
  struct stat st {};
  // Asks about the open descriptor and not the name, so the answer holds even if the name is
  // changed to point elsewhere meanwhile.
  if (::fstat(fd, &st) != 0) return unexpected(FileError{FileError::Kind::kRead, errno});
  // A folder can be opened with O_RDONLY, so it has to be caught here.
  if (S_ISDIR(st.st_mode)) return unexpected(FileError{FileError::Kind::kRead, EISDIR});
  if (!S_ISREG(st.st_mode)) return unexpected(FileError{FileError::Kind::kNotRegularFile});
  return file;
}

Expected<std::string, FileError> read_file(const std::string& path, size_t max_bytes) {
  return read_file_at(AT_FDCWD, path, max_bytes);
}

Expected<std::string, FileError> read_file_at(int folder, const std::string& name,
                                              size_t max_bytes, int flags) {
  ASSIGN_OR_RETURN(const UniqueFd file, open_regular_file_at(folder, name, O_RDONLY | flags));
  const FileError too_large{FileError::Kind::kTooLarge, 0, max_bytes};
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return unexpected(FileError{FileError::Kind::kRead, errno});
  // The cast to uintmax_t keeps a size wider than size_t from being cut down before the
  // comparison.
  if (static_cast<uintmax_t>(st.st_size) > max_bytes) return unexpected(too_large);

  std::string out;
  try {
    // The size is a good first guess; reading goes on to the real end.
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
      // One byte past the limit tells a file that grew past it.
      const size_t room = max_bytes - out.size();
      // With a limit of 10 and 10 bytes read, room is 0 and one more byte is asked for: 0 bytes
      // back means the file fits, 1 means it grew. Since out never exceeds max_bytes, room cannot
      // wrap below zero.
      const ssize_t n = ::read(file.get(), buf, std::min(sizeof buf, room == 0 ? 1 : room));
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(FileError{FileError::Kind::kRead, errno});
      }
      if (n == 0) break;
      if (static_cast<size_t>(n) > room) return unexpected(too_large);
      out.append(buf, static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    // Covers both the reserve and the growth in append.
    return unexpected(FileError{FileError::Kind::kRead, ENOMEM});
  }
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      // A write of 0 bytes sets no errno, so one is set here for the caller; going round again
      // could loop for ever.
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Expected<UniqueFd, LockError> lock_file(const std::string& path, LockWait wait) {
  return lock_file_at(AT_FDCWD, path, wait);
}

Expected<UniqueFd, LockError> lock_file_at(int folder, const std::string& name, LockWait wait) {
  Expected<UniqueFd, FileError> file =
      open_regular_file_at(folder, name, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!file.ok()) return unexpected(LockError{LockError::Kind::kOpen, file.error()});
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) {
    return unexpected(LockError{LockError::Kind::kOpen, FileError{FileError::Kind::kRead, errno}});
  }
  // Checked before flock, so a file that fails here is never locked. The count is 2 or more with a
  // further hard link and 0 once the name is removed.
  if (st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return unexpected(LockError{LockError::Kind::kNotOwnFile, {}, 0});
  }
  const int operation = wait == LockWait::kWait ? LOCK_EX : LOCK_EX | LOCK_NB;
  while (::flock(file->get(), operation) != 0) {
    if (errno == EWOULDBLOCK && wait == LockWait::kDontWait) {
      return unexpected(LockError{LockError::Kind::kHeld, {}, 0});
    }
    // An interrupted wait goes round the loop and asks for the lock again.
    if (errno != EINTR) return unexpected(LockError{LockError::Kind::kLock, {}, errno});
  }
  // Moves the descriptor out, and the lock with it; the lock lasts until the caller closes it.
  return std::move(*file);
}

std::error_code make_private_folder_at(int folder, const std::string& name) {
  if (::mkdirat(folder, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::error_code(errno, std::generic_category());
  }
  return {};
}

std::error_code make_private_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  // An error in ec is passed over here, as a missing folder is the usual case; the steps below
  // report what really fails.
  if (std::filesystem::is_directory(folder, ec)) return {};
  const std::filesystem::path parent = folder.parent_path();
  // Ends the recursion: "a" has an empty parent, and "/" is its own parent. For "a/b/c" the calls
  // go down to "a", and the folders are then made from "a" to "a/b/c".
  if (!parent.empty() && parent != folder) {
    if (std::error_code failed = make_private_folders(parent)) return failed;
  }
  if (std::error_code failed = make_private_folder_at(AT_FDCWD, folder.native())) return failed;
  // Needed because make_private_folder_at also accepts a name that exists as something other than
  // a folder.
  if (!std::filesystem::is_directory(folder, ec)) {
    return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

}  // namespace base
