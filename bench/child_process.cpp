/*
 * Runs programs as children with their standard streams on files, reaps them with wait4, and turns
 * the kernel's accounting of a child into megabytes and seconds. generated_model uses the same
 * path to run the model maker: the child writes into a temporary directory, which is renamed to
 * its final name only after a clean exit. Its table of results is a function-level static without
 * a lock, so calls must not overlap.
 */
#include "bench/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "platform/testing/run_program.h"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

pid_t start_child(std::vector<std::string> args, std::vector<std::string> env, const fs::path& input,
                  const fs::path& output, const fs::path& error) {
  return platform::testing::spawnWithFiles(std::move(args), std::move(env), input, output, error);
}

std::optional<ChildRun> wait_child(pid_t pid) {
  ChildRun run;
  // A failed start arrives here as 0, which wait4 would take to mean "any child in this process
  // group".
  if (pid <= 0) return std::nullopt;
  for (;;) {
    const pid_t ended = ::wait4(pid, &run.status, 0, &run.usage);
    if (ended == pid) return run;
    if (ended < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

std::optional<ChildRun> run_child(std::vector<std::string> args, std::vector<std::string> env,
                                  const fs::path& input, const fs::path& output, const fs::path& error) {
  return wait_child(start_child(std::move(args), std::move(env), input, output, error));
}

// Linux gives ru_maxrss in KiB: 204800 becomes 200 MB.
double peak_mb(const struct rusage& usage) { return static_cast<double>(usage.ru_maxrss) / 1024.0; }

double cpu_seconds(const struct rusage& usage) {
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

const fs::path* generated_model(const std::string& size, const fs::path& make_model) {
  static std::map<std::string, std::optional<fs::path>> made;
  // A failure is remembered too, as an empty entry, so one process tries each size once.
  if (!made.contains(size)) {
    const char* env = std::getenv("VASK_BENCH_MODEL");
    const fs::path dir = size == "reference" && env != nullptr
                             ? fs::path(env)
                             : fs::path(VASK_SOURCE_DIR) / "build" / "models" / size;
    if (!fs::exists(dir / "model.q8.gguf")) {
      std::fprintf(stderr, "bench: generating the %s model in %s\n", size.c_str(), dir.c_str());
      fs::path partial = dir;
      // A sibling of the final directory, so the rename normally stays within one file system; the
      // process id keeps concurrent runs apart.
      partial += ".partial-" + std::to_string(::getpid());
      fs::create_directories(dir.parent_path());
      std::vector<std::string> env;
      for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
      const auto child = run_child({make_model.string(), size, partial.string()}, std::move(env),
                                   "/dev/null", "/dev/null");
      std::error_code ec;
      if (child && WIFEXITED(child->status) && WEXITSTATUS(child->status) == 0) {
        fs::remove_all(dir, ec);
        fs::rename(partial, dir, ec);
      }
      fs::remove_all(partial, ec);
    }
    made[size] = fs::exists(dir / "model.q8.gguf") ? std::optional(dir) : std::nullopt;
  }
  // Map nodes do not move, so the pointer stays valid when other sizes are added.
  return made[size] ? &*made[size] : nullptr;
}

}  // namespace bench
