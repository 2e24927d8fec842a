#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/file.h"
#include "base/white_space.h"

namespace base {
namespace {

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000\u00A0hello world\u2029\u0085", "hello world"},
      {"\u200Bzero width\u200B", "\u200Bzero width\u200B"},  // not White_Space
      {" \xC0\xA0 ", "\xC0\xA0"},  // an overlong space is no space
      {"a", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(unicode::trim(c.in), c.want) << c.in;
}

// A folder of the test's own, removed with what it holds.
class FileTest : public ::testing::Test {
 protected:
  FileTest() { EXPECT_EQ(::mkdir(dir_.c_str(), 0700), 0); }
  ~FileTest() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_ = ::testing::TempDir() + "base_file_" + std::to_string(getpid());
};

TEST_F(FileTest, ReadsWholeRegularFilesUpToTheCallersLimit) {
  const std::string bytes(200000, 'x');
  std::ofstream(path("f"), std::ios::binary) << bytes;
  EXPECT_EQ(read_file(path("f"), bytes.size()).value(), bytes);
  EXPECT_EQ(read_file(path("f"), SIZE_MAX).value(), bytes);
  std::ofstream(path("empty"));
  EXPECT_EQ(read_file(path("empty"), 0).value(), "");

  const auto larger = read_file(path("f"), bytes.size() - 1);
  ASSERT_FALSE(larger.ok());
  EXPECT_EQ(larger.error().kind, FileError::Kind::kTooLarge);
  EXPECT_EQ(larger.error().message(), "larger than 199999 bytes");
}

TEST_F(FileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", path("zero").c_str()), 0);
  ASSERT_EQ(::symlink(path("fifo").c_str(), path("to-fifo").c_str()), 0);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  struct Case {
    std::string path;
    FileError::Kind kind;
    int code;
    std::string message;
  } cases[] = {
      {path("missing"), FileError::Kind::kOpen, ENOENT, "No such file or directory"},
      {path("dir"), FileError::Kind::kRead, EISDIR, "Is a directory"},
      {path("fifo"), FileError::Kind::kNotRegularFile, 0, "not a regular file"},
      {path("to-fifo"), FileError::Kind::kNotRegularFile, 0, "not a regular file"},
      {path("zero"), FileError::Kind::kNotRegularFile, 0, "not a regular file"},
  };
  for (const Case& c : cases) {
    const auto read = read_file(c.path, 1 << 20);
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_EQ(read.error().kind, c.kind) << c.path;
    EXPECT_EQ(read.error().code, c.code) << c.path;
    EXPECT_EQ(read.error().opened(), c.kind != FileError::Kind::kOpen) << c.path;
    EXPECT_EQ(read.error().message(), c.message) << c.path;
    EXPECT_FALSE(open_regular_file(c.path, O_RDONLY).ok()) << c.path;
  }
  // Created with the mode asked for, and not through a link.
  auto made = open_regular_file(path("new"), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  ASSERT_TRUE(made.ok());
  struct stat st {};
  ASSERT_EQ(::fstat(made->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(open_regular_file(path("zero"), O_RDONLY | O_NOFOLLOW).ok());
}

TEST_F(FileTest, MakesMissingFoldersPrivateAndLeavesOthersAlone) {
  ASSERT_EQ(::mkdir(path("open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path("open").c_str(), 0755), 0);
  EXPECT_FALSE(make_private_folders(path("open/a/b")));
  struct stat st {};
  for (const char* made : {"open/a", "open/a/b"}) {
    ASSERT_EQ(::stat(path(made).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  ASSERT_EQ(::stat(path("open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(make_private_folders(path("open/a/b")));

  std::ofstream(path("file"));
  EXPECT_EQ(make_private_folders(path("file")), std::errc::not_a_directory);
  EXPECT_EQ(make_private_folders(path("file/below")), std::errc::not_a_directory);
}

TEST_F(FileTest, WritesEveryByte) {
  auto file = open_regular_file(path("w"), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(file.ok());
  const std::string bytes(300000, 'y');
  EXPECT_TRUE(write_all(file->get(), bytes));
  EXPECT_TRUE(file->close());
  EXPECT_EQ(read_file(path("w"), SIZE_MAX).value(), bytes);
}

}  // namespace
}  // namespace base
