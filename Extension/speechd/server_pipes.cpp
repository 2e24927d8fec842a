/*
 * Moves bytes both ways on the thread that calls run(), which sleeps in poll(). Other threads only
 * change pending_ or quitting_ under mu_, then put a byte in the wake pipe so that the loop looks
 * at both again. Once run() has returned, drain() sends what is still pending.
 */
#include "Extension/speechd/server_pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace quorrel::speechd {
namespace {

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

ServerPipes::ServerPipes(int input, int output) : input_(input), output_(output) {
  int fds[2];
  // Non-blocking at both ends: wake() must not stall its caller, and run() empties the pipe by
  // reading until a read fails.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = base::UniqueFd(fds[0]);
    wakeWrite_ = base::UniqueFd(fds[1]);
  }
  setNonBlocking(input_);
  setNonBlocking(output_);
}

void ServerPipes::wake() {
  const char byte = 1;
  // Only an interrupted write is tried again. When the pipe is full, the bytes already in it will
  // wake the loop.
  while (::write(wakeWrite_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

void ServerPipes::write(std::string bytes) {
  {
    std::lock_guard lock(mu_);
    pending_ += bytes;
  }
  // Comes after the append: a wake byte consumed before the bytes were in pending_ would let run()
  // go back to sleep without them.
  wake();
}

size_t ServerPipes::backlog() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

void ServerPipes::quit() {
  {
    std::lock_guard lock(mu_);
    quitting_ = true;
  }
  wake();
}

void ServerPipes::run(const std::function<void(std::string)>& receive) {
  char buffer[1 << 16];
  for (;;) {
    bool writing;
    {
      std::lock_guard lock(mu_);
      // Leaves pending_ as it is, for drain().
      if (quitting_) return;
      writing = !pending_.empty();
    }
    // poll() skips a negative descriptor. With nothing to write, an output that has room would
    // otherwise be ready at once, and the loop would spin.
    pollfd fds[3] = {
        {wakeRead_.get(), POLLIN, 0}, {input_, POLLIN, 0}, {writing ? output_ : -1, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      while (::read(wakeRead_.get(), buffer, sizeof buffer) > 0) {
      }
    }
    if ((fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) && !writeSome()) return;  // the server is gone
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(input_, buffer, sizeof buffer);
      if (n > 0) {
        // Called without mu_ held, so `receive` may itself call write() or quit(). Output waits
        // until it returns.
        receive(std::string(buffer, static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return;  // the server closed our input
      }
    }
  }
}

bool ServerPipes::writeSome() {
  std::lock_guard lock(mu_);
  const ssize_t n = ::write(output_, pending_.data(), pending_.size());
  // The pipe may take only part; the rest stays at the front for the next turn.
  if (n > 0) pending_.erase(0, static_cast<size_t>(n));
  if (n >= 0 || errno == EAGAIN || errno == EINTR) return true;
  pending_.clear();
  return false;
}

void ServerPipes::drain() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kDrainMilliseconds);
  while (backlog() > 0 && Clock::now() < until) {
    pollfd out{output_, POLLOUT, 0};
    // Waits in steps of 50 ms so that the deadline is looked at again even when the server reads
    // nothing.
    if (::poll(&out, 1, 50) < 0 && errno != EINTR) return;
    if ((out.revents & (POLLOUT | POLLERR | POLLHUP)) && !writeSome()) return;
  }
}

}  // namespace quorrel::speechd
