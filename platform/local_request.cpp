/*
 * Runs a line-based request channel over a Unix socket, with a lock file deciding which process
 * serves it. claim() takes the lock, replaces the socket and listens; serve() starts the thread
 * that accepts one peer at a time, reads a line, asks the handler and replies. The destructor
 * wakes that thread through an eventfd and joins it before closing the descriptors it polls.
 * sendLocalRequest() is the other end and uses the same helpers for reading and sending.
 */
#include "platform/local_request.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace platform {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The longest request or answer line.
constexpr size_t kMaxLine = 256;
// How long the server waits for a connected peer's request.
constexpr auto kRequestWait = std::chrono::seconds(1);

std::optional<sockaddr_un> addressOf(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating null needs room too: with the 108 bytes of sun_path on Linux, a path of 107
  // bytes fits and one of 108 does not.
  if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

int millisecondsUntil(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  // A deadline already passed gives 0, so poll returns at once; a negative value would make it
  // wait forever. One poll waits at most 60 seconds.
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
}

// One line from `fd`, without its line break: nothing when none arrives
// whole before `deadline` or it is longer than kMaxLine.
std::optional<std::string> readLine(int fd, SteadyClock::time_point deadline) {
  std::string line;
  while (line.size() <= kMaxLine) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, millisecondsUntil(deadline));
    // The deadline is absolute, so restarting after a signal does not extend the wait.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[kMaxLine + 1];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before finishing its line; the partial text is dropped.
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<size_t>(n));
    // Bytes after the first line break are discarded, so a connection carries one line each way.
    if (const size_t end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      return line;
    }
  }
  return std::nullopt;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would by default
    // end the process. send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The lock comes before any change to the socket, so a process that loses the claim never unlinks
// the socket of the one that serves.
ChannelClaim LocalRequestServer::claim(const fs::path& socketPath,
                                       std::unique_ptr<LocalRequestServer>& server) {
  const std::optional<sockaddr_un> address = addressOf(socketPath);
  if (!address) return ChannelClaim::unavailable;
  // The lock file must be a file of this user's with one name: nothing
  // planted is followed or taken.
  base::Expected<base::UniqueFd, base::LockError> lock =
      base::lock_file(socketPath.string() + ".lock", base::LockWait::kDontWait);
  if (!lock.ok()) {
    return lock.error().kind == base::LockError::Kind::kHeld ? ChannelClaim::heldElsewhere
                                                              : ChannelClaim::unavailable;
  }
  // Holding the lock, the socket is ours to replace: one left behind by a
  // process that ended goes.
  ::unlink(socketPath.c_str());
  base::UniqueFd listen(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  // The mode is narrowed before listen(), so nobody can connect while the socket still has the
  // mode that bind gave it.
  if (!listen.valid() || !wake.valid() ||
      ::bind(listen.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listen.get(), 8) != 0) {
    ::unlink(socketPath.c_str());  // before the lock goes
    return ChannelClaim::unavailable;
  }
  server.reset(
      new LocalRequestServer(socketPath, std::move(*lock), std::move(listen), std::move(wake)));
  return ChannelClaim::claimed;
}

LocalRequestServer::LocalRequestServer(fs::path socketPath, base::UniqueFd lock,
                                       base::UniqueFd listen, base::UniqueFd wake)
    : socketPath_(std::move(socketPath)),
      lockFD_(std::move(lock)),
      listenFD_(std::move(listen)),
      wakeFD_(std::move(wake)) {}

LocalRequestServer::~LocalRequestServer() {
  // A server that was claimed but never told to serve has no thread to end.
  if (thread_.joinable()) {
    const uint64_t one = 1;
    // An eventfd takes an eight-byte count; a nonzero one makes it readable, which ends the poll
    // in run().
    [[maybe_unused]] const ssize_t n = ::write(wakeFD_.get(), &one, sizeof one);
    thread_.join();
  }
  listenFD_.reset();
  wakeFD_.reset();
  ::unlink(socketPath_.c_str());
  lockFD_.reset();  // last: until here no other process may take the channel
}

void LocalRequestServer::serve(Handler handler) {
  thread_ = std::thread([this, handler = std::move(handler)] { run(handler); });
}

void LocalRequestServer::run(const Handler& handler) {
  for (;;) {
    pollfd fds[2] = {{listenFD_.get(), POLLIN, 0}, {wakeFD_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so shutdown wins over connections still waiting.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const base::UniqueFd peer(::accept4(listenFD_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer.valid()) continue;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // The kernel records these ids when the peer connects, so they do not rest on anything the
    // peer sends.
    const bool sameUser =
        ::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
        credentials.uid == ::geteuid();
    bool answered = false;
    if (sameUser) {
      // The time limit keeps a silent peer from holding up the ones queued behind it.
      if (std::optional<std::string> request =
              readLine(peer.get(), SteadyClock::now() + kRequestWait)) {
        answered = handler(*request);
      }
    }
    // Another user, a request that came too late and a handler that returned false all get the
    // same "no".
    sendAll(peer.get(), answered ? "ok\n" : "no\n");
  }
}

bool sendLocalRequest(const fs::path& socketPath, const std::string& request, Duration timeout) {
  const std::optional<sockaddr_un> address = addressOf(socketPath);
  // The server reads only up to the first line break, so a request containing one would arrive cut
  // short.
  if (!address || request.find('\n') != std::string::npos) return false;
  const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                 boundedSeconds(timeout.count()));
  base::UniqueFd fd;
  for (;;) {
    // Each attempt gets a new socket, since POSIX leaves the state of one whose connect failed
    // unspecified.
    fd = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      break;
    }
    const int error = errno;
    fd.reset();
    // The server may be between taking the lock and listening.
    const bool starting = error == ENOENT || error == ECONNREFUSED || error == EAGAIN;
    // The deadline is checked after an attempt, so connecting is tried at least once however short
    // the timeout.
    if (!starting || SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The answer gets whatever time connecting left over. No answer is an empty optional, which
  // never equals "ok".
  return sendAll(fd.get(), request + "\n") && readLine(fd.get(), deadline) == "ok";
}

}  // namespace platform
