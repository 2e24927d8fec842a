#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/digest.h"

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

// Puts a new file or link at a hidden name beside `name` in `folder` with
// `make`, which returns the errno of its failure or 0, and renames it over
// `name`.
template <class Make>
std::error_code replaceInOneStep(int folder, const std::string& name, Make make) {
  const std::string temp = hiddenSibling(name, std::string(".").append(newUuidString())).string();
  int code = make(temp);
  if (code == 0 && ::renameat(folder, temp.c_str(), folder, name.c_str()) == 0) return {};
  if (code == 0) code = errno;
  ::unlinkat(folder, temp.c_str(), 0);
  return std::error_code(code, std::generic_category());
}

}  // namespace

std::string SaveError::message() const {
  return "could not " + action + " " + path.string() + ": " + reason;
}

SaveError saveErrorFromErrno(const fs::path& path, int code) {
  return {path, std::strerror(code)};
}

SaveResult writeFileAtomically(const fs::path& path, std::string_view bytes) {
  if (const std::error_code failed = replaceFileAt(AT_FDCWD, path.native(), bytes)) {
    return base::unexpected(saveErrorFromErrno(path, failed.value()));
  }
  return {};
}

std::error_code replaceFileAt(int folder, const std::string& name, std::string_view bytes,
                              ReplacedMode mode) {
  // A mode the user gave the file is kept; a new file is the user's alone.
  std::optional<mode_t> kept;
  if (mode == ReplacedMode::kKept) {
    struct stat old {};
    const bool regular = ::fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(old.st_mode);
    kept = regular ? old.st_mode & 0777 : 0600;
  }
  return replaceInOneStep(folder, name, [&](const std::string& temp) {
    base::UniqueFd fd(
        ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const bool written = fd.valid() && (!kept || ::fchmod(fd.get(), *kept) == 0) &&
                         base::write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0 && fd.close();
    return written ? 0 : errno;  // read before `fd` closes
  });
}

std::error_code replaceLinkAt(int folder, const std::string& name, const std::string& target) {
  return replaceInOneStep(folder, name, [&](const std::string& temp) {
    return ::symlinkat(target.c_str(), folder, temp.c_str()) == 0 ? 0 : errno;
  });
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
  auto fd = base::lock_file(lockPath.native(), base::LockWait::kWait);
  if (!fd) return base::unexpected(SaveError{lockPath, fd.error().message()});
  return FileLock(std::move(*fd));
}

}  // namespace platform
