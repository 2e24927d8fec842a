// Files: reading a whole file, opening one for reading, writing to a
// descriptor, taking a lock file and creating private folders.
//
//   auto text = base::read_file("config.json", 16 << 20);
//   if (!text.ok()) return fail(text.error().message());
//
// Nothing here waits on what stands at a path: a FIFO, a device or a socket
// is opened without blocking and refused as "not a regular file", and every
// read is bounded by a limit the caller gives. Only lock_file waits, and
// only for a lock another process holds, when asked to.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/expected.h"

namespace base {

// Why a file could not be opened or read.
struct FileError {
  enum class Kind {
    kOpen,            // open() failed with `code`
    kRead,            // opened, then failed with `code` (EISDIR for a directory)
    kNotRegularFile,  // a FIFO, a device or a socket
    kTooLarge,        // holds more than `limit` bytes
  };
  Kind kind = Kind::kOpen;
  int code = 0;      // the errno value of kOpen and kRead
  size_t limit = 0;  // the limit of kTooLarge

  bool opened() const { return kind != Kind::kOpen; }
  // The system's text for `code`, "not a regular file", or
  // "larger than N bytes".
  std::string message() const;
};

// Why a lock file could not be locked.
struct LockError {
  enum class Kind {
    kOpen,        // not opened as a regular file: `file` says why
    kNotOwnFile,  // another user's file, or one with more than one name
    kHeld,        // another process holds the lock (LockWait::kDontWait)
    kLock,        // flock() failed with `code`
  };
  Kind kind = Kind::kOpen;
  FileError file;  // of kOpen
  int code = 0;    // the errno value of kLock

  // file.message(), "not a file of this user's with one name", or the
  // system's text for EWOULDBLOCK or `code`.
  std::string message() const;
};

// An open file descriptor, closed when the object goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();
  // Closes now; false when close() reported a failure (a write not stored).
  bool close();

 private:
  int fd_ = -1;
};

// Opens `path` with `flags` (O_RDONLY, or for instance O_RDWR | O_CREAT |
// O_NOFOLLOW with `mode`) together with O_NONBLOCK, O_NOCTTY and O_CLOEXEC,
// so that a FIFO or a device at the path never blocks the open, and keeps
// the descriptor only when it is a regular file. A directory is kRead with
// EISDIR. The descriptor stays non-blocking, which regular files ignore.
Expected<UniqueFd, FileError> open_regular_file(const std::string& path, int flags,
                                                mode_t mode = 0600);
// The same for `name` in the open folder `folder` (a relative name is
// looked up there, as openat does).
Expected<UniqueFd, FileError> open_regular_file_at(int folder, const std::string& name, int flags,
                                                   mode_t mode = 0600);

// The bytes of the regular file at `path`, opened as open_regular_file
// does. A file of more than `max_bytes` bytes is kTooLarge, found from its
// size before anything is read and again while reading (a file that grows
// is never read past the limit). Running out of memory is kRead with ENOMEM.
Expected<std::string, FileError> read_file(const std::string& path, size_t max_bytes);
// The same for `name` in the open folder `folder`, opened with O_RDONLY and
// `flags` (O_NOFOLLOW, for a file in a folder others may change).
Expected<std::string, FileError> read_file_at(int folder, const std::string& name,
                                              size_t max_bytes, int flags = 0);

// Writes all of `bytes` to `fd`, going on after short writes and
// interruptions; false (errno set) when a write fails.
bool write_all(int fd, std::string_view bytes);

// Whether lock_file waits while another process holds the lock.
enum class LockWait { kWait, kDontWait };

// Takes the exclusive advisory lock (flock) on the lock file at `path`,
// created with mode 0600 where it is missing. The file is opened as
// open_regular_file opens, never through a link, and kept only when it is a
// regular file of this user's with one name (kNotOwnFile otherwise): nothing
// planted is followed or locked. With kWait the call waits while another
// process holds the lock; with kDontWait that is kHeld. The lock lasts as
// long as the descriptor and goes with the process that holds it, so none
// is ever stale.
Expected<UniqueFd, LockError> lock_file(const std::string& path, LockWait wait);
// The same for `name` in the open folder `folder`.
Expected<UniqueFd, LockError> lock_file_at(int folder, const std::string& name, LockWait wait);

// Makes the folder `name` in the open folder `folder` (AT_FDCWD: the
// working folder) with mode 0700, less the umask. Whatever is there already
// is no failure and is left as it is: open it to see what it is. The error
// of mkdir; empty on success.
std::error_code make_private_folder_at(int folder, const std::string& name);

// Creates `folder` and its missing parents as make_private_folder_at does;
// folders that exist are left as they are. The error of the first folder
// that could not be made, or a folder's path that exists as something else
// (ENOTDIR); empty on success.
std::error_code make_private_folders(const std::filesystem::path& folder);

}  // namespace base
