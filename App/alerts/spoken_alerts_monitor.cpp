#include "App/alerts/spoken_alerts_monitor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "base/file.h"
#include "platform/runtime_folder.h"

namespace quorrel {

// Why activation waits, how often it retries, and what it logs once.
struct SpokenAlertsMonitor::Deferral {
  const char* reason;
  double intervalSeconds;
  platform::LogLevel level;
  const char* format;
  platform::LogArg argument;
};

namespace {

// The folder for the lock file when $XDG_RUNTIME_DIR is no private folder.
std::optional<std::filesystem::path> fallbackLockFolder(const platform::UserDirs& dirs) {
  if (!dirs.cache) return std::nullopt;
  return *dirs.cache / "com.tanwhisk.quorrel/run";
}

}  // namespace

std::optional<std::string> SpokenAlertsMonitor::lockFilePath(const platform::UserDirs& dirs) {
  const std::optional<std::filesystem::path> folder =
      platform::privateRuntimeFolder(fallbackLockFolder(dirs));
  if (!folder) return std::nullopt;
  return (*folder / kLockFileName).string();
}

LockFileLocation SpokenAlertsMonitor::lockFileLocation(const platform::UserDirs& dirs) {
  LockFileLocation location{lockFilePath(dirs), ""};
  if (location.path) return location;
  std::string& problem = location.problem;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] == '\0') {
    problem = "XDG_RUNTIME_DIR is not set";
  } else {
    problem = "XDG_RUNTIME_DIR " + std::string(runtime) + " " +
              platform::privateFolderProblem(runtime).value_or("is not private");
  }
  if (const std::optional<std::filesystem::path> fallback = fallbackLockFolder(dirs)) {
    problem += "; " + fallback->string() + " " +
               platform::privateFolderProblem(*fallback).value_or("is not private");
  } else {
    problem += "; no cache folder";
  }
  return location;
}

SpokenAlertsMonitor::SpokenAlertsMonitor(Services services)
    : services_(std::move(services)),
      log_("com.tanwhisk.quorrel", "Alerts", services_.logSink, services_.clock) {}

SpokenAlertsMonitor::~SpokenAlertsMonitor() {
  mainThread_.check();
  if (lockRetryTimer_) lockRetryTimer_->cancel();
  if (pollTimer_) pollTimer_->cancel();
  detachNCObserver();
}

void SpokenAlertsMonitor::start() {
  services_.mainLoop.post(lifetime_.guard([this] {
    if (started_) return;
    started_ = true;
    tryActivateMonitoring();
  }));
}

void SpokenAlertsMonitor::stop() {
  services_.mainLoop.post(lifetime_.guard([this] {
    if (lockRetryTimer_) lockRetryTimer_->cancel();
    lockRetryTimer_ = nullptr;
    if (pollTimer_) pollTimer_->cancel();
    pollTimer_ = nullptr;
    detachNCObserver();
    if (lockFD_.valid()) {
      ::flock(lockFD_.get(), LOCK_UN);
      lockFD_.reset();
    }
    started_ = false;
    activeMonitoringStarted_ = false;
    lastDeferredReason_.reset();
  }));
}

void SpokenAlertsMonitor::tryActivateMonitoring() {
  mainThread_.check();
  if (!started_ || activeMonitoringStarted_) return;
  if (!services_.speech.modelDirectoryPath()) {
    return defer({"no_model", 2.0, platform::LogLevel::Error,
                  "Monitoring deferred: bundled kelvane-31m-en model missing (pid=%d).",
                  ::getpid()});
  }
  if (!services_.accessibility.isProcessTrusted() && !readableDatabasePath()) {
    return defer(
        {"no_tcc_permission", 2.0, platform::LogLevel::Default,
         "Monitoring deferred: neither Accessibility nor usernoted DB access granted yet (pid=%d).",
         ::getpid()});
  }
  const LockFileLocation lockFile = services_.lockFile();
  if (!lockFile.path) {
    return defer({"no_private_folder", 5.0, platform::LogLevel::Error,
                  "Monitoring deferred: no private folder for the alerts lock file (%{public}@).",
                  lockFile.problem});
  }
  lockFileInUse_ = *lockFile.path;
  if (!tryAcquireLock()) {
    return defer({"lock_held", 5.0, platform::LogLevel::Default,
                  "Another trusted Quorrel alert monitor already holds %{public}@; standing by.",
                  lockFileInUse_});
  }
  lastDeferredReason_.reset();
  if (lockRetryTimer_) lockRetryTimer_->cancel();
  lockRetryTimer_ = nullptr;
  beginActiveMonitoring();
}

void SpokenAlertsMonitor::defer(const Deferral& deferral) {
  if (lastDeferredReason_ != deferral.reason) {
    lastDeferredReason_ = deferral.reason;
    log_.log(deferral.level, deferral.format, deferral.argument);
  }
  scheduleLockRetryTimer(deferral.intervalSeconds);
}

void SpokenAlertsMonitor::scheduleLockRetryTimer(double intervalSeconds) {
  mainThread_.check();
  if (lockRetryTimer_) lockRetryTimer_->cancel();
  const platform::Duration interval = platform::seconds(intervalSeconds);
  lockRetryTimer_ = services_.mainLoop.repeat(interval, interval,
                                              lifetime_.guard([this] { tryActivateMonitoring(); }));
}

// The lock file is opened without following links and must be a regular
// file of this user with a single name: a link or a file planted by someone
// else counts as a lock held elsewhere, and is neither followed nor written.
bool SpokenAlertsMonitor::tryAcquireLock() {
  mainThread_.check();
  if (lockFD_.valid()) return true;
  if (lockFileInUse_.empty()) return false;
  base::Expected<base::UniqueFd, base::LockError> lock =
      base::lock_file(lockFileInUse_, base::LockWait::kDontWait);
  if (!lock.ok()) return false;
  const int fd = lock->get();
  const bool trusted = services_.accessibility.isProcessTrusted();
  const bool databaseReadable = readableDatabasePath().has_value();
  const std::string record = std::to_string(::getpid()) + " trusted=" + (trusted ? "1" : "0") +
                             " db=" + (databaseReadable ? "1" : "0") + "\n";
  // Nobody reads the record: a failed truncation, write or sync leaves the
  // lock held all the same.
  [[maybe_unused]] const int truncated = ::ftruncate(fd, 0);
  [[maybe_unused]] const ssize_t written = ::write(fd, record.data(), record.size());
  ::fsync(fd);
  lockFD_ = std::move(*lock);
  return true;
}

void SpokenAlertsMonitor::beginActiveMonitoring() {
  mainThread_.check();
  if (activeMonitoringStarted_) return;
  activeMonitoringStarted_ = true;
  lastDeferredReason_.reset();
  services_.speech.prewarmAsync();
  if (std::optional<std::string> path = readableDatabasePath()) {
    sqliteDBPath_ = *path;
    forgetDatabaseFailures();  // each activation reads at once and logs its first failure
    initializeSQLiteBaseline(*path);
  }
  if (services_.accessibility.isProcessTrusted()) {
    attachNotificationCenterObserverIfNeeded();
    scanFrontmostDialogs(true);
    dialogBaselineRecorded_ = true;
  }
  const platform::Duration tick = platform::seconds(0.35);
  pollTimer_ = services_.mainLoop.repeat(tick, tick, lifetime_.guard([this] { pollTick(); }));
  log_.notice("SpokenAlertsMonitor active (pid=%d ax=%{public}@ db=%{public}@ au=true).",
              ::getpid(), services_.accessibility.isProcessTrusted() ? "true" : "false",
              sqliteDBPath_ ? "true" : "false");
}

// The announcements of a tick are spoken at its end, where resolving their
// voice may run the main loop: the ticks that come due meanwhile poll and
// scan in full.
void SpokenAlertsMonitor::pollTick() {
  mainThread_.check();
  const VoicePass voicePass(*this);
  if (services_.accessibility.isProcessTrusted()) {
    attachNotificationCenterObserverIfNeeded();
    scanNotificationCenter(!ncBaselineRecorded_);
    scanFrontmostDialogs(!dialogBaselineRecorded_);
    dialogBaselineRecorded_ = true;
  }
  if (sqliteDBPath_) {
    const std::string path = *sqliteDBPath_;
    pollSQLiteNotifications(path);
  }
}

std::optional<std::string> SpokenAlertsMonitor::readableDatabasePath() const {
  // Opened without waiting or following a link: a FIFO or a link at the
  // path is no database.
  std::optional<std::string> path = services_.databasePath();
  if (!path || !base::open_regular_file(*path, O_RDONLY | O_NOFOLLOW)) return std::nullopt;
  return path;
}

}  // namespace quorrel
