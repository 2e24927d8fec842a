#include "platform/testing/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/temp_dir.h"

namespace platform::testing {
namespace {

namespace fs = std::filesystem;

// A Unix stream socket bound to `path`, listening when `listens`.
base::UniqueFd boundSocket(const fs::path& path, bool listens) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.native().copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  if (listens) {
    EXPECT_EQ(::listen(fd.get(), 4), 0) << path;
  }
  return fd;
}

// Only a socket that listens counts: one that is only bound (as a server's
// is for a moment before it listens) has its file there all the same, and
// refuses the client.
TEST(UnixSocket, OnlyASocketThatListensAcceptsAndEveryRefusalSaysWhy) {
  TempDir dir;
  const fs::path listening = dir.path() / "listening.sock", bound = dir.path() / "bound.sock",
                 missing = dir.path() / "missing.sock", plain = dir.path() / "plain";
  const base::UniqueFd listener = boundSocket(listening, true);
  const base::UniqueFd binder = boundSocket(bound, false);
  std::ofstream(plain) << "not a socket\n";
  const fs::path tooLong = dir.path() / std::string(120, 'x');

  const struct {
    const char* name;
    fs::path path;
    std::string error;  // empty when it accepts
  } cases[] = {
      {"a socket that listens", listening, ""},
      {"a socket only bound", bound, bound.string() + ": Connection refused"},
      {"a missing file", missing, missing.string() + ": No such file or directory"},
      {"a plain file", plain, plain.string() + ": Connection refused"},
      {"a path too long for the address", tooLong,
       tooLong.string() + ": too long for a Unix socket address (" + std::to_string(tooLong.native().size()) +
           " bytes, at most 107)"},
  };
  EXPECT_TRUE(fs::is_socket(bound));
  for (const auto& c : cases) {
    const auto fd = connectUnixSocket(c.path);
    EXPECT_EQ(fd.ok() ? std::string() : fd.error(), c.error) << c.name;
    if (fd.ok()) {
      EXPECT_TRUE(fd->valid()) << c.name;
    }
    EXPECT_EQ(acceptsConnections(c.path), c.error.empty()) << c.name;
  }
}

}  // namespace
}  // namespace platform::testing
