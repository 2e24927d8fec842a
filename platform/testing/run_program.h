// Runs a program for a test, to its end or in the background, with its
// standard output and error caught apart, and an environment of the test's
// own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/testing/wait_for.h"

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

// The last `count` lines of `text` (all of it when it has fewer).
inline std::string lastLines(const std::string& text, size_t count) {
  // The line break that ends the line before the ones kept.
  size_t before = text.empty() || text.back() != '\n' ? text.size() : text.size() - 1;
  for (size_t n = 0; n < count; ++n) {
    before = before == 0 ? std::string::npos : text.rfind('\n', before - 1);
    if (before == std::string::npos) return text;
  }
  return text.substr(before + 1);
}

// Starts `argv` (argv[0] a path) with `env`, standard input from `input`
// and standard output and error into the files `output` and `error` (made
// 0600, emptied); its process id, or 0 when it cannot start.
inline pid_t spawnWithFiles(std::vector<std::string> argv, std::vector<std::string> env,
                            const std::filesystem::path& input, const std::filesystem::path& output,
                            const std::filesystem::path& error) {
  const auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> cargv = pointers(argv), cenv = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, error.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  if (posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A program started for a test, standard input empty and its output caught
// in files; it is ended (SIGTERM, then SIGKILL) when the object goes.
//
// When a test waits for it in vain, state() tells what it was doing: how it
// ended, or, while it runs, its threads and their stacks (gdb attaches for
// a moment), and the last lines of its standard error.
class RunningProgram {
 public:
  // Starts argv[0] with `argv` and `env`.
  RunningProgram(std::vector<std::string> argv, std::vector<std::string> env)
      : pid_(spawnWithFiles(std::move(argv), std::move(env), "/dev/null", outPath(), errPath())) {}
  ~RunningProgram() { stop(); }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it has started and not ended yet.
  bool running() {
    if (pid_ == 0 || ended_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    ended(status);
    return false;
  }
  std::string out() const { return fileContents(outPath()); }
  std::string err() const { return fileContents(errPath()); }
  // How many bytes it has written to its standard output so far, without
  // reading them.
  size_t outBytes() const {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(outPath(), ec);
    return ec ? 0 : static_cast<size_t>(size);
  }
  // Waits up to `seconds` for it to end; whether it has.
  bool waitForEnd(double seconds) {
    return platform::testing::waitFor([&] { return !running(); }, seconds);
  }
  // Waits until its standard error holds `text`; false at once when it ends
  // without.
  bool waitForErr(const std::string& text, double seconds) {
    const auto found = [&] { return err().find(text) != std::string::npos; };
    platform::testing::waitFor([&] { return found() || !running(); }, seconds);
    return found();
  }
  // Waits for it to end; its exit status, -1 when a signal ended it.
  int wait() {
    if (pid_ != 0 && !ended_) {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      ended(status);
    }
    return status_;
  }
  // Ends it: SIGTERM, and SIGKILL when it is still there 5 s later.
  int stop() {
    if (!running()) return status_;
    kill(pid_, SIGTERM);
    if (!waitForEnd(5.0)) kill(pid_, SIGKILL);
    return wait();
  }

  // What it is doing now, for a test's failure message: whether it runs
  // (with its threads, and their stacks when gdb can attach) or how it
  // ended, then the last `lines` lines of its standard error.
  std::string state(size_t lines = 40) {
    std::string out;
    if (pid_ == 0) {
      out = "it did not start\n";
    } else if (running()) {
      out = "it runs as pid " + std::to_string(pid_) + "; its threads:\n" + threads() +
            threadStacks();
    } else {
      out = "it has ended: " + ending_ + "\n";
    }
    return out + "the last lines of its standard error:\n" + lastLines(err(), lines);
  }

  // Each thread of the running program: id, name, scheduler state (R
  // running, S sleeping, D in an uninterruptible wait...) and the kernel
  // function it waits in.
  std::string threads() const {
    std::string out;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      const auto first = [&](const char* name) {
        std::string line;
        std::ifstream file(task.path() / name);
        std::getline(file, line);
        return line;
      };
      // The state follows the name in parentheses, which may hold anything.
      const std::string stat = first("stat");
      const size_t close = stat.rfind(')');
      const std::string state = close != std::string::npos && close + 2 < stat.size()
                                    ? stat.substr(close + 2, 1)
                                    : "?";
      out += "  " + task.path().filename().string() + " " + first("comm") + " " + state + " " +
             first("wchan") + "\n";
    }
    return ec ? "  (cannot list them: " + ec.message() + ")\n" : out;
  }

  // The stacks of every thread of the running program, as gdb prints them
  // (it attaches, prints and detaches), or why there are none. gdb may take
  // `seconds` at most.
  std::string threadStacks(double seconds = 60) const {
    const char* gdb = "/usr/bin/gdb";
    if (!std::filesystem::exists(gdb)) return "no stacks: gdb is not installed\n";
    RunningProgram trace({gdb, "-batch", "-nx", "-p", std::to_string(pid_), "-ex",
                          "thread apply all bt"},
                         environmentWith({}, {}));
    if (!trace.waitForEnd(seconds)) {
      trace.stop();
      return "no stacks: gdb did not finish in " + std::to_string(seconds) + " s\n";
    }
    const std::string stacks = trace.out();
    if (stacks.find("\nThread ") != std::string::npos || stacks.starts_with("Thread ")) {
      return stacks;
    }
    std::string why = "no stacks: gdb could not attach:\n" + lastLines(trace.err(), 10);
    std::ifstream scope("/proc/sys/kernel/yama/ptrace_scope");
    std::string level;
    if (std::getline(scope, level) && level != "0") {
      why += "(kernel.yama.ptrace_scope is " + level +
             ": only a program's ancestors may attach to it; 0 lets gdb in)\n";
    }
    return why;
  }

 private:
  void ended(int status) {
    ended_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (WIFEXITED(status)) {
      ending_ = "exit status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      ending_ = "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
                ")";
    } else {
      ending_ = "wait status " + std::to_string(status);
    }
  }

  std::filesystem::path outPath() const { return capture_.path() / "stdout"; }
  std::filesystem::path errPath() const { return capture_.path() / "stderr"; }

  TempDir capture_;
  pid_t pid_ = 0;
  bool ended_ = false;
  int status_ = -1;
  std::string ending_;  // how it ended, once it has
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
