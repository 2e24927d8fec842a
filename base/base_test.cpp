#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

TEST(File, ReadsWholeFilesAndPrefixes) {
  const std::string dir = ::testing::TempDir() + "base_file_" + std::to_string(getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string path = dir + "/f";
  const std::string bytes(200000, 'x');
  std::ofstream(path, std::ios::binary) << bytes;

  EXPECT_EQ(read_file(path).value(), bytes);
  EXPECT_EQ(read_file(path, 3).value(), "xxx");
  struct Case {
    std::string path;
    bool opened;
    int code;
  } failures[] = {{dir + "/missing", false, ENOENT}, {dir, true, EISDIR}};
  for (const Case& c : failures) {
    auto r = read_file(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().opened, c.opened) << c.path;
    EXPECT_EQ(r.error().code, c.code) << c.path;
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace base
