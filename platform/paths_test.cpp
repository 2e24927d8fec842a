/*
 * Checks the folder fallbacks under a controlled environment, and the module lookup against the
 * test program itself.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace platform {
namespace {

// Restores a variable at the end of the scope; one that was unset leaves saved_ empty and is unset
// again. Only the pointer to the name is kept, so the name must outlive the guard.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(UserDirs, XdgVariablesWinWhenAbsoluteElseHomeFolders) {
  EnvGuard home("HOME"), cache("XDG_CACHE_HOME"), config("XDG_CONFIG_HOME"), data("XDG_DATA_HOME");
  setenv("HOME", "/home/u", 1);
  setenv("XDG_CACHE_HOME", "/tmp/c", 1);
  setenv("XDG_CONFIG_HOME", "relative/not/used", 1);
  unsetenv("XDG_DATA_HOME");
  const UserDirs dirs = UserDirs::fromEnvironment();
  EXPECT_EQ(dirs.cache, std::filesystem::path("/tmp/c"));
  EXPECT_EQ(dirs.config, std::filesystem::path("/home/u/.config"));
  EXPECT_EQ(dirs.data, std::filesystem::path("/home/u/.local/share"));
}

TEST(ModulePaths, FindTheRunningProgram) {
  const auto exe = executablePath();
  ASSERT_TRUE(exe);
  // Holds while executablePath is linked into the test program, not into a shared library.
  EXPECT_EQ(modulePath(reinterpret_cast<const void*>(&executablePath)), std::filesystem::canonical(*exe));
}

}  // namespace
}  // namespace platform
