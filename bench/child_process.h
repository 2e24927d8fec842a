// Programs that a benchmark measures as child processes: the system's
// accounting of a finished child (wait4) gives its own peak memory and CPU
// time, whatever the benchmark process holds. A child's peak counts its
// parent's memory at the moment it was started, so a benchmark that runs
// children stays small itself and makes its models in children too.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct ChildRun {
  int status = 0;  // as waitpid gives it
  struct rusage usage {};
};

// Starts `args` (args[0] a path) with `env`, standard input from `input`,
// standard output to `output` and standard error to `error`; its process
// id, or 0 when it cannot start.
pid_t start_child(std::vector<std::string> args, std::vector<std::string> env,
                  const std::filesystem::path& input, const std::filesystem::path& output,
                  const std::filesystem::path& error = "/dev/null");
// Waits for the child `pid` to end; nothing when there is no such child.
std::optional<ChildRun> wait_child(pid_t pid);
// start_child, then wait_child.
std::optional<ChildRun> run_child(std::vector<std::string> args, std::vector<std::string> env,
                                  const std::filesystem::path& input, const std::filesystem::path& output,
                                  const std::filesystem::path& error = "/dev/null");

// The peak resident memory (MB) and the CPU seconds (user and system) of
// a finished child.
double peak_mb(const struct rusage& usage);
double cpu_seconds(const struct rusage& usage);

// The generated model directory of `size` ("tiny" or "reference"):
// build/models/<size>, made by the program `make_model` in a child process
// when missing (VASK_BENCH_MODEL names another reference model directory);
// nothing when it cannot be made.
const std::filesystem::path* generated_model(const std::string& size,
                                             const std::filesystem::path& make_model);

}  // namespace bench
