// Where things live on the user's machine: the XDG base folders, and the
// files of the running program and its libraries.
#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// The user's base folders, from the environment: $XDG_CACHE_HOME,
// $XDG_CONFIG_HOME and $XDG_DATA_HOME when set to absolute paths, else
// ~/.cache, ~/.config and ~/.local/share. A folder is absent when neither
// the variable nor a home folder ($HOME, else the password database) gives
// one.
struct UserDirs {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> cache;
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> data;

  static UserDirs fromEnvironment();
};

// The running program's own file (/proc/self/exe), or nothing.
std::optional<std::filesystem::path> executablePath();

// The shared object (or program) that contains `address`, or nothing.
std::optional<std::filesystem::path> modulePath(const void* address);

// Whether `path` names a regular file (after links) that this process may
// execute.
bool isExecutableFile(const std::filesystem::path& path);

}  // namespace platform
