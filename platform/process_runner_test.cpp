#include "platform/process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "platform/queues.h"
#include "platform/testing/call_log.h"
#include "platform/testing/scripted_process_runner.h"

namespace platform {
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
