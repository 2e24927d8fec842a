#include "platform/process_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "platform/queues.h"
#include "platform/testing/call_log.h"
#include "platform/testing/scripted_process_runner.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait_for.h"

namespace platform {

// How a failed expectation shows a result.
void PrintTo(const ProcessResult& result, std::ostream* out) {
  *out << "{" << result.status << ", \"" << result.output << "\"}";
}

namespace {

constexpr PosixProcessRunner::Options kQuick{seconds(0.02), seconds(0.2)};

ProcessResult shell(const std::string& script, Duration timeout = seconds(20)) {
  PosixProcessRunner runner(nullptr, kQuick);
  return runner.run("/bin/sh", {"-c", script}, timeout);
}

TEST(PosixProcessRunner, ReportsStatusAndTrimmedOutputOfBothStreams) {
  struct Case {
    const char* script;
    ProcessResult expected;
  };
  const Case cases[] = {
      {"printf '  one\\ntwo  \\n'", {0, "one\ntwo"}},
      {"echo out; echo err >&2; exit 3", {3, "out\nerr"}},
      {"printf '\\377\\376 not text'; exit 4", {4, ""}},
      {"printf '\\342\\200\\250 caf\\303\\251 \\342\\200\\251'", {0, "caf\xC3\xA9"}},
      {"kill -9 $$", {SIGKILL, ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(shell(c.script), c.expected) << c.script;
}

TEST(PosixProcessRunner, MissingProgramFailsToStartWithTheLaunchError) {
  PosixProcessRunner runner;
  const ProcessResult r = runner.run("/nonexistent/tool", {"-a"}, seconds(10));
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.output, "No such file or directory");
}

TEST(PosixProcessRunner, OutputLargerThanThePipeIsReadWhileTheChildRuns) {
  const ProcessResult r = shell("head -c 300000 /dev/zero | tr '\\000' x; exit 5");
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.output, std::string(300000, 'x'));
}

TEST(PosixProcessRunner, TimedOutChildrenAreEndedAndNeverReportSuccess) {
  struct Case {
    const char* script;
    int32_t status;
    const char* output;
  };
  const Case cases[] = {
      // Ends at SIGTERM.
      {"echo started; exec sleep 30", SIGTERM, "started"},
      // Ignores SIGTERM: SIGKILL after the grace period; a grandchild that
      // keeps the pipe open does not hold the runner up.
      {"trap '' TERM; echo stubborn; while :; do sleep 0.05; done", SIGKILL, "stubborn"},
      // Exits cleanly when asked to end: still not a success.
      {"trap 'exit 0' TERM; echo polite; while :; do sleep 0.05; done", SIGTERM, "polite"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = shell(c.script, seconds(0.3));
    EXPECT_EQ(r.status, c.status) << c.script;
    EXPECT_EQ(r.output, c.output) << c.script;
  }
}

TEST(PosixProcessRunner, AStopRequestEndsTheChildAsTheTimeOutWould) {
  PosixProcessRunner runner(nullptr, kQuick);
  std::stop_source stop;
  const auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  const ProcessResult r = runner.runStoppable("/bin/sh", {"-c", "echo started; exec sleep 20"},
                                              seconds(30), stop.get_token());
  stopper.join();
  EXPECT_EQ(r, (ProcessResult{SIGTERM, "started"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(PosixProcessRunner, OnTheMainThreadTheWaitRunsTheMainLoop) {
  EventLoop loop;
  PosixProcessRunner runner(&loop, kQuick);
  bool ran = false;
  loop.post([&] { ran = true; });
  EXPECT_EQ(runner.run("/bin/sleep", {"0.2"}, seconds(10)).status, 0);
  EXPECT_TRUE(ran);

  // Elsewhere it does not.
  bool ranElsewhere = false;
  loop.post([&] { ranElsewhere = true; });
  std::thread([&] { runner.run("/bin/sleep", {"0.1"}, seconds(10)); }).join();
  EXPECT_FALSE(ranElsewhere);
}

// The value of the line `field` of /proc/PID/status ("State", "ShdPnd");
// empty when there is no such process.
std::string procStatus(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) {
      const size_t value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

// Whether `signal` waits to be delivered to the process `pid`.
bool signalPending(pid_t pid, int signal) {
  const std::string mask = procStatus(pid, "ShdPnd");
  return !mask.empty() && (std::stoull(mask, nullptr, 16) >> (signal - 1) & 1) != 0;
}

// The process id a child wrote to `file`, once it has written the whole line.
std::optional<pid_t> pidIn(const std::filesystem::path& file) {
  const std::string text = testing::fileContents(file);
  if (!text.ends_with('\n')) return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

// The grace period after SIGTERM runs the main loop too. The child stops
// itself (as one stopped in a debugger or by its user): the SIGTERM it
// handles waits until it goes on. A task of the main loop that finds the
// SIGTERM pending lets it go on, and it ends by its handler, long before
// the grace period is over.
TEST(PosixProcessRunner, TheGracePeriodRunsTheMainLoop) {
  testing::TempDir dir;
  const std::filesystem::path pidFile = dir.path() / "pid";
  EventLoop loop;
  PosixProcessRunner runner(&loop, {seconds(0.02), seconds(5)});
  std::stop_source stop;
  bool sawSIGTERMPending = false;
  const ScheduledHandle watch = loop.repeat(seconds(0.01), seconds(0.01), [&] {
    const std::optional<pid_t> child = pidIn(pidFile);
    if (!child || sawSIGTERMPending) return;
    if (!stop.stop_requested()) {
      if (procStatus(*child, "State").starts_with("T")) stop.request_stop();
    } else if (signalPending(*child, SIGTERM)) {
      sawSIGTERMPending = true;
      ::kill(*child, SIGCONT);
    }
  });
  const ProcessResult r = runner.runStoppable(
      "/bin/sh",
      {"-c", "trap 'echo ended; exit 7' TERM; echo $$ > \"$0\"; kill -STOP $$; exec sleep 30",
       pidFile.string()},
      seconds(60), stop.get_token());
  watch->cancel();
  EXPECT_TRUE(sawSIGTERMPending);
  EXPECT_EQ(r, (ProcessResult{7, "ended"}));
}

// Keeps a process's end from its parent: a process of its own traces
// `pid`, and once `pid` has ended, the parent cannot reap it until
// release() (or 10 s have passed).
class TracerHold {
 public:
  explicit TracerHold(pid_t pid) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    ready_ = base::UniqueFd(ready[0]);
    release_ = base::UniqueFd(release[1]);
    tracer_ = ::fork();
    if (tracer_ == 0) {
      // Only the test's end of the pipes may close them.
      ::close(ready[0]);
      ::close(release[1]);
      trace(pid, ready[1], release[0]);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char answer = 0;
    attached_ = tracer_ > 0 && ::read(ready_.get(), &answer, 1) == 1 && answer == 'A';
  }
  ~TracerHold() {
    release();
    if (tracer_ > 0) ::waitpid(tracer_, nullptr, 0);
  }
  TracerHold(const TracerHold&) = delete;
  TracerHold& operator=(const TracerHold&) = delete;

  bool attached() const { return attached_; }
  void release() { release_.reset(); }

 private:
  // The tracer: system calls only, as a child forked from a process with
  // threads may make.
  [[noreturn]] static void trace(pid_t pid, int ready, int release) {
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) {
      [[maybe_unused]] const ssize_t n = ::write(ready, "E", 1);
      ::_exit(1);
    }
    [[maybe_unused]] const ssize_t n = ::write(ready, "A", 1);
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        ::_exit(2);
      }
      if (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) break;
      // A signal on its way: let it go on with it.
      int status = 0;
      ::waitpid(pid, &status, 0);
      const intptr_t signal = (status >> 16) == 0 ? WSTOPSIG(status) : 0;
      ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(signal));
    }
    pollfd released{release, POLLIN, 0};
    ::poll(&released, 1, 10'000);
    ::waitpid(pid, nullptr, 0);  // now its parent may reap it
    ::_exit(0);
  }

  pid_t tracer_ = -1;
  base::UniqueFd ready_;
  base::UniqueFd release_;
  bool attached_ = false;
};

// A child that SIGKILL ends but that cannot be reaped at once (here one that
// another process traces and holds) never holds the caller: the call ends
// with SIGKILL while the child waits to be reaped, and it is reaped once it
// can be.
TEST(PosixProcessRunner, AKilledChildThatCannotBeReapedAtOnceIsReapedLater) {
  testing::TempDir dir;
  const std::filesystem::path pidFile = dir.path() / "pid";
  EventLoop loop;
  PosixProcessRunner runner(&loop, {seconds(0.02), seconds(0.2), seconds(0.1)});
  std::stop_source stop;
  std::optional<pid_t> child;
  std::unique_ptr<TracerHold> hold;
  const ScheduledHandle watch = loop.repeat(seconds(0.01), seconds(0.01), [&] {
    if (hold || !(child = pidIn(pidFile))) return;
    hold = std::make_unique<TracerHold>(*child);
    stop.request_stop();
  });
  const ProcessResult r = runner.runStoppable(
      "/bin/sh", {"-c", "trap '' TERM; echo $$ > \"$0\"; exec sleep 60", pidFile.string()},
      seconds(60), stop.get_token());
  watch->cancel();
  ASSERT_TRUE(hold);
  if (!hold->attached()) GTEST_SKIP() << "this system lets no process trace another";
  EXPECT_EQ(r, (ProcessResult{SIGKILL, ""}));
  EXPECT_TRUE(procStatus(*child, "State").starts_with("Z")) << procStatus(*child, "State");

  hold->release();
  EXPECT_TRUE(testing::waitFor([&] { return procStatus(*child, "State").empty(); }, 30))
      << "the child stands at " << procStatus(*child, "State");
}

TEST(ScriptedProcessRunner, RecordsCallsAndAnswersFromTheHandler) {
  auto log = std::make_shared<CallLog>();
  ScriptedProcessRunner runner(log);
  EXPECT_EQ(runner.run("/bin/a", {"x"}, seconds(1)), (ProcessResult{0, ""}));
  runner.setHandler([](const ProcessCall& c) { return ProcessResult{7, c.args.at(0)}; });
  EXPECT_EQ(runner.run("/bin/b", {"y", "z"}, seconds(2)), (ProcessResult{7, "y"}));
  EXPECT_EQ(runner.commandLines(), (std::vector<std::string>{"/bin/a x", "/bin/b y z"}));
  EXPECT_EQ(runner.calls().at(1).timeout, seconds(2));
  EXPECT_EQ(log->entries(), (std::vector<std::string>{"run /bin/a x", "run /bin/b y z"}));
  std::stop_source stop;
  runner.runStoppable("/bin/c", {"w"}, seconds(3), stop.get_token());
  stop.request_stop();
  EXPECT_TRUE(runner.calls().at(2).stop.stop_requested());
}

}  // namespace
}  // namespace platform
