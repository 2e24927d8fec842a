/*
 * Runs file and link replacement against a real temporary folder. The fixture opens that folder as
 * a descriptor, so the calls under test address entries by name relative to it while the checks
 * look at the same entries by full path. Each test also compares the folder's complete list of
 * names, which would expose a leftover temporary as an extra entry.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing::fileContents;

// Uses lstat so that a link would report itself, and masks off the file type bits, so a plain file
// at 0600 compares equal to 0600.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Directory iteration skips only "." and "..", so the dot-named temporaries are seen too.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Written as the phrase cache writes its files: by path, at 0600.
void writeFile(const fs::path& path, const std::string& bytes) {
  // The error code is true on failure, so false here means the write succeeded.
  ASSERT_FALSE(replaceFileAt(AT_FDCWD, path.native(), bytes, ReplacedMode::kPrivate));
}

class ReplaceTest : public ::testing::Test {
 protected:
  ReplaceTest() : folder_(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  fs::path path(const std::string& name) const { return dir_.path() / name; }
  int folder() const { return folder_.get(); }

 private:
  // Declared before `folder_`, whose initializer opens this directory; on the way out the
  // descriptor closes first.
  testing::TempDir dir_;
  base::UniqueFd folder_;
};

TEST_F(ReplaceTest, ReplacesAFileWholeAndKeepsItsModeOrMakesItPrivate) {
  EXPECT_FALSE(replaceFileAt(folder(), "kept", "one"));
  EXPECT_EQ(fileContents(path("kept")), "one");
  // Nothing stood at the name, so there was no mode to keep and 0600 applies.
  EXPECT_EQ(modeOf(path("kept")), 0600u);
  ASSERT_EQ(::chmod(path("kept").c_str(), 0640), 0);
  EXPECT_FALSE(replaceFileAt(folder(), "kept", "two"));
  EXPECT_EQ(fileContents(path("kept")), "two");
  EXPECT_EQ(modeOf(path("kept")), 0640u);

  // A file whose mode is not kept.
  writeFile(path("private"), "one");
  ASSERT_EQ(::chmod(path("private").c_str(), 0644), 0);
  writeFile(path("private"), "two");
  EXPECT_EQ(fileContents(path("private")), "two");
  // Only the group and other bits are tested, as the umask may also take owner bits; a kept 0644
  // would give 044 here.
  EXPECT_EQ(modeOf(path("private")) & 077, 0u);

  // Nothing but the files themselves is left.
  EXPECT_EQ(namesIn(path("")), (std::set<std::string>{"kept", "private"}));
}

TEST_F(ReplaceTest, ReplacesALinkItselfNotWhatItPointsTo) {
  writeFile(path("target"), "theirs");
  ASSERT_EQ(::chmod(path("target").c_str(), 0644), 0);
  fs::create_symlink(path("target"), path("file"));
  EXPECT_FALSE(replaceFileAt(folder(), "file", "ours"));
  EXPECT_FALSE(fs::is_symlink(path("file")));
  EXPECT_EQ(fileContents(path("file")), "ours");
  EXPECT_EQ(modeOf(path("file")), 0600u);  // a link's mode is not kept
  EXPECT_EQ(fileContents(path("target")), "theirs");

  EXPECT_FALSE(replaceLinkAt(folder(), "link", "/one"));
  EXPECT_EQ(fs::read_symlink(path("link")), "/one");
  EXPECT_FALSE(replaceLinkAt(folder(), "link", "/two"));
  EXPECT_EQ(fs::read_symlink(path("link")), "/two");
  EXPECT_FALSE(replaceLinkAt(folder(), "file", "/three"));  // a file gives way to a link too
  EXPECT_EQ(fs::read_symlink(path("file")), "/three");
  EXPECT_EQ(namesIn(path("")), (std::set<std::string>{"file", "link", "target"}));
}

TEST_F(ReplaceTest, AFailureLeavesTheOldFileAndNothingElse) {
  writeFile(path("old"), "old");
  fs::create_directory(path("folder"));
  // A folder in the place: the rename fails once the new file is written.
  EXPECT_EQ(replaceFileAt(folder(), "folder", "new"), std::errc::is_a_directory);
  // The temporary link is made, but the rename over a folder is refused, so the temporary has to
  // be unlinked again.
  EXPECT_EQ(replaceLinkAt(folder(), "folder", "/new"), std::errc::is_a_directory);
  // The temporary belongs inside "missing" as well, so creating it already fails, before any
  // rename.
  EXPECT_EQ(replaceFileAt(folder(), "missing/file", "new"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(fileContents(path("old")), "old");
  EXPECT_EQ(namesIn(path("")), (std::set<std::string>{"folder", "old"}));
  // A rename onto a folder must not put the new entry inside it, as the mv command would.
  EXPECT_TRUE(fs::is_empty(path("folder")));

  const SaveResult saved = writeFileAtomically(path("missing/file"), "new");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(),
            "could not save " + path("missing/file").string() + ": No such file or directory");
}

}  // namespace
}  // namespace platform
