#include "Extension/speechd/server_pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

namespace quorrel::speechd {
namespace {

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

ServerPipes::ServerPipes(int input, int output) : input_(input), output_(output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
  }
  setNonBlocking(input_);
  setNonBlocking(output_);
}

ServerPipes::~ServerPipes() {
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

void ServerPipes::wake() {
  const char byte = 1;
  while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
  }
}

void ServerPipes::write(std::string bytes) {
  {
    std::lock_guard lock(mu_);
    pending_ += bytes;
  }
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
  using Clock = std::chrono::steady_clock;
  bool reading = true;
  std::optional<Clock::time_point> drainUntil;
  char buffer[1 << 16];
  for (;;) {
    bool writing;
    {
      std::lock_guard lock(mu_);
      if (quitting_ && reading) reading = false;
      writing = !pending_.empty();
    }
    if (!reading && !drainUntil) drainUntil = Clock::now() + std::chrono::milliseconds(kDrainMilliseconds);
    if (!reading && (!writing || Clock::now() >= *drainUntil)) return;

    pollfd fds[3] = {{wakeRead_, POLLIN, 0},
                     {reading ? input_ : -1, POLLIN, 0},
                     {writing ? output_ : -1, POLLOUT, 0}};
    const int timeout = drainUntil ? 50 : -1;
    if (::poll(fds, 3, timeout) < 0 && errno != EINTR) return;

    if (fds[0].revents & POLLIN) {
      while (::read(wakeRead_, buffer, sizeof buffer) > 0) {
      }
    }
    if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
      std::lock_guard lock(mu_);
      const ssize_t n = ::write(output_, pending_.data(), pending_.size());
      if (n > 0) {
        pending_.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        pending_.clear();  // the server is gone
        reading = false;
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(input_, buffer, sizeof buffer);
      if (n > 0) {
        receive(std::string(buffer, static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        reading = false;  // the server closed our input
      }
    }
  }
}

}  // namespace quorrel::speechd
