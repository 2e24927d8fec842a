/*
 * Resolves the XDG folders, the running program's file and the file behind an address, turning a
 * failed lookup into an absent value or a plainer one, not an error. The home folder is found
 * first, because the three base folders fall back to paths under it.
 */
#include "platform/paths.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace platform {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  // An empty value counts as unset too: its first character is the terminator, not '/'.
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> homeFolder() {
  if (auto home = absoluteEnv("HOME")) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report, hence the fixed size. The strings of pw point
  // into buf, so buf must live until the path is built.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with found null, so both are tested.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

std::optional<fs::path> baseFolder(const char* variable, const std::optional<fs::path>& home,
                                   const char* fallback) {
  if (auto dir = absoluteEnv(variable)) return dir;
  if (home) return *home / fallback;
  return std::nullopt;
}

}  // namespace

UserDirs UserDirs::fromEnvironment() {
  UserDirs dirs;
  dirs.home = homeFolder();
  dirs.cache = baseFolder("XDG_CACHE_HOME", dirs.home, ".cache");
  dirs.config = baseFolder("XDG_CONFIG_HOME", dirs.home, ".config");
  dirs.data = baseFolder("XDG_DATA_HOME", dirs.home, ".local/share");
  return dirs;
}

std::optional<fs::path> executablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<fs::path> modulePath(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
    return std::nullopt;
  }
  std::error_code ec;
  fs::path p = fs::canonical(info.dli_fname, ec);
  return ec ? fs::path(info.dli_fname) : p;
}

bool isExecutableFile(const fs::path& path) {
  std::error_code ec;
  // Directories can pass X_OK as well, so the file type is tested first.
  return fs::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
}

}  // namespace platform
