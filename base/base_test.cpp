/*
 * Unit tests for the trimming, letter case and hex helpers and for the file functions. The string
 * tests mostly run tables of input and wanted output, with c.in streamed so that a failure names
 * its row. The file tests share a fixture that gives each of them a fresh folder and removes it
 * afterwards, and they build real FIFOs, links, folders and locks in it. For functions that return
 * a std::error_code, EXPECT_FALSE means success, because an empty code converts to false.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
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
  // The overlong row holds C0 A0, which a lax decoder would read as U+0020. Only the real spaces
  // around it may go, so the two bytes must come back.
  for (const Case& c : cases) EXPECT_EQ(unicode::trim(c.in), c.want) << c.in;
}

TEST(AsciiSpace, TrimsSpaceTabAndLineEndsOnly) {
  int spaces = 0;
  // The counter is an int because a char could not reach 256 and the loop would not end. A total
  // of 4 over every byte value leaves no room for a further space byte, those from 0x80 up
  // included.
  for (int b = 0; b < 256; ++b) spaces += is_ascii_space(static_cast<char>(b));
  EXPECT_EQ(spaces, 4);
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\r\n\tkey = a b\t \n", "key = a b"},
      {"\fform feed\v", "\fform feed\v"},
      {"\u00A0no-break\u3000", "\u00A0no-break\u3000"},
      {std::string_view("\0 x \0", 5), std::string_view("\0 x \0", 5)},
      {" a", "a"},
      {"a ", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_ascii_space(c.in), c.want) << c.in;
}

TEST(AsciiCase, ChangesOnlyTheLettersOfAsciiAndCompares) {
  struct Case {
    std::string_view in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"AddModule", "addmodule", "ADDMODULE"},
      {"male1 @[`{", "male1 @[`{", "MALE1 @[`{"},  // the bytes around A-Z and a-z stay
      {"\xC3\x84rger \xC3\xA4", "\xC3\x84rger \xC3\xA4", "\xC3\x84RGER \xC3\xA4"},  // UTF-8 stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(ascii_upper(c.in), c.upper) << c.in;
    // Comparing the lower-case column with the upper-case one makes both sides differ from each
    // other wherever the row has a letter.
    EXPECT_TRUE(equals_ignoring_ascii_case(c.lower, c.upper)) << c.in;
  }
  EXPECT_TRUE(equals_ignoring_ascii_case("BeginClient", "beginclient"));
  EXPECT_FALSE(equals_ignoring_ascii_case("BeginClient", "beginclients"));
  // '@' is 0x40 and '`' is 0x60, the same distance of 0x20 as between 'A' and 'a'. A comparison
  // that merely ignored that bit would call them equal.
  EXPECT_FALSE(equals_ignoring_ascii_case("@", "`"));  // one apart from A and a, not letters
  // These are the UTF-8 forms of U+00C4 and U+00E4, one letter in two cases, whose last bytes also
  // differ by 0x20. Case outside ASCII still counts as a difference.
  EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\x84", "\xC3\xA4"));
}

TEST(Hex, TwoLowerCaseDigitsAByte) {
  EXPECT_EQ(hex_string(std::vector<uint8_t>{}), "");
  // 0x0f checks that a leading zero digit is kept, and 0xa0 that the high half comes first.
  EXPECT_EQ(hex_string(std::vector<uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  std::string escaped = "\\x";
  append_hex(escaped, 0x1b);
  EXPECT_EQ(escaped, "\\x1b");
}

// A folder of the test's own, removed with what it holds.
class FileTest : public ::testing::Test {
 protected:
  // EXPECT is used since ASSERT returns from the function, which a constructor does not allow.
  // dir_ already has its value here, as members are initialised before the body runs.
  FileTest() { EXPECT_EQ(::mkdir(dir_.c_str(), 0700), 0); }
  ~FileTest() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  // The process ID keeps test processes that run side by side apart. Tests within one process get
  // the same path, so each depends on the destructor of the one before having removed the folder;
  // otherwise mkdir fails.
  std::string dir_ = ::testing::TempDir() + "base_file_" + std::to_string(getpid());
};

TEST_F(FileTest, ReadsWholeRegularFilesUpToTheCallersLimit) {
  // More than the 65536-byte buffer of read_file_at, so the content has to be put together from
  // several reads.
  const std::string bytes(200000, 'x');
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before it is read.
  std::ofstream(path("f"), std::ios::binary) << bytes;
  EXPECT_EQ(read_file(path("f"), bytes.size()).value(), bytes);
  EXPECT_EQ(read_file(path("f"), SIZE_MAX).value(), bytes);
  std::ofstream(path("empty"));
  EXPECT_EQ(read_file(path("empty"), 0).value(), "");

  // A limit one below the size is the smallest miss: 200000 > 199999 is refused from the size
  // fstat gives.
  const auto larger = read_file(path("f"), bytes.size() - 1);
  ASSERT_FALSE(larger.ok());
  EXPECT_EQ(larger.error().kind, FileError::Kind::kTooLarge);
  EXPECT_EQ(larger.error().message(), "larger than 199999 bytes");
}

TEST_F(FileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // The link is followed here, so the check has to see the device behind it. Reading that device
  // would never come to an end.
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
    // Only the missing path fails in open() itself; the other rows are opened first and refused by
    // what fstat shows.
    EXPECT_EQ(read.error().opened(), c.kind != FileError::Kind::kOpen) << c.path;
    EXPECT_EQ(read.error().message(), c.message) << c.path;
    EXPECT_FALSE(open_regular_file(c.path, O_RDONLY).ok()) << c.path;
  }
  // Created with the mode asked for, and not through a link.
  auto made = open_regular_file(path("new"), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  ASSERT_TRUE(made.ok());
  struct stat st {};
  ASSERT_EQ(::fstat(made->get(), &st), 0);
  // The mask drops the file type bits. A umask that clears only group and other bits leaves 0600
  // unchanged.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(open_regular_file(path("zero"), O_RDONLY | O_NOFOLLOW).ok());
}

TEST_F(FileTest, MakesMissingFoldersPrivateAndLeavesOthersAlone) {
  ASSERT_EQ(::mkdir(path("open").c_str(), 0755), 0);
  // mkdir takes the umask off its mode, so chmod sets exactly 0755 for the comparison below.
  ASSERT_EQ(::chmod(path("open").c_str(), 0755), 0);
  EXPECT_FALSE(make_private_folders(path("open/a/b")));
  struct stat st {};
  for (const char* made : {"open/a", "open/a/b"}) {
    ASSERT_EQ(::stat(path(made).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  ASSERT_EQ(::stat(path("open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Everything exists now, so this call returns at its first directory check.
  EXPECT_FALSE(make_private_folders(path("open/a/b")));

  std::ofstream(path("file"));
  // mkdirat reports EEXIST for the file, which is passed over, and the directory check after it
  // gives the error. For "file/below" the same error comes from the call for the parent, before
  // the child is tried.
  EXPECT_EQ(make_private_folders(path("file")), std::errc::not_a_directory);
  EXPECT_EQ(make_private_folders(path("file/below")), std::errc::not_a_directory);
}

TEST_F(FileTest, MakesOneFolderInAnOpenFolder) {
  const UniqueFd folder(::open(path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  EXPECT_FALSE(make_private_folder_at(folder.get(), "made"));
  struct stat st {};
  ASSERT_EQ(::lstat(path("made").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // What is there already is left as it is.
  ASSERT_EQ(::chmod(path("made").c_str(), 0755), 0);
  EXPECT_FALSE(make_private_folder_at(folder.get(), "made"));
  ASSERT_EQ(::lstat(path("made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::ofstream(path("file"));
  // A plain file under the name also counts as already there, unlike in make_private_folders,
  // which checks for a directory afterwards.
  EXPECT_FALSE(make_private_folder_at(folder.get(), "file"));

  // Parents are not made by this function, so mkdirat itself fails.
  EXPECT_EQ(make_private_folder_at(folder.get(), "missing/below"), std::errc::no_such_file_or_directory);
}

TEST_F(FileTest, LocksOnlyARegularFileOfThisUsersWithOneName) {
  // This lock must stay held to the end of the test, as the kHeld row of the table depends on it.
  auto lock = lock_file(path("lock"), LockWait::kDontWait);
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  struct stat st {};
  ASSERT_EQ(::fstat(lock->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::ofstream(path("file"));
  ASSERT_EQ(::symlink(path("file").c_str(), path("link").c_str()), 0);
  // A hard link raises the link count of the file to 2, whichever of its names is opened. The
  // symbolic link above does not change the count and is stopped by O_NOFOLLOW.
  ASSERT_EQ(::link(path("file").c_str(), path("second name").c_str()), 0);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  struct Case {
    std::string name;
    LockError::Kind kind;
    std::string message;
  } cases[] = {
      {"lock", LockError::Kind::kHeld, std::strerror(EWOULDBLOCK)},  // held above
      {"fifo", LockError::Kind::kOpen, "not a regular file"},       // without waiting
      {"link", LockError::Kind::kOpen, std::strerror(ELOOP)},
      {"second name", LockError::Kind::kNotOwnFile, "not a file of this user's with one name"},
      {"dir", LockError::Kind::kOpen, std::strerror(EISDIR)},
      {"missing/lock", LockError::Kind::kOpen, std::strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    const auto refused = lock_file(path(c.name), LockWait::kDontWait);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().kind, c.kind) << c.name;
    EXPECT_EQ(refused.error().message(), c.message) << c.name;
  }
}

TEST_F(FileTest, ALockFileThatWaitsTakesTheLockWhenItsHolderLetsGo) {
  // flock locks of two descriptors conflict as those of two processes do.
  const UniqueFd folder(::open(path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto held = lock_file_at(folder.get(), "lock", LockWait::kWait);
  ASSERT_TRUE(held.ok());
  // Atomic because the waiter writes it while this thread reads it.
  std::atomic<bool> locked = false;
  std::thread waiter([&] {
    auto lock = lock_file_at(folder.get(), "lock", LockWait::kWait);
    EXPECT_TRUE(lock.ok());
    locked = true;
  });
  // Gives the waiter time to reach flock. A slow start cannot fail the check below, since the flag
  // stays false until the lock is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(locked);
  // Closing the only descriptor of this open file releases its lock. It must come before join, or
  // the two threads would wait for each other for good.
  held->reset();
  waiter.join();
  EXPECT_TRUE(locked);
}

TEST_F(FileTest, WritesEveryByte) {
  auto file = open_regular_file(path("w"), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(file.ok());
  const std::string bytes(300000, 'y');
  EXPECT_TRUE(write_all(file->get(), bytes));
  // Closed before reading back, so that a failure reported only by close() is seen too.
  EXPECT_TRUE(file->close());
  EXPECT_EQ(read_file(path("w"), SIZE_MAX).value(), bytes);
}

}  // namespace
}  // namespace base
