// End to end: the program Quorrel run as a child process from an install
// prefix laid out as installed (the program, the plug-in and the tiny
// generated model), for a user whose home and XDG folders are a temporary
// folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "App/alerts/testing/monitor_support.h"
#include "App/shell/command_line.h"
#include "App/shell/testing/installed_prefix.h"
#include "App/system/system_voice_controller.h"
#include "App/system/testing/controller_fixture.h"
#include "platform/atomic_file.h"
#include "platform/preferences.h"
#include "platform/testing/memory_log_sink.h"
#include "platform/testing/run_program.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/unix_socket.h"
#include "platform/testing/wait_for.h"
#include "tools/make_model/model_maker.h"

namespace quorrel {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

constexpr char kGeneral[] = "com.apple.speech.synthesis.general.prefs";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

using Result = platform::testing::ProgramRun;

// The peak resident memory of a running process, in KiB.
long peakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long peak = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) peak = std::stol(line.substr(6));
  }
  return peak;
}

class QuorrelProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto model = vask::model_maker::TempModel::create();
    ASSERT_TRUE(model.ok());
    model_ = new vask::model_maker::TempModel(std::move(*model));
    prefix_ = new testing::InstalledPrefix({.program = true, .model = model_->dir()});
  }
  static void TearDownTestSuite() {
    delete prefix_;
    delete model_;
  }
  static fs::path prefix() { return prefix_->path(); }
  static fs::path program() { return prefix_->program(); }

  fs::path config() const { return home_.path() / "config"; }
  fs::path data() const { return home_.path() / "data"; }

  // Runs Quorrel with `args` for the test's user. No user service manager
  // answers it.
  Result quorrel(std::vector<std::string> args, const fs::path& which = program()) {
    std::vector<std::string> argv = {which.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    fs::create_directories(home_.path() / "runtime");
    return platform::testing::runProgram(
        std::move(argv), platform::testing::environmentWith(
                             {
                                 "HOME=" + home_.path().string(),
                                 "XDG_CONFIG_HOME=" + config().string(),
                                 "XDG_DATA_HOME=" + data().string(),
                                 "XDG_CACHE_HOME=" + (home_.path() / "cache").string(),
                                 "XDG_RUNTIME_DIR=" + (home_.path() / "runtime").string(),
                             },
                             {"HOME=", "XDG_", "DBUS_SESSION_BUS_ADDRESS="}));
  }

  // The system's spoken alerts switched on for the test's user.
  void enableSpokenAlerts() {
    platform::FilePreferences prefs(home_.path() / ".config/quorrel/preferences");
    prefs.setValue("TalkingAlertsSpeakTextFlag", true, kGeneral);
    ASSERT_TRUE(prefs.synchronize(kGeneral));
  }
  // The alerts monitor as a test runs it. A wait that fails says what the
  // monitor was doing: how it ended, or its threads and their stacks, and
  // its last log lines.
  class Monitor : public platform::testing::RunningProgram {
   public:
    using RunningProgram::RunningProgram;

    // Whether its log holds `text` within `seconds`; it fails at once when
    // the monitor ends without.
    ::testing::AssertionResult logs(const std::string& text, double seconds) {
      if (waitForErr(text, seconds)) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure()
             << "the monitor did not log \"" << text << "\" in " << seconds << " s; " << state();
    }
    // Whether `done` holds within `seconds`; `what` names it.
    ::testing::AssertionResult reaches(const std::string& what, const std::function<bool()>& done,
                                       double seconds) {
      if (platform::testing::waitFor(done, seconds)) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure()
             << "the monitor did not reach \"" << what << "\" in " << seconds << " s; " << state();
    }
  };

  // The alerts monitor as its unit starts it: the user's home, no other
  // variable. It runs under a name of its own, so that nothing that ends
  // monitors by their command line ("pkill -f [Q]uorrel --monitor-alerts")
  // ends the monitor a test watches.
  Monitor startMonitor() {
    const fs::path alias = home_.path() / "alerts-monitor";
    fs::create_symlink(program(), alias);
    return Monitor({alias.string(), "--monitor-alerts"},
                   {"HOME=" + home_.path().string(), "PATH=/usr/bin:/bin"});
  }

  // The environment of the user's session: `env` and the test's folders
  // (or those of the home `home`), without the caller's display, and a
  // private runtime folder.
  std::vector<std::string> session(std::vector<std::string> env) {
    return session(std::move(env), home_.path());
  }
  static std::vector<std::string> session(std::vector<std::string> env, const fs::path& home) {
    const fs::path runtime = home / "runtime";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    for (std::string folder :
         {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
          "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
          "XDG_RUNTIME_DIR=" + runtime.string()}) {
      env.push_back(std::move(folder));
    }
    return platform::testing::environmentWith(
        std::move(env), {"HOME=", "XDG_", "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=",
                         "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="});
  }

  static inline vask::model_maker::TempModel* model_ = nullptr;
  static inline testing::InstalledPrefix* prefix_ = nullptr;
  TempDir home_;
};

TEST_F(QuorrelProcessTest, SelfTestPrintsEveryVoiceAndTheVerdictItsNumbersImply) {
  std::future<Result> child =
      std::async(std::launch::async, [this] { return quorrel({"--test-direct-speech"}); });

  // Meanwhile, the self-test in this process, over a speech service on the
  // same model, gives the lines and the verdict to expect.
  testing::ControllerFixture notAsked;  // the self-test needs no controller
  DirectNeuralSpeaker& speaker = testing::speakerForTheProcess(
      prefix(), platform::nullAudioOutputFactory(), std::make_shared<platform::MemoryLogSink>());
  std::ostringstream out, err;
  const std::optional<int> status = runOneShotCommandLine(
      {"Quorrel", "--test-direct-speech"},
      [&] {
        return CommandLineServices{notAsked.controller(),
                                   [&](const std::string& voice, const std::string& text) {
                                     return speaker.synthesizeSamples(voice, text);
                                   }};
      },
      out, err);
  const Result r = child.get();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(r.status, *status) << r.err;
  EXPECT_EQ(r.out, out.str());
  EXPECT_NE(r.err.find(err.str()), std::string::npos) << r.err;

  const std::regex line(
      "VOICE=(arvelle|tovin|linnow|quessa|dorrick|halvin) samples=[0-9]+ rms=[0-9]+\\.[0-9]{4} "
      "sha256=[0-9a-f]{12}");
  std::istringstream lines(r.out);
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(count, 6);
}

TEST_F(QuorrelProcessTest, RegisterAndQuitRegistersThePlugInForTheUsersPrograms) {
  const Result registered = quorrel({"--register-and-quit"});
  EXPECT_EQ(registered.status, 0) << registered.err;
  EXPECT_EQ(registered.out, "REGISTERED_VOICES=6 " + testing::registeredList(",") + "\n");
  EXPECT_TRUE(fs::exists(data() / "quorrel/speech-system/registry.plist"));

  const Result probed = quorrel({"--probe-av-voices"});
  EXPECT_EQ(probed.status, 0) << probed.err;
  EXPECT_EQ(probed.out, testing::registeredList("\n") + "\n");
}

TEST_F(QuorrelProcessTest, SetDefaultThenTheDefaultVoiceProbeAgree) {
  const Result set = quorrel({"--set-default", "tovin"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "DEFAULT_VOICE=com.tanwhisk.quorrel.provider.tovin\n");
  const Result probed = quorrel({"--probe-default-voice"});
  EXPECT_EQ(probed.status, 0) << probed.err;
  EXPECT_EQ(probed.out, "com.tanwhisk.quorrel.provider.tovin\n");
}

TEST_F(QuorrelProcessTest, EnableAlertsWithAPhraseWritesThePreferencesAndTheUnit) {
  const Result r = quorrel({"--enable-alerts", "--phrase", "random"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "TALKING_ALERTS_ENABLED=true\nTALKING_ALERTS_PHRASE=random\n");

  platform::FilePreferences prefs(config() / "quorrel/preferences");
  EXPECT_EQ(platform::boolValue(prefs.copyValue("TalkingAlertsSpeakTextFlag", kGeneral)), true);
  EXPECT_EQ(platform::boolValue(prefs.copyValue("TalkingAlertsSpeakPhraseFlag", kGeneral)), true);
  EXPECT_EQ(
      platform::exactInt32Value(prefs.copyValue("TalkingAlertsPhraseSelectionStrategy", kGeneral)),
      2);
  EXPECT_EQ(platform::testing::fileContents(config() / "systemd/user/com.tanwhisk.quorrel.alerts.service"),
            alertsLaunchAgentUnit(program().string()));
}

// The agent runs this very program, wherever it lies and whatever its name.
TEST_F(QuorrelProcessTest, TheAgentRunsTheProgramThatWroteIt) {
  const fs::path copy = home_.path() / "elsewhere" / "Renamed Quorrel";
  fs::create_directories(copy.parent_path());
  fs::copy_file(program(), copy);
  const Result r = quorrel({"--enable-alerts"}, copy);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(platform::testing::fileContents(config() /
                                            "systemd/user/com.tanwhisk.quorrel.alerts.service"),
            alertsLaunchAgentUnit(copy.string()));
}

// A general domain that exists but cannot be read is never replaced by the
// keys of one option; a setting that cannot be stored ends the run with an
// ERROR line naming the file and the system's reason, and status 1.
TEST_F(QuorrelProcessTest, ASettingThatCannotBeStoredFailsAndLeavesTheFileAlone) {
  const fs::path general = config() / "quorrel/preferences" / (std::string(kGeneral) + ".plist");
  fs::create_directories(general.parent_path());
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "<array>";
  for (int i = 0; i < 40; ++i) deep += "</array>";
  const std::string stored = "<plist><dict><key>TalkingAlertsSpeakTextFlag</key><true/>"
                             "<key>Nested</key>" + deep + "</dict></plist>";
  std::ofstream(general) << stored;
  const Result phrase = quorrel({"--phrase", "2"});
  EXPECT_EQ(phrase.status, 1);
  EXPECT_EQ(phrase.out, "");
  EXPECT_EQ(phrase.err, "ERROR: could not read " + general.string() +
                            ": not a property list nested at most 32 deep\n");
  EXPECT_EQ(platform::testing::fileContents(general), stored);

  fs::remove(general);
  fs::create_directories(general);  // a folder where the domain's file belongs
  for (const char* option : {"--enable-alerts", "--disable-alerts"}) {
    const Result r = quorrel({option});
    EXPECT_EQ(r.status, 1) << option;
    EXPECT_EQ(r.out, "") << option;
    EXPECT_EQ(r.err, "ERROR: could not read " + general.string() + ": Is a directory\n")
        << option;
  }
}

// Every probe that reads the speech registry or the voice preferences
// answers a file it cannot read as the settings do: an ERROR line naming
// the file and the reason, and status 1, at once, whatever stands there.
TEST_F(QuorrelProcessTest, AProbeOfAFileThatCannotBeReadSaysWhy) {
  const fs::path registry = data() / "quorrel/speech-system/registry.plist";
  const fs::path voicePrefs = config() / "quorrel/preferences/com.apple.speech.voice.prefs.plist";
  struct Unreadable {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  const Unreadable files[] = {
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "not a regular file"},
      {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
       "not a regular file"},
      {"a sparse file of 3 GB",
       [](const fs::path& f) {
         std::ofstream{f};
         fs::resize_file(f, uintmax_t{3} << 30);
       },
       "larger than 1048576 bytes"},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "Is a directory"},
      {"a link loop",
       [](const fs::path& f) {
         fs::create_symlink(f.filename().string() + ".loop", f);
         fs::create_symlink(f.filename(), f.string() + ".loop");
       },
       "Too many levels of symbolic links"},
  };
  const std::vector<std::vector<std::string>> probes = {
      {"--probe-av-voices"},
      {"--probe-ns-voices"},
      {"--probe-default-voice"},
      {"--probe-voice-spec", "com.apple.voice.compact.en-US.Samantha"},
  };
  const auto check = [&](const fs::path& file, const Unreadable& u,
                         const std::vector<std::string>& probe) {
    const std::string shown = u.name + (" at " + file.filename().string() + ": ") + probe[0];
    fs::create_directories(file.parent_path());
    u.make(file);
    std::vector<std::string> argv = {program().string()};
    argv.insert(argv.end(), probe.begin(), probe.end());
    platform::testing::RunningProgram run(argv, session({}));
    ASSERT_TRUE(run.waitForEnd(60)) << shown << " never ended";
    EXPECT_EQ(run.wait(), 1) << shown;
    EXPECT_EQ(run.out(), "") << shown;
    EXPECT_EQ(run.err(), "ERROR: could not read " + file.string() + ": " + u.reason + "\n")
        << shown;
    fs::remove_all(file.parent_path());
  };
  for (const Unreadable& u : files) {
    for (const auto& probe : probes) check(registry, u, probe);
    check(voicePrefs, u, {"--probe-default-voice"});
  }
}

// The alerts monitor as the launch agent starts it at login, before any
// desktop: no display, and nothing of the environment but the home folder
// and the search path. It takes its baseline of the notification database
// and announces a record that arrives afterwards; a record with a body of
// 0.9 MB is announced as a bounded text, with the process's memory bounded.
TEST_F(QuorrelProcessTest, TheAlertsMonitorRunsWithoutADisplayAndAnnouncesANewRecord) {
  const fs::path folder = home_.path() / "Library/Group Containers/group.com.apple.usernoted/db2";
  fs::create_directories(folder);
  testing::NotificationDatabaseFile db((folder / "db").string());
  db.addApp(1, "com.apple.mail");
  db.addRecord(1, 1, testing::notificationPayload({{"titl", "Old"}, {"body", "Seen before"}}));
  enableSpokenAlerts();
  Monitor monitor = startMonitor();
  // An announcement is handed to the speech service with its log line.
  // With no sound server to play it (as here), it is passed over before its
  // synthesis, and the refusal of the output is logged once.
  const auto announced = [&](const std::string& detection) {
    const std::string e = monitor.err();
    const size_t detected = e.find(detection);
    return detected != std::string::npos &&
           e.find("Speaking alert with voice", detected) != std::string::npos;
  };
  ASSERT_TRUE(monitor.logs("SpokenAlertsMonitor active", 60));
  // A write that lost to the monitor's read (SQLITE_BUSY) would look like
  // a monitor that stopped.
  ASSERT_EQ(
      db.addRecord(2, 1, testing::notificationPayload({{"titl", "Lunch"}, {"body", "At noon"}})),
      SQLITE_DONE);
  ASSERT_TRUE(monitor.reaches("record 2 announced",
                              [&] { return announced("SQLite detected rec_id=2"); }, 60));
  ASSERT_TRUE(monitor.logs("AVAudioEngine start failed", 60));
  const std::string err = monitor.err();
  EXPECT_NE(err.find("SQLite baseline initialized: rec_id=1"), std::string::npos) << err;
  EXPECT_NE(err.find("SQLite detected rec_id=2 app=mail parts=2"), std::string::npos) << err;
  EXPECT_NE(err.find("Speaking alert with voice com.tanwhisk.quorrel.provider.arvelle"),
            std::string::npos) << err;
  EXPECT_EQ(err.find("rec_id=1 app"), std::string::npos) << err;

  std::string body;
  while (body.size() < 900'000) body += "lorem ipsum dolor sit amet ";
  ASSERT_EQ(db.addRecord(3, 1, testing::notificationPayload({{"titl", "Huge"}, {"body", body}})),
            SQLITE_DONE);
  ASSERT_TRUE(monitor.reaches("record 3 announced",
                              [&] { return announced("SQLite detected rec_id=3"); }, 120));
  const long peak = peakKiB(monitor.pid());
  EXPECT_GT(peak, 0);
  // A sanitizer's shadow memory and quarantine count too; the bound is the
  // product's.
  if (!kSanitized) {
    EXPECT_LT(peak, 300 * 1024);
  }
  EXPECT_TRUE(monitor.running()) << monitor.state();
}

// A crafted database whose record table computes a value of 0.9 GB for each
// of its rows: the monitor refuses the table like a view, says so, and
// stays small.
TEST_F(QuorrelProcessTest, TheAlertsMonitorStaysSmallWhateverTheDatabaseHolds) {
  const fs::path folder = home_.path() / "Library/Group Containers/group.com.apple.usernoted/db2";
  fs::create_directories(folder);
  testing::NotificationDatabaseFile db((folder / "db").string());
  db.exec("DROP TABLE record");
  db.exec(
      "CREATE TABLE record (rec_id INTEGER PRIMARY KEY, app_id INTEGER, "
      "data BLOB GENERATED ALWAYS AS (zeroblob(900000000)) VIRTUAL)");
  enableSpokenAlerts();
  Monitor monitor = startMonitor();
  ASSERT_TRUE(monitor.logs("SpokenAlertsMonitor active", 60));
  for (int id = 1; id <= 10; ++id) {
    db.exec("INSERT INTO record (rec_id) VALUES (" + std::to_string(id) + ")");
  }
  const std::string refused = "record has a generated or hidden column";
  EXPECT_TRUE(monitor.logs(refused, 10));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a few more ticks
  EXPECT_TRUE(monitor.running()) << monitor.state();
  if (!kSanitized) {
    EXPECT_LT(peakKiB(monitor.pid()), 300 * 1024);
  }
}

// The monitor a test watches is none of the processes that the alerts
// agent's pattern matches ("pkill -f [Q]uorrel --monitor-alerts"). (Here
// the pattern is tried on this test's own children only.)
TEST_F(QuorrelProcessTest, ARestartOfTheUsersAlertsAgentLeavesTheMonitorUnderTestAlone) {
  Monitor monitor = startMonitor();
  ASSERT_TRUE(monitor.logs("Monitoring deferred", 60));
  const Result restart = platform::testing::runProgram(
      {"/usr/bin/pkill", "-P", std::to_string(::getpid()), "-f", "[Q]uorrel --monitor-alerts"},
      platform::testing::environmentWith({}, {}));
  EXPECT_EQ(restart.status, 1) << "pkill found the monitor";  // 1: no process matched
  EXPECT_FALSE(monitor.waitForEnd(1)) << monitor.state();
}

// Switching the alerts on or off from the command line ends the alerts
// monitor of its own user, the one that holds the monitor's lock in the
// user's runtime folder, so that the agent starts the program anew; it
// ends no other monitor, whatever its command line: not another user's,
// nor the user's own one that a test run or any other program ran for a
// runtime folder of its own.
TEST_F(QuorrelProcessTest, SwitchingAlertsEndsOnlyTheMonitorOfItsOwnUser) {
  TempDir otherHome;
  for (const fs::path& home : {home_.path(), otherHome.path()}) {
    const fs::path folder = home / "Library/Group Containers/group.com.apple.usernoted/db2";
    fs::create_directories(folder);
    testing::NotificationDatabaseFile db((folder / "db").string());
  }
  // Both run this very program: their command lines read "Quorrel
  // --monitor-alerts".
  Monitor others({program().string(), "--monitor-alerts"}, session({}, otherHome.path()));
  ASSERT_TRUE(others.logs("SpokenAlertsMonitor active", 60));
  for (const char* option : {"--enable-alerts", "--disable-alerts"}) {
    Monitor own({program().string(), "--monitor-alerts"}, session({}));
    ASSERT_TRUE(own.logs("SpokenAlertsMonitor active", 60)) << option;
    const Result r = quorrel({option});
    EXPECT_EQ(r.status, 0) << option << ": " << r.err;
    EXPECT_TRUE(own.waitForEnd(10)) << option << ": " << own.state();
    EXPECT_FALSE(others.waitForEnd(1)) << option << ": " << others.state();
  }
}

// Without a private folder for its lock file (no runtime folder, and none
// can be made in the cache folder), the monitor says why and tries again;
// it never claims that another monitor holds the lock.
TEST_F(QuorrelProcessTest, WithoutAPrivateFolderTheMonitorSaysWhy) {
  const fs::path folder = home_.path() / "Library/Group Containers/group.com.apple.usernoted/db2";
  fs::create_directories(folder);
  testing::NotificationDatabaseFile db((folder / "db").string());
  std::ofstream(home_.path() / ".cache") << "a file where the cache folder belongs\n";

  Monitor monitor = startMonitor();
  EXPECT_TRUE(monitor.logs("Monitoring deferred: no private folder", 60));
  const std::string err = monitor.err();
  EXPECT_NE(err.find("XDG_RUNTIME_DIR is not set"), std::string::npos) << err;
  const std::string fallback = (home_.path() / ".cache/com.tanwhisk.quorrel/run").string();
  EXPECT_NE(err.find(fallback), std::string::npos) << err;
  EXPECT_EQ(err.find("Another trusted"), std::string::npos) << err;
  EXPECT_TRUE(monitor.running()) << monitor.state();
}

// A second launch of the window while the first process runs: the first
// process is asked to show its window and the second ends with status 0,
// without a display of its own.
TEST_F(QuorrelProcessTest, ASecondLaunchShowsTheRunningWindowAndEnds) {
  platform::testing::RunningProgram first({program().string()},
                                          session({"QT_QPA_PLATFORM=offscreen"}));
  const fs::path channel = home_.path() / "runtime/com.tanwhisk.quorrel.window";
  // Up once it accepts a connection (one that sends no request gets "no",
  // and nothing is logged); its socket's file appears a moment before.
  ASSERT_TRUE(platform::testing::waitFor(
      [&] { return platform::testing::acceptsConnections(channel) || !first.running(); }, 60))
      << first.err();
  ASSERT_TRUE(first.running()) << first.state();

  const Result second = platform::testing::runProgram({program().string()}, session({}));
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(first.waitForErr("Another launch asked for the window; showing it.", 10))
      << first.err();
  EXPECT_TRUE(first.running());
  first.stop();

  // Without a window process (its socket is left behind), a launch without
  // a display says why it ends.
  const Result alone = platform::testing::runProgram({program().string()}, session({}));
  EXPECT_EQ(alone.status, 1);
  EXPECT_NE(alone.err.find("no display to open the window on"), std::string::npos) << alone.err;
}

}  // namespace
}  // namespace quorrel
