#include "platform/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {
namespace fs = std::filesystem;

namespace {

// Makes `folder` and its missing parents, each with mode 0700.
void makeMissingFolders(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 || errno != ENOENT) return;
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    makeMissingFolders(folder.parent_path());
  }
  ::mkdir(folder.c_str(), 0700);
}

}  // namespace

bool isPrivateFolder(const fs::path& folder, bool create) {
  if (!folder.is_absolute()) return false;
  if (create) makeMissingFolders(folder);
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

std::optional<fs::path> privateRuntimeFolder(const std::optional<fs::path>& fallback) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    if (isPrivateFolder(runtime)) return fs::path(runtime);
  }
  if (fallback && isPrivateFolder(*fallback, true)) return *fallback;
  return std::nullopt;
}

}  // namespace platform
