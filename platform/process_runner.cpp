#include "platform/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "base/file.h"
#include "base/utf8.h"
#include "base/white_space.h"

extern char** environ;

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string errorText(int error) { return std::strerror(error); }

// The read end of the child's pipe and everything read from it so far.
class OutputPipe {
 public:
  explicit OutputPipe(int fd) : fd_(fd) {}

  // Reads whatever the pipe holds now without blocking.
  void drain() {
    char buf[65536];
    while (open_) {
      const ssize_t n = read(fd_.get(), buf, sizeof buf);
      if (n > 0) {
        bytes_.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        open_ = false;
      } else if (errno != EINTR) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) open_ = false;
        return;
      }
    }
  }

  // Waits at most `d` for output (plainly sleeps once the pipe has closed),
  // then drains it.
  void waitAndDrain(Duration d) {
    if (!open_) {
      std::this_thread::sleep_for(d);
      return;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    const int ms = static_cast<int>(std::ceil(std::max(d.count(), 0.0) * 1000.0));
    if (poll(&p, 1, ms) > 0) drain();
  }

  const std::string& bytes() const { return bytes_; }

 private:
  base::UniqueFd fd_;
  bool open_ = true;
  std::string bytes_;
};

// The child's raw wait status once it has ended.
std::optional<int> reap(pid_t pid, int options) {
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, options);
    if (r == pid) return status;
    if (r == 0) return std::nullopt;  // still running
    if (errno == EINTR) continue;
    return -1;  // not our child any more (SIGCHLD ignored): nothing to report
  }
}

int32_t statusOf(int raw) {
  if (raw == -1) return -1;
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return -1;
}

Duration until(SteadyClock::time_point deadline) {
  return std::chrono::duration_cast<Duration>(deadline - SteadyClock::now());
}

SteadyClock::time_point after(Duration d) {
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d);
}

// Reaps `pid` on a thread of its own, which waits as long as the child
// takes to end. When no thread can be started the child is left unreaped.
void reapLater(pid_t pid) {
  try {
    std::thread([pid] { reap(pid, 0); }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

std::string processOutputText(std::string_view bytes) {
  if (!base::utf8::is_valid(bytes)) return {};
  return std::string(base::unicode::trim(bytes));
}

ProcessResult PosixProcessRunner::run(const std::string& path,
                                      const std::vector<std::string>& args, Duration timeout) {
  return runStoppable(path, args, timeout, {});
}

ProcessResult PosixProcessRunner::runStoppable(const std::string& path,
                                               const std::vector<std::string>& args,
                                               Duration timeout, std::stop_token stop) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, errorText(errno)};
  OutputPipe output(fds[0]);
  base::UniqueFd writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawnError = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  writeEnd.reset();
  if (spawnError != 0) return {-1, errorText(spawnError)};
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);

  // Waits at most a step: runs the main loop meanwhile on its thread, else
  // watches the pipe.
  const bool onMainLoop = mainLoop_ != nullptr && mainLoop_->isCurrent();
  const auto waitAStep = [&](Duration left) {
    const Duration step = std::min(options_.step, left);
    if (onMainLoop) {
      mainLoop_->pump(step);
      output.drain();
    } else {
      output.waitAndDrain(step);
    }
  };
  // The child's wait status once it has ended within `limit` (or as soon
  // as `stop` is requested); nothing while it still runs.
  const auto reapWithin = [&](Duration limit, const std::stop_token& stopWaiting) {
    const auto deadline = after(boundedSeconds(limit.count()));
    std::optional<int> ended;
    while (!(ended = reap(pid, WNOHANG))) {
      const Duration left = until(deadline);
      if (left <= Duration::zero() || stopWaiting.stop_requested()) break;
      waitAStep(left);
    }
    return ended;
  };

  std::optional<int> ended = reapWithin(timeout, stop);
  const bool cutShort = !ended;
  if (cutShort) {
    kill(pid, SIGTERM);
    ended = reapWithin(options_.grace, {});
  }
  if (!ended) {
    kill(pid, SIGKILL);
    ended = reapWithin(options_.killWait, {});
  }
  if (!ended) {
    // Not reaped yet, though killed: whenever it ends, it is reaped there.
    reapLater(pid);
    ended = SIGKILL;  // the wait status of a child that SIGKILL ended
  }
  output.drain();

  int32_t status = statusOf(*ended);
  // A child that answers SIGTERM by exiting cleanly was still cut short.
  if (cutShort && status == 0) status = SIGTERM;
  return {status, processOutputText(output.bytes())};
}

std::string ProcessCall::commandLine() const {
  std::string line = path;
  for (const std::string& a : args) line += " " + a;
  return line;
}

}  // namespace platform
