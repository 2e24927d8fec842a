// Runs a program for a test, to its end or in the background, with its
// standard output and error caught apart, and an environment of the test's
// own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.h"

extern char** environ;

namespace platform::testing {

struct ProgramRun {
  int status = -1;  // the exit status; -1 when it did not start or did not exit
  std::string out;
  std::string err;
};

// This process's environment without the variables whose "NAME=" begins
// with one of `dropped`, followed by `added` ("NAME=value" each).
inline std::vector<std::string> environmentWith(std::vector<std::string> added,
                                                const std::vector<std::string_view>& dropped) {
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v = *e;
    bool keep = true;
    for (std::string_view d : dropped) keep = keep && !v.starts_with(d);
    if (keep) added.emplace_back(v);
  }
  return added;
}

// Why a test that needs `programs` cannot run: the first of them that is
// not installed; empty when all are.
inline std::string missingProgram(const std::vector<std::string>& programs) {
  for (const std::string& program : programs) {
    if (!std::filesystem::exists(program)) return program + " is not installed (scripts/setup.sh installs it)";
  }
  return {};
}

// A program started for a test, standard input empty and its output caught
// in files; it is ended (SIGTERM, then SIGKILL) when the object goes.
class RunningProgram {
 public:
  // Starts argv[0] with `argv` and `env`.
  RunningProgram(std::vector<std::string> argv, std::vector<std::string> env) {
    const auto pointers = [](std::vector<std::string>& strings) {
      std::vector<char*> out;
      for (std::string& s : strings) out.push_back(s.data());
      out.push_back(nullptr);
      return out;
    };
    std::vector<char*> cargv = pointers(argv), cenv = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~RunningProgram() { stop(); }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it has started and not ended yet.
  bool running() {
    if (pid_ == 0 || ended_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    ended_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  std::string out() const { return fileContents(outPath()); }
  std::string err() const { return fileContents(errPath()); }
  // Waits until `done` holds or `seconds` pass; whether it holds.
  bool waitFor(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Waits until its standard error holds `text`; false at once when it ends
  // without.
  bool waitForErr(const std::string& text, double seconds) {
    const auto found = [&] { return err().find(text) != std::string::npos; };
    waitFor([&] { return found() || !running(); }, seconds);
    return found();
  }
  // Waits for it to end; its exit status, -1 when a signal ended it.
  int wait() {
    if (pid_ != 0 && !ended_) {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      ended_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return status_;
  }
  // Ends it: SIGTERM, and SIGKILL when it is still there 5 s later.
  int stop() {
    if (!running()) return status_;
    kill(pid_, SIGTERM);
    if (!waitFor([&] { return !running(); }, 5.0)) kill(pid_, SIGKILL);
    return wait();
  }

 private:
  std::filesystem::path outPath() const { return capture_.path() / "stdout"; }
  std::filesystem::path errPath() const { return capture_.path() / "stderr"; }

  TempDir capture_;
  pid_t pid_ = 0;
  bool ended_ = false;
  int status_ = -1;
};

// Runs argv[0] with `argv` and `env`, standard input empty, and waits for it.
inline ProgramRun runProgram(std::vector<std::string> argv, std::vector<std::string> env) {
  RunningProgram program(std::move(argv), std::move(env));
  ProgramRun run;
  if (program.pid() == 0) return run;
  run.status = program.wait();
  run.out = program.out();
  run.err = program.err();
  return run;
}

// Starts every program of `argvs` with this process's environment, then
// waits for all of them.
inline std::vector<ProgramRun> runProgramsAtOnce(
    const std::vector<std::vector<std::string>>& argvs) {
  std::vector<std::unique_ptr<RunningProgram>> started;
  for (const std::vector<std::string>& argv : argvs) {
    started.push_back(std::make_unique<RunningProgram>(argv, environmentWith({}, {})));
  }
  std::vector<ProgramRun> runs;
  for (const auto& program : started) {
    ProgramRun& run = runs.emplace_back();
    if (program->pid() == 0) continue;
    run.status = program->wait();
    run.out = program->out();
    run.err = program->err();
  }
  return runs;
}

}  // namespace platform::testing
