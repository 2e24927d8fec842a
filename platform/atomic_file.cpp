#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {
namespace fs = std::filesystem;

namespace {

// "." + the file's name + `suffix`, beside it. (Built with append: operator+
// on a literal trips a false -Wrestrict warning in GCC 12.)
fs::path hiddenSibling(const fs::path& path, std::string_view suffix) {
  std::string name(".");
  name.append(path.filename().string()).append(suffix);
  return path.parent_path() / name;
}

}  // namespace

std::string SaveError::message() const {
  return "could not " + action + " " + path.string() + ": " + reason;
}

SaveError saveErrorFromErrno(const fs::path& path, int code) {
  return {path, std::strerror(code)};
}

SaveResult writeFileAtomically(const fs::path& path, std::string_view bytes) {
  // A mode the user gave the file is kept; a new file is the user's alone.
  struct stat old {};
  const mode_t mode =
      ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) ? old.st_mode & 0777 : 0600;

  std::string temp = hiddenSibling(path, ".XXXXXX").string();
  base::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return base::unexpected(saveErrorFromErrno(path, errno));
  const bool written = base::write_all(fd.get(), bytes) && ::fchmod(fd.get(), mode) == 0 &&
                       ::fsync(fd.get()) == 0 && fd.close();
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return base::unexpected(saveErrorFromErrno(path, code));
  }
  return {};
}

SaveResult removeFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    SaveError error = saveErrorFromErrno(path, errno);
    error.action = "remove";
    return base::unexpected(std::move(error));
  }
  return {};
}

base::Expected<FileLock, SaveError> FileLock::acquire(const fs::path& path) {
  const fs::path lockPath = hiddenSibling(path, ".lock");
  auto fd = base::open_regular_file(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return base::unexpected(SaveError{lockPath, fd.error().message()});
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::unexpected(saveErrorFromErrno(lockPath, errno));
  }
  return FileLock(std::move(*fd));
}

}  // namespace platform
