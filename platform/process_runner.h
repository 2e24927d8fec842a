// Child processes: a program started from an argument vector (never through
// a shell), with one pipe for its standard output and standard error, and a
// time-out after which it is ended.
//
//   platform::PosixProcessRunner runner(&mainLoop);
//   auto r = runner.run("/usr/bin/pluginkit", {"-m", "-v"}, platform::seconds(10));
//   if (r.status == 0) use(r.output);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/task_queue.h"
#include "platform/time.h"

namespace platform {

struct ProcessResult {
  // The child's exit status, the number of the signal that ended it, or -1
  // when it could not be started.
  int32_t status = -1;
  // What the child wrote to standard output and standard error, as UTF-8
  // trimmed of white space and line breaks at both ends (empty when it is
  // not valid UTF-8); the launch error's text when the child did not start.
  std::string output;

  bool operator==(const ProcessResult&) const = default;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `path` with `args` and waits for it to end, at most `timeout`
  // before ending it. The child inherits the environment and standard input.
  virtual ProcessResult run(const std::string& path, const std::vector<std::string>& args,
                            Duration timeout) = 0;
  // Like run(), and ends the child as at the time-out as soon as `stop` is
  // requested. A runner that cannot end a child early runs it to its end.
  virtual ProcessResult runStoppable(const std::string& path, const std::vector<std::string>& args,
                                     Duration timeout, std::stop_token /*stop*/) {
    return run(path, args, timeout);
  }
};

// The text of a child's output: `bytes` when they are valid UTF-8, trimmed
// of white space and line breaks at both ends; empty otherwise.
std::string processOutputText(std::string_view bytes);

// The real runner over posix_spawn. While a child runs, the pipe is drained
// so that a talkative child never blocks on a full pipe. On the main thread
// (when `mainLoop` is current) every wait runs the main loop in steps of
// `step` (which delivers no user input); elsewhere it waits on the pipe for
// at most a step at a time. At the time-out, or within a step of a stop
// request, the child gets SIGTERM, and SIGKILL when it is still there `grace`
// later; a child ended this way never reports status 0. A killed child that
// has not been reaped `killWait` later (a stopped or traced one can take
// long) is left to a thread of its own that reaps it whenever it ends, and
// the call reports SIGKILL: no child holds the caller past the time-out,
// `grace` and `killWait`.
class PosixProcessRunner final : public ProcessRunner {
 public:
  struct Options {
    Duration step = seconds(0.05);
    Duration grace = seconds(2.0);
    Duration killWait = seconds(0.5);
  };

  explicit PosixProcessRunner(MainLoop* mainLoop = nullptr) : PosixProcessRunner(mainLoop, {}) {}
  PosixProcessRunner(MainLoop* mainLoop, Options options)
      : mainLoop_(mainLoop), options_(options) {}

  ProcessResult run(const std::string& path, const std::vector<std::string>& args,
                    Duration timeout) override;
  ProcessResult runStoppable(const std::string& path, const std::vector<std::string>& args,
                             Duration timeout, std::stop_token stop) override;

 private:
  MainLoop* mainLoop_;
  Options options_;
};

// One call as a fake runner saw it.
struct ProcessCall {
  std::string path;
  std::vector<std::string> args;
  Duration timeout;
  std::stop_token stop;  // never requested for run()

  // The path and the arguments separated by single spaces.
  std::string commandLine() const;
};

}  // namespace platform
