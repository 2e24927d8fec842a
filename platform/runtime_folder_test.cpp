/*
 * Checks which folder privateRuntimeFolder picks, using real folders in a temporary directory and
 * changing XDG_RUNTIME_DIR for the whole process. A private runtime folder has to win first, while
 * the fallback does not exist yet. Then each unusable value of the variable must lead to the
 * fallback, and finally unusable fallbacks must give nothing.
 */
#include "platform/runtime_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class RuntimeEnv {
 public:
  RuntimeEnv() {
    // Copied, since a later setenv may invalidate the pointer getenv returned.
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved_ = v;
  }
  ~RuntimeEnv() {
    saved_ ? ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
  }
  void set(const std::optional<std::string>& value) {
    value ? ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  std::optional<std::string> saved_;
};

mode_t modeOf(const fs::path& p) {
  // Zeroed, so a failed lstat gives mode 0, which no check for 0700 accepts.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PrivateRuntimeFolder, TheRuntimeFolderWhenPrivateElseTheUsersOwnFolderMadePrivate) {
  testing::TempDir dir;
  RuntimeEnv env;
  const fs::path runtime = dir.path() / "run";
  const fs::path fallback = dir.path() / "home/.cache/app/run";
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);

  env.set(runtime.string());
  EXPECT_EQ(privateRuntimeFolder(fallback), runtime);
  // Has to come before the loop below, whose first pass makes the fallback.
  EXPECT_FALSE(fs::exists(fallback));

  struct Case {
    const char* what;
    std::optional<std::string> variable;
  };
  const fs::path shared = dir.path() / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  const fs::path link = dir.path() / "link";
  // The target is private, so only its being a link can rule it out.
  fs::create_directory_symlink(runtime, link);
  const fs::path others = dir.path() / "others";
  fs::create_directory(others);
  ::chmod(others.c_str(), 0700);
  // Giving a folder away takes root; for other users the last case repeats the shared folder.
  const bool root = ::geteuid() == 0;
  if (root) {
    EXPECT_EQ(::chown(others.c_str(), 4242, 4242), 0);
  }
  const Case cases[] = {
      {"unset", std::nullopt},
      {"relative", "run"},
      {"missing", (dir.path() / "missing").string()},
      {"open to others", shared.string()},
      {"a link", link.string()},
      {"another user's", root ? others.string() : shared.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.set(c.variable);
    // The first pass makes the fallback and its missing parents; later passes find it there.
    EXPECT_EQ(privateRuntimeFolder(fallback), fallback);
    EXPECT_EQ(modeOf(fallback), 0700u);
    EXPECT_EQ(modeOf(fallback.parent_path()), 0700u);  // made here, so private too
  }

  // A fallback that is not private is not used either.
  env.set(std::nullopt);
  EXPECT_EQ(privateRuntimeFolder(link), std::nullopt);
  EXPECT_EQ(privateRuntimeFolder(shared), std::nullopt);
  EXPECT_EQ(privateRuntimeFolder(fs::path("relative/run")), std::nullopt);
  EXPECT_EQ(privateRuntimeFolder(std::nullopt), std::nullopt);
  if (root) {
    // Its mode is 0700, so the owner alone is the reason for refusal.
    EXPECT_EQ(privateRuntimeFolder(others), std::nullopt);
  }
}

}  // namespace
}  // namespace platform
