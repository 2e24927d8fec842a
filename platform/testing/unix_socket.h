// A connection to a server's Unix socket, for tests: a server is up once it
// accepts one. The socket's file appears when the server binds, a moment
// before it listens; a client that comes in between is refused, so a wait
// for the file alone lets a test in too early.
//
//   ASSERT_TRUE(waitFor([&] { return acceptsConnections(socket) || !server.running(); }, 30));
//   auto fd = connectUnixSocket(socket);
//   ASSERT_TRUE(fd.ok()) << fd.error();  // "/run/x.sock: Connection refused"
#pragma once

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "base/expected.h"
#include "base/file.h"

namespace platform::testing {

// A stream socket connected to the Unix socket at `path`, or why there is
// none: "PATH: reason".
inline base::Expected<base::UniqueFd, std::string> connectUnixSocket(const std::filesystem::path& path) {
  const auto failed = [&](const std::string& why) { return base::unexpected(path.string() + ": " + why); };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& name = path.native();
  if (name.empty()) return failed("an empty path names no socket");
  if (name.size() >= sizeof address.sun_path) {
    return failed("too long for a Unix socket address (" + std::to_string(name.size()) + " bytes, at most " +
                  std::to_string(sizeof address.sun_path - 1) + ")");
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failed(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return failed(std::strerror(errno));
  }
  return fd;
}

// Whether a server listens on the Unix socket at `path`: a connection is
// accepted (and closed at once).
inline bool acceptsConnections(const std::filesystem::path& path) { return connectUnixSocket(path).ok(); }

}  // namespace platform::testing
