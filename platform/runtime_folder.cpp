/*
 * Decides whether a folder belongs to this user alone and picks such a folder for runtime files.
 * The checks sit in privateFolderProblem(), which returns the first reason against a folder or
 * nothing; the other two functions build on that answer.
 */
#include "platform/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/file.h"

namespace platform {
namespace fs = std::filesystem;

bool isPrivateFolder(const fs::path& folder, bool create) {
  // Refused here as well, so that a relative path never leads to folders being made.
  if (!folder.is_absolute()) return false;
  if (create) (void)base::make_private_folders(folder);  // what it could not make shows below
  return !privateFolderProblem(folder);
}

std::optional<std::string> privateFolderProblem(const fs::path& folder) {
  if (!folder.is_absolute()) return "is not an absolute path";
  struct stat st {};
  // lstat() looks at the entry itself, so a link is reported as a link even when its target would
  // pass.
  if (::lstat(folder.c_str(), &st) != 0) {
    const auto missing = [] { return errno == ENOENT || errno == ENOTDIR; };
    if (!missing()) return std::string(std::strerror(errno));
    // The nearest one above that is there: can the missing folders be made?
    fs::path above = folder.parent_path();
    // Ends at the root, which is its own parent. With only /a there, /a/b/c goes up to /a/b and
    // then to /a.
    while (above != above.parent_path() && ::lstat(above.c_str(), &st) != 0 && missing()) {
      above = above.parent_path();
    }
    // stat() follows links here, so a link to a folder will do as the place above.
    if (::stat(above.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return "cannot be made: " + above.string() + " is not a folder";
    }
    // Making an entry in a folder takes both write and search permission.
    if (::access(above.c_str(), W_OK | X_OK) != 0) {
      return "cannot be made: " + std::string(std::strerror(errno));
    }
    return "does not exist";
  }
  if (S_ISLNK(st.st_mode)) return "is a link";
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (st.st_uid != ::geteuid()) return "belongs to another user";
  // Any group or other bit is enough: 0750 & 077 leaves 050, reported as mode 0750.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "is open to other users (mode " + std::string(mode) + ")";
  }
  return std::nullopt;
}

std::optional<fs::path> privateRuntimeFolder(const std::optional<fs::path>& fallback) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    // Checked but not created; only the fallback is made when absent.
    if (isPrivateFolder(runtime)) return fs::path(runtime);
  }
  if (fallback && isPrivateFolder(*fallback, true)) return *fallback;
  return std::nullopt;
}

}  // namespace platform
