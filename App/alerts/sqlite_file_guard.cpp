/*
 * Swaps the open call of SQLite's default file-system layer for one that checks what it opened
 * before SQLite gets the descriptor. Outcomes go through Recorder to the calling thread's
 * innermost OpenWatch, or nowhere when the thread has none. A watch sees only opens made after
 * install() and during its own life, and nested watches must end in reverse order on the thread
 * that made them.
 */
#include "App/alerts/sqlite_file_guard.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace quorrel::sqlite_file_guard {

namespace {

using OpenFunction = int (*)(const char* path, int flags, int mode);

// The open of SQLite's file-system layer before install(); set once.
OpenFunction systemOpen = nullptr;
thread_local OpenWatch* currentWatch = nullptr;

}  // namespace

struct Recorder {
  static void refused(const char* path, bool link) {
    // Later refusals leave the first one in place.
    if (currentWatch != nullptr && !currentWatch->refusal_) {
      currentWatch->refusal_ = Refusal{path, link};
    }
  }
  static void opened(const char* path, int fd) {
    if (currentWatch != nullptr) currentWatch->opened_.push_back({path, identityOf(fd)});
  }
};

namespace {

// Character devices SQLite itself opens: its randomness source, and the
// placeholder it puts where a standard stream was closed.
bool isSQLiteDevice(const char* path) {
  return std::strcmp(path, "/dev/urandom") == 0 || std::strcmp(path, "/dev/null") == 0;
}

int guardedOpen(const char* path, int flags, int mode) {
  // O_NONBLOCK lets the open of a FIFO return so that fstat can judge it; O_NOFOLLOW turns a link
  // as the last component into ELOOP.
  const int fd = systemOpen(path, flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, mode);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) Recorder::refused(path, true);
    // Recording allocates and may change errno, which the caller reads after -1.
    errno = error;
    return -1;
  }
  struct stat st {};
  const bool statted = ::fstat(fd, &st) == 0;
  if (!statted || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ||
                    (S_ISCHR(st.st_mode) && isSQLiteDevice(path)))) {
    // A successful fstat sets no error, so a refused type reports ENXIO.
    const int error = statted ? ENXIO : errno;
    ::close(fd);
    if (statted) Recorder::refused(path, false);
    errno = error;
    return -1;
  }
  // From here on the descriptor behaves as SQLite asked.
  if ((flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
  }
  if (S_ISREG(st.st_mode)) Recorder::opened(path, fd);
  return fd;
}

}  // namespace

FileIdentity identityOf(int fd) {
  FileIdentity id;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  long generation = 0;  // the kernel writes 32 bits
  // On failure the generation stays empty, and sameFile() then compares device and inode alone.
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
    id.generation = static_cast<uint32_t>(generation);
  }
  return id;
}

std::optional<FileIdentity> identityAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, std::nullopt};
}

std::string Refusal::what() const {
  const std::string name = std::filesystem::path(path).filename().string();
  return name + (link ? " is a link" : " is not a regular file");
}

void install() {
  static std::once_flag once;
  // A second run would store guardedOpen itself as systemOpen, and each open would recurse without
  // end.
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    // The system-call members exist only from version 3 of the structure, so the version is tested
    // before they are read.
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) return;
    systemOpen = reinterpret_cast<OpenFunction>(vfs->xGetSystemCall(vfs, "open"));
    if (systemOpen == nullptr) return;
    vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&guardedOpen));
  });
}

OpenWatch::OpenWatch() : outer_(currentWatch) { currentWatch = this; }

OpenWatch::~OpenWatch() { currentWatch = outer_; }

std::optional<FileIdentity> OpenWatch::identity(const std::string& path) const {
  // Newest first: a path opened twice yields the later file.
  for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) {
    if (it->path == path) return it->identity;
  }
  return std::nullopt;
}

}  // namespace quorrel::sqlite_file_guard
