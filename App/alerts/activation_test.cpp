/*
 * Tests when the alerts monitor becomes active and when it stands by: it needs a speech model,
 * Accessibility trust or the notification database, and a lock file that nobody else holds. A test
 * sets the harness's fields, starts one or two monitors, moves the harness's clock and compares
 * the log or the lock file. Two monitors of one harness share its log and lock path, so counts of
 * lines cover both. Tests of the lock file's location also change the process's environment and
 * put it back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "App/alerts/testing/monitor_support.h"
#include "base/file.h"

namespace quorrel {
namespace {

using testing::MonitorHarness;
using testing::NotificationDatabaseFile;
using testing::readFile;
using testing::writeFile;

// Another process's hold on the lock file.
class LockHolder {
 public:
  // A flock lock belongs to the open file description, not to the process, so this separate open
  // conflicts with a lock taken elsewhere in the test process just as another process would.
  // Without LOCK_NB the call waits, so make a holder only while the lock is free, or the test
  // hangs.
  explicit LockHolder(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    ::flock(fd_.get(), LOCK_EX);
  }

 private:
  // Closing this descriptor gives the lock up; there is no explicit unlock.
  base::UniqueFd fd_;
};

// The monitors run inside the test process, so their lines carry this pid. It must stay above the
// two texts built from it, since globals of one source file are initialized in order.
const std::string kPid = std::to_string(::getpid());
const std::string kNoModel =
    "Monitoring deferred: bundled kelvane-31m-en model missing (pid=" + kPid + ").";
const std::string kNoPermission =
    "Monitoring deferred: neither Accessibility nor usernoted DB access granted yet (pid=" + kPid +
    ").";

// One monitor lives through the whole table. A reason is logged when it differs from the last one,
// so kNoModel comes a second time after the lock was the reason in between.
TEST(Activation, LogsEachDeferralReasonOncePerChangeWhileRetrying) {
  MonitorHarness h;
  const std::string lockHeld =
      "Another trusted Quorrel alert monitor already holds " + h.lockPath + "; standing by.";
  h.speech.modelDirectory.reset();
  // The path is known from the start, but the database only appears there when `db` is emplaced in
  // a later step.
  h.databasePath = h.dir.file("db");
  std::optional<NotificationDatabaseFile> db;
  std::optional<LockHolder> otherProcess;

  struct Step {
    const char* what;
    std::function<void()> change;
    // How far the clock moves after the change, and so the longest the monitor may take to notice
    // it. With 0 the first line has to come from the start itself, not from a retry.
    double seconds;
    std::vector<std::string> newLines;
  };
  const Step steps[] = {
      {"no model", [] {}, 0, {kNoModel}},
      {"retries stay silent", [] {}, 9, {}},
      {"the model arrives", [&] { h.speech.modelDirectory = "/models"; }, 2, {kNoPermission}},
      {"the database arrives, the lock is held",
       [&] { db.emplace(*h.databasePath), otherProcess.emplace(h.lockPath); },
       2,
       {lockHeld}},
      {"retries stay silent", [] {}, 20, {}},
      {"the model goes", [&] { h.speech.modelDirectory.reset(); }, 5, {kNoModel}},
      {"the model is back", [&] { h.speech.modelDirectory = "/models"; }, 2, {lockHeld}},
      {"the lock is free",
       [&] { otherProcess.reset(); },
       5,
       {"SQLite baseline initialized: rec_id=0",
        "SpokenAlertsMonitor active (pid=" + kPid + " ax=false db=true au=true)."}},
      {"active monitors log nothing more", [] {}, 20, {}},
  };
  auto monitor = h.makeMonitor();
  monitor->start();
  // The second start must change nothing: the first step still expects a single line.
  monitor->start();
  size_t seen = 0;
  for (const Step& step : steps) {
    step.change();
    h.time.runUntilIdle();
    h.advance(step.seconds);
    const std::vector<std::string> lines = h.logged();
    // logged() returns the log from its beginning, so the first `seen` lines, compared in earlier
    // steps, are skipped.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(seen), lines.end()),
              step.newLines)
        << step.what;
    seen = lines.size();
  }
  // Of the deferrals above only the missing model is logged as an error, once for each time it
  // went missing.
  EXPECT_EQ(h.log->messages(platform::LogLevel::Error),
            (std::vector<std::string>{kNoModel, kNoModel}));
  EXPECT_EQ(h.speech.prewarms, 1);
}

TEST(Activation, StopCancelsTheRetriesAndAStartLogsTheReasonAgain) {
  MonitorHarness h;
  h.speech.modelDirectory.reset();
  auto monitor = h.startedMonitor();
  monitor->stop();
  h.time.runUntilIdle();
  h.advance(10);
  EXPECT_EQ(h.logged(), std::vector<std::string>{kNoModel});
  // A silent log would not prove that the retries ended, because a retry with an unchanged reason
  // logs nothing; the empty timer queue does.
  EXPECT_EQ(h.time.pending(), 0u);
  monitor->start();
  h.time.runUntilIdle();
  EXPECT_EQ(h.logged(), (std::vector<std::string>{kNoModel, kNoModel}));
}

TEST(Activation, SecondMonitorStandsByUntilTheFirstStopsOrExits) {
  for (const bool firstExits : {false, true}) {
    SCOPED_TRACE(firstExits ? "the first exits" : "the first stops");
    MonitorHarness h;
    NotificationDatabaseFile db(h.dir.file("db"));
    h.databasePath = db.path();
    auto first = h.startedMonitor();
    EXPECT_EQ(readFile(h.lockPath), kPid + " trusted=0 db=1\n");

    // Both monitors write the same pid, so trust is switched on between the two starts to tell
    // their lock files apart: trusted=0 is the first one's line, trusted=1 the second's.
    h.accessibility.trusted = true;
    auto second = h.startedMonitor();
    h.advance(30);
    EXPECT_EQ(h.logged("Another trusted").size(), 1u);
    EXPECT_EQ(h.logged("SpokenAlertsMonitor active").size(), 1u);

    if (firstExits) {
      first.reset();
    } else {
      first->stop();
      h.time.runUntilIdle();
    }
    h.advance(5.0);
    EXPECT_EQ(h.logged("SpokenAlertsMonitor active").size(), 2u);
    EXPECT_EQ(readFile(h.lockPath), kPid + " trusted=1 db=1\n");
    struct stat st {};
    // lstat looks at the path itself, so a link put there would not pass with its target's mode.
    ASSERT_EQ(::lstat(h.lockPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// $XDG_RUNTIME_DIR as it was when made, put back by restore() and when it
// goes.
class RuntimeFolderVariable {
 public:
  // Copied at once, because a later setenv may invalidate what getenv returned. An unset variable
  // leaves saved_ empty, and restore() then unsets it rather than setting it to an empty text.
  RuntimeFolderVariable() {
    if (const char* value = std::getenv("XDG_RUNTIME_DIR")) saved_ = value;
  }
  ~RuntimeFolderVariable() { restore(); }
  void restore() const {
    saved_ ? ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  std::optional<std::string> saved_;
};

// The lock file is in the user's own runtime folder, where no other user
// can plant a file first: $XDG_RUNTIME_DIR, else a 0700 folder in the user's
// cache folder. A monitor standing by names the path it tried.
TEST(Activation, TheLockFileIsInTheUsersRuntimeFolder) {
  testing::TempDir dir;
  // Declared after `dir`, so it is destroyed first and the variable never outlives the folder it
  // points to, even when an ASSERT leaves the test early.
  const RuntimeFolderVariable runtimeVariable;
  const std::filesystem::path runtime = dir.path() / "run";
  std::filesystem::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  platform::UserDirs dirs;
  dirs.cache = dir.path() / "cache";

  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_EQ(SpokenAlertsMonitor::lockFilePath(dirs),
            (runtime / "com.tanwhisk.quorrel.alerts.lock").string());
  ::unsetenv("XDG_RUNTIME_DIR");
  // Asking for the path also makes the folder: the test creates nothing under cache, yet the lstat
  // below finds run there with mode 0700.
  const std::optional<std::string> fallback = SpokenAlertsMonitor::lockFilePath(dirs);
  EXPECT_EQ(
      fallback,
      (dir.path() / "cache/com.tanwhisk.quorrel/run/com.tanwhisk.quorrel.alerts.lock").string());
  struct stat st {};
  ASSERT_EQ(::lstat((dir.path() / "cache/com.tanwhisk.quorrel/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(SpokenAlertsMonitor::lockFilePath({}), std::nullopt);
  runtimeVariable.restore();

  MonitorHarness h;
  // Two monitors on the fallback path show that a lock there can be taken and that it excludes the
  // second.
  h.lockPath = *fallback;
  NotificationDatabaseFile db(h.dir.file("db"));
  h.databasePath = db.path();
  auto first = h.startedMonitor();
  auto second = h.startedMonitor();
  EXPECT_EQ(h.logged("Another trusted"),
            std::vector<std::string>{"Another trusted Quorrel alert monitor already holds " +
                                     *fallback + "; standing by."});
  EXPECT_EQ(readFile(*fallback), kPid + " trusted=0 db=1\n");
}

// Without a private folder for the lock file the monitor says why, once,
// and tries again every 5 s; it never claims that another monitor holds
// the lock. Once a folder is there, it monitors.
TEST(Activation, WithoutAPrivateFolderTheMonitorSaysWhyAndTriesAgain) {
  MonitorHarness h;
  const std::string lockPath = h.lockPath;
  h.lockPath.clear();
  h.noLockFolder =
      "XDG_RUNTIME_DIR is not set; /home/u/.cache/com.tanwhisk.quorrel/run cannot be made";
  NotificationDatabaseFile db(h.dir.file("db"));
  h.databasePath = db.path();
  auto monitor = h.startedMonitor();
  // Long enough for the tries at 5 and 10 s, which must not repeat the line.
  h.advance(12);
  EXPECT_EQ(h.logged("Monitoring deferred"),
            std::vector<std::string>{"Monitoring deferred: no private folder for the alerts lock "
                                     "file (" + h.noLockFolder + ")."});
  EXPECT_EQ(h.log->messages(platform::LogLevel::Error).size(), 1u);
  EXPECT_TRUE(h.logged("Another trusted").empty());
  EXPECT_TRUE(h.logged("SpokenAlertsMonitor active").empty());
  h.lockPath = lockPath;
  h.advance(5);
  EXPECT_EQ(h.logged("SpokenAlertsMonitor active").size(), 1u);
  EXPECT_EQ(readFile(lockPath), kPid + " trusted=0 db=1\n");
}

// Why there is no private folder: the runtime folder and the fallback in
// the cache folder, each with its reason.
TEST(Activation, TheLockFileLocationSaysWhyThereIsNoPrivateFolder) {
  testing::TempDir dir;
  const RuntimeFolderVariable runtimeVariable;
  const std::filesystem::path runtime = dir.path() / "run";
  // The chmod sets the mode outright; a mode given at creation would be reduced by the umask.
  std::filesystem::create_directory(runtime);
  ::chmod(runtime.c_str(), 0777);
  // No folder can be made beneath a plain file, whatever the user's privileges, so the fallback
  // fails for root as well.
  writeFile(dir.file("cache"), "a file where the cache folder belongs");
  platform::UserDirs dirs;
  dirs.cache = dir.path() / "cache";
  const std::string fallback = dir.file("cache") + "/com.tanwhisk.quorrel/run";

  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  LockFileLocation location = SpokenAlertsMonitor::lockFileLocation(dirs);
  EXPECT_EQ(location.path, std::nullopt);
  EXPECT_EQ(location.problem, "XDG_RUNTIME_DIR " + runtime.string() +
                                  " is open to other users (mode 0777); " + fallback +
                                  " cannot be made: " + dir.file("cache") + " is not a folder");
  ::unsetenv("XDG_RUNTIME_DIR");
  location = SpokenAlertsMonitor::lockFileLocation({});
  EXPECT_EQ(location.problem, "XDG_RUNTIME_DIR is not set; no cache folder");
  ::chmod(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // With mode 0700 the same folder is accepted, although the cache folder is still unusable.
  EXPECT_EQ(SpokenAlertsMonitor::lockFileLocation(dirs).path,
            (runtime / "com.tanwhisk.quorrel.alerts.lock").string());
}

TEST(Activation, LockPathThatIsNotThisUsersOwnFileCountsAsHeldAndIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& lock, const std::string& target)>
        plant;  // false: cannot here
  };
  // The dangling link would make a plain O_CREAT open create the file it names, which the check
  // for ".absent" would notice. The second name is a regular file owned by this user, so file type
  // and owner alone do not give it away.
  const Case cases[] = {
      {"a link to another file",
       [](auto& lock, auto& target) { return ::symlink(target.c_str(), lock.c_str()) == 0; }},
      {"a link to nothing",
       [](auto& lock, auto& target) {
         return ::symlink((target + ".absent").c_str(), lock.c_str()) == 0;
       }},
      {"a second name of another file",
       [](auto& lock, auto& target) { return ::link(target.c_str(), lock.c_str()) == 0; }},
      {"a folder", [](auto& lock, auto&) { return ::mkdir(lock.c_str(), 0700) == 0; }},
      {"a file of another user",
       [](auto& lock, auto&) {
         // Giving a file to another user needs privilege on Linux. Without it chown fails, the
         // case returns false and is skipped.
         writeFile(lock, "theirs\n");
         return ::chmod(lock.c_str(), 0666) == 0 && ::chown(lock.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorHarness h;
    NotificationDatabaseFile db(h.dir.file("db"));
    h.databasePath = db.path();
    const std::string target = h.dir.file("precious");
    writeFile(target, "precious\n");
    ::chmod(target.c_str(), 0644);
    if (!c.plant(h.lockPath, target)) {
      GTEST_LOG_(INFO) << "cannot plant " << c.name << " here";
      // Skips this case alone; GTEST_SKIP would leave the whole test.
      continue;
    }
    struct stat before {};
    ::lstat(h.lockPath.c_str(), &before);

    auto monitor = h.startedMonitor();
    h.advance(12);
    EXPECT_EQ(h.logged("Another trusted").size(), 1u);
    EXPECT_TRUE(h.logged("SpokenAlertsMonitor active").empty());
    EXPECT_EQ(readFile(target), "precious\n");
    EXPECT_FALSE(std::filesystem::exists(target + ".absent"));
    struct stat after {};
    ::lstat(h.lockPath.c_str(), &after);
    // st_mode holds the file type as well as the permissions, so replacing the planted entry shows
    // here, and a truncated or rewritten file shows in its size.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
  }
}

}  // namespace
}  // namespace quorrel
