// A program run for a test with pipes on its standard input and output:
// what it writes is read on a thread of its own as it comes, so the program
// never waits on a full pipe, however much it writes and whether or not the
// test reads it.
//
//   PipedProgram module({"/path/sd_quorrel", "quorrel.conf"}, env, dir / "stderr");
//   module.send("INIT\n");
//   module.readUntil([](const std::string& out) { return out.find("299 OK") != npos; }, 10);
//
// Its standard error goes to a file. The program is ended (SIGKILL) and
// waited for when the object goes, unless it has ended already.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file.h"

namespace platform::testing {

class PipedProgram {
 public:
  // Starts argv[0] with `argv` and `env`; its standard error is appended to
  // `errorFile`.
  PipedProgram(std::vector<std::string> argv, std::vector<std::string> env,
               const std::filesystem::path& errorFile) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> cargv, cenv;
    for (std::string& a : argv) cargv.push_back(a.data());
    for (std::string& e : env) cenv.push_back(e.data());
    cargv.push_back(nullptr);
    cenv.push_back(nullptr);
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = base::UniqueFd(in[1]);
    output_ = base::UniqueFd(out[0]);
    wake_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (pid_ > 0) reader_ = std::thread([this] { drain(); });
  }
  ~PipedProgram() {
    closeInput();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    // A program it started may still hold the pipe open: the reader stops
    // when woken, not only at the pipe's end.
    const uint64_t one = 1;
    if (wake_.get() >= 0) (void)!::write(wake_.get(), &one, sizeof one);
    if (reader_.joinable()) reader_.join();
  }
  PipedProgram(const PipedProgram&) = delete;
  PipedProgram& operator=(const PipedProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes `bytes` to its standard input; false when the pipe is closed.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(input_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void closeInput() { input_.reset(); }

  // Waits until what it wrote so far satisfies `done`, its output ends or
  // `seconds` pass; whether `done` was satisfied.
  bool readUntil(const std::function<bool(const std::string&)>& done, double seconds = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::unique_lock lock(mu_);
    while (!done(read_)) {
      if (ended_ || changed_.wait_until(lock, until) == std::cv_status::timeout) return done(read_);
    }
    return true;
  }
  // Everything it wrote, once its output has ended (as it stands after
  // `seconds` if it has not). wait() tells that the program ended, not that
  // what it wrote last has been read.
  std::string outputToEnd(double seconds = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, until, [this] { return ended_; });
    return read_;
  }
  // Everything it wrote so far.
  std::string output() const {
    std::lock_guard lock(mu_);
    return read_;
  }
  // Waits for it to end: its exit status, or 128 + the signal.
  int wait() {
    if (!status_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return *status_;
  }
  // Whether it has started and not ended yet.
  bool running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }

 private:
  void drain() {
    char buffer[1 << 16];
    for (;;) {
      pollfd p[2] = {{output_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents != 0) break;
      const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      read_.append(buffer, static_cast<size_t>(n));
      changed_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  base::UniqueFd input_;
  base::UniqueFd output_;
  base::UniqueFd wake_;
  std::optional<int> status_;
  std::thread reader_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string read_;   // guarded by mu_
  bool ended_ = false;  // guarded by mu_: the output has ended
};

// The last `bytes` of the file at `path`, for a failure message: what a
// program said before it failed.
inline std::string tailOfFile(const std::filesystem::path& path, size_t bytes = 4000) {
  auto text = base::read_file(path.string(), size_t{1} << 30);
  if (!text.ok()) return "(" + path.string() + ": " + text.error().message() + ")";
  const std::string& all = *text;
  const std::string tail = all.size() > bytes ? "…" + all.substr(all.size() - bytes) : all;
  return "--- " + path.filename().string() + " ---\n" + tail;
}

}  // namespace platform::testing
