// Runs a program to its end for a test, with its standard output and error
// caught apart, and an environment of the test's own.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/temp_dir.h"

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

// A program started with its standard output and error caught in files.
struct StartedProgram {
  pid_t pid = -1;  // -1 when it did not start
  std::unique_ptr<TempDir> capture = std::make_unique<TempDir>();
  std::filesystem::path out() const { return capture->path() / "stdout"; }
  std::filesystem::path err() const { return capture->path() / "stderr"; }
};

// Starts argv[0] with `argv` and `env`, standard input empty.
inline StartedProgram startProgram(std::vector<std::string> argv, std::vector<std::string> env) {
  const auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> cargv = pointers(argv), cenv = pointers(env);
  StartedProgram started;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, started.out().c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, started.err().c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  if (posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) == 0) {
    started.pid = pid;
  }
  posix_spawn_file_actions_destroy(&actions);
  return started;
}

// Waits for a started program to end.
inline ProgramRun finishProgram(const StartedProgram& started) {
  ProgramRun run;
  if (started.pid < 0) return run;
  int status = 0;
  while (waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = fileContents(started.out());
  run.err = fileContents(started.err());
  return run;
}

// Runs argv[0] with `argv` and `env`, standard input empty, and waits for it.
inline ProgramRun runProgram(std::vector<std::string> argv, std::vector<std::string> env) {
  return finishProgram(startProgram(std::move(argv), std::move(env)));
}

// Starts every program of `argvs` with this process's environment, then
// waits for all of them.
inline std::vector<ProgramRun> runProgramsAtOnce(
    const std::vector<std::vector<std::string>>& argvs) {
  std::vector<StartedProgram> started;
  for (const std::vector<std::string>& argv : argvs) {
    started.push_back(startProgram(argv, environmentWith({}, {})));
  }
  std::vector<ProgramRun> runs;
  for (const StartedProgram& s : started) runs.push_back(finishProgram(s));
  return runs;
}

}  // namespace platform::testing
