// SpokenAlertsMonitor: notices new desktop alerts (Notification Center
// banners and alerts, modal dialogs, new rows of the notification database),
// silences the system's own spoken announcement of them and speaks its own
// announcement with a neural voice.
//
//   SpokenAlertsMonitor monitor({.mainLoop = loop, .clock = clock, ...});
//   monitor.start();   // from any thread; the work runs on the main loop
//
// Only one process of the user monitors at a time: the first to take the
// lock file monitors, the others stand by and retry every 5 s. Monitoring
// begins once the model is present and either accessibility trust or read
// access to the notification database is there; until then it retries every
// 2 s. While active, a 0.35 s tick scans Notification Center and the modal
// dialogs (with accessibility trust) and polls the database. Every read of
// the database is a read-only session on plain tables, bounded in time and
// in the length of each value, that never waits on a file, of a `record`
// whose `rec_id` is its INTEGER PRIMARY KEY, that copies the rows' payloads
// out and decodes them only once it has ended (a writer never waits for a
// decoding); one that fails is tried again at the next tick, and one that
// keeps failing less and less often. Nothing is announced before a
// baseline has been read (a new file at the database's path gets a new
// baseline). Announcements are bounded texts, spoken in the order of their
// alerts. Resolving their voice may keep the main loop in a nested wait
// (the default voice's probe runs a child process); the ticks that come due
// meanwhile poll and scan as ever, and what they find is spoken with the
// voice being resolved.
//
// Everything except start() and stop() runs on the main loop's thread, the
// thread that makes the monitor (debug builds check it), and so does
// destruction. Services are borrowed and must outlive the monitor.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "App/alerts/notification_payload.h"
#include "App/alerts/sqlite_file_guard.h"
#include "App/speech/speech_service.h"
#include "App/system/talking_alerts.h"
#include "base/expected.h"
#include "base/file.h"
#include "platform/accessibility.h"
#include "platform/confinement.h"
#include "platform/lifetime.h"
#include "platform/log.h"
#include "platform/notifier.h"
#include "platform/paths.h"
#include "platform/task_queue.h"
#include "platform/window_list.h"
#include "platform/workspace.h"

struct sqlite3;

namespace quorrel {

// The system's CancelTalkingAlertForPID: a process id and a flag.
using CancelTalkingAlertForPIDFn = std::function<void(int32_t pid, int32_t flag)>;

// Where the system keeps CancelTalkingAlertForPID.
inline constexpr const char* kCancelTalkingAlertLibraryPath =
    "/System/Library/Frameworks/ApplicationServices.framework/Versions/A/Frameworks/"
    "SpeechSynthesis.framework/SpeechSynthesis";
inline constexpr const char* kCancelTalkingAlertSymbol = "CancelTalkingAlertForPID";

// One banner or alert found in Notification Center.
struct DetectedNCItem {
  std::string key;                     // "nc|" subrole "|" texts "|" description
  std::optional<std::string> appName;  // when the description names the sender
  std::vector<std::string> textParts;  // trimmed, never empty
};

// Where the single-instance lock file goes: its path, or why there is none.
struct LockFileLocation {
  std::optional<std::string> path;
  // Without a path: the folders tried and why none can hold the lock.
  std::string problem;
};

class SpokenAlertsMonitor {
 public:
  // The lock file's name, in the user's runtime folder.
  static constexpr const char* kLockFileName = "com.tanwhisk.quorrel.alerts.lock";
  // The most rows one poll of the notification database reads.
  static constexpr size_t kMaxRecordsPerPoll = 256;
  // The payload bytes past which a poll reads no further row (the first is
  // always read): a poll holds at most this and one payload (a little over
  // 1 MiB) until it has decoded them.
  static constexpr size_t kMaxPayloadBytesPerPoll = size_t{4} << 20;
  // The most ticks from a read of the notification database that failed
  // again to the next try (4.9 s).
  static constexpr int kMaxTicksBetweenFailedReads = 14;
  // One new row of the notification database as a poll read it.
  struct DatabaseRecord;

  struct Services {
    platform::MainLoop& mainLoop;
    const platform::Clock& clock;
    std::shared_ptr<platform::LogSink> logSink;
    SpeechService& speech;
    AlertVoiceSettings& settings;
    platform::Accessibility& accessibility;
    platform::WindowList& windowList;
    platform::Workspace& workspace;
    platform::Notifier& notifier;
    // Looks CancelTalkingAlertForPID up; asked once, at the first silencing.
    std::function<std::optional<CancelTalkingAlertForPIDFn>()> resolveCancelForPID;
    // The single-instance lock file (lockFileLocation(), or the test's
    // own); asked at every attempt to activate.
    std::function<LockFileLocation()> lockFile;
    // The notification database's path; asked afresh every time.
    std::function<std::optional<std::string>()> databasePath = usernotedDatabasePath;
    // How long one read of the notification database may keep the main
    // loop: waiting for a writer's lock and running its statements.
    platform::Duration databaseTimeLimit = platform::seconds(0.1);
    // The texts of a row's payload, or why it is not read. Asked only once
    // the read that found the row has ended, so that the database is never
    // locked while a payload is decoded.
    std::function<base::Expected<std::vector<std::string>, std::string>(std::span<const uint8_t>)>
        payloadTexts = notificationTextParts;
  };

  // The lock file in the user's runtime folder (platform::privateRuntimeFolder),
  // or nothing when the user has none.
  static std::optional<std::string> lockFilePath(const platform::UserDirs& dirs);
  // The same, or, when the user has no private folder, the folders tried
  // and why neither is one.
  static LockFileLocation lockFileLocation(const platform::UserDirs& dirs);

  explicit SpokenAlertsMonitor(Services services);
  // Releases the lock and the observer; delayed work no longer runs.
  ~SpokenAlertsMonitor();
  SpokenAlertsMonitor(const SpokenAlertsMonitor&) = delete;
  SpokenAlertsMonitor& operator=(const SpokenAlertsMonitor&) = delete;

  // From any thread: queue the start or stop steps on the main loop.
  void start();
  void stop();

  // Activation.
  void tryActivateMonitoring();
  void scheduleLockRetryTimer(double intervalSeconds);
  bool tryAcquireLock();
  void beginActiveMonitoring();

  // The notification database.
  //
  // The database's path: the first of the candidates that exists, else the
  // first; nothing only when there is no home folder. On Linux the
  // candidates are $HOME/Library/Group Containers/group.com.apple.usernoted/
  // db2/db and, when $XDG_RUNTIME_DIR is set, $XDG_RUNTIME_DIR/
  // com.apple.notificationcenter/db2/db. Safe from any thread.
  static std::optional<std::string> usernotedDatabasePath();
  // The size and modification time of the database and its "-wal" file.
  static std::string walStamp(const std::string& dbPath);
  void initializeSQLiteBaseline(const std::string& dbPath);
  void pollSQLiteNotifications(const std::string& dbPath);
  std::optional<std::string> displayName(const std::string& bundleIdentifier);

  // Silencing and the announcement.
  const std::optional<CancelTalkingAlertForPIDFn>& cancelForPIDFn();
  void silenceSystemTalkingAlerts(const std::vector<int32_t>& extraPIDs);
  void scheduleFollowupSilencing(const std::vector<int32_t>& pids, bool includeOneSecond);
  void speakAnnouncement(const std::optional<std::string>& appName,
                         const std::vector<std::string>& textParts, bool isModalDialog);
  std::string resolvedPrefix(const TalkingAlertsSettings& settings,
                             const std::optional<std::string>& appName);
  // The alert voice, else the default voice, when neural; else Arvelle.
  // Both are asked at every call; reading the default voice may run the
  // main loop.
  std::string resolvedNeuralVoiceID();

  // Notification Center.
  void attachNotificationCenterObserverIfNeeded();
  void detachNCObserver();
  void axObserverCallback(const platform::AXElementPtr& element, const std::string& notification);
  void scanNotificationCenter(bool isBaseline);

  // Modal dialogs.
  void scanFrontmostDialogs(bool isBaseline);
  std::vector<int32_t> elevatedAlertCandidatePIDs();

 private:
  using KeyTimes = std::map<std::string, platform::MonoTime>;
  static constexpr const char* kNotificationCenterBundleID = "com.apple.notificationcenterui";
  struct Deferral;

  // While one lives (a poll tick, an accessibility callback, a poll of the
  // database), announcements wait to be spoken; the end of the last one
  // speaks them, in order, with one resolution of the voice, and may run
  // the main loop (speakWaitingAnnouncements). Detection itself never waits.
  class VoicePass {
   public:
    explicit VoicePass(SpokenAlertsMonitor& monitor) : monitor_(monitor) {
      ++monitor_.voicePasses_;
    }
    ~VoicePass() {
      if (--monitor_.voicePasses_ == 0) monitor_.speakWaitingAnnouncements();
    }
    VoicePass(const VoicePass&) = delete;
    VoicePass& operator=(const VoicePass&) = delete;

   private:
    SpokenAlertsMonitor& monitor_;
  };

  void defer(const Deferral& deferral);
  void pollTick();
  std::optional<std::string> readableDatabasePath() const;
  void rebaselineIfRecreated(sqlite3* db);
  // Logs a failed read of the database, unless it is the one logged last.
  void logDatabaseFailure(const char* format, int rc, const std::string& message);
  // A read of the database that failed before it read a row: logged, and
  // the next one waits the longer the more such failures came in a row.
  void databaseReadFailed(const char* format, int rc, const std::string& message);
  // After a read that worked: the next failure is logged and tried again
  // at the next tick.
  void forgetDatabaseFailures();
  // `largest` as the baseline of the database file `identity`, whose files
  // had the change stamp `stamp`.
  void recordDatabaseBaseline(int64_t largest,
                              std::optional<sqlite_file_guard::FileIdentity> identity,
                              std::string stamp);
  // Announces the records of one poll in order, those with a text while
  // spoken alerts are on (`alertsEnabled`); logs the rows passed over.
  void announceDatabaseRecords(const std::vector<DatabaseRecord>& records, bool alertsEnabled);
  std::vector<DetectedNCItem> findNotificationItems(const platform::AXElementPtr& element,
                                                    int depth);
  std::optional<DetectedNCItem> extractNotificationItemIfBannerOrAlert(
      const platform::AXElementPtr& element);
  std::vector<std::string> collectStaticTexts(const platform::AXElementPtr& element, int depth,
                                              int limit);
  std::optional<std::string> stringAttr(const platform::AXElementPtr& element,
                                        const std::string& attribute);
  platform::AXElementList childrenAttr(const platform::AXElementPtr& element);
  std::optional<platform::AXElementList> elementsAttr(const platform::AXElementPtr& element,
                                                      const std::string& attribute);
  void processDetectedNCItems(const std::vector<DetectedNCItem>& items, bool isBaseline);
  void pruneDisappearedKeys(KeyTimes& keys, const std::set<std::string>& presentKeys,
                            double graceSeconds);
  platform::AXElementList dialogCandidates(int32_t pid);
  // Speaks the waiting announcements in order, with the voice resolved
  // once for all of them. While a VoicePass lives it leaves them for the
  // pass's end; while the voice is being resolved (the main loop runs
  // meanwhile) it leaves them to that resolution, so a wait never nests in
  // another.
  void speakWaitingAnnouncements();
  // The three steps with which every detector announces an alert.
  void announce(const std::vector<int32_t>& pids, const std::optional<std::string>& appName,
                const std::vector<std::string>& textParts, bool isModalDialog);

  Services services_;
  platform::Logger log_;
  platform::ThreadChecker mainThread_;

  bool cancelForPIDResolved_ = false;
  std::optional<CancelTalkingAlertForPIDFn> cancelForPID_;
  base::UniqueFd lockFD_;
  bool started_ = false;
  bool activeMonitoringStarted_ = false;
  platform::ScheduledHandle lockRetryTimer_;
  platform::ScheduledHandle pollTimer_;
  std::optional<std::string> lastDeferredReason_;
  std::shared_ptr<platform::AXObserver> ncObserver_;
  int32_t ncObservedPID_ = 0;
  bool ncBaselineRecorded_ = false;
  bool dialogBaselineRecorded_ = false;
  KeyTimes activeNCKeys_;
  KeyTimes activeDialogKeys_;
  KeyTimes recentSpokenBodies_;
  int64_t cyclePhraseCursor_ = 0;
  std::optional<std::string> sqliteDBPath_;
  bool sqliteBaselineRecorded_ = false;
  int64_t lastSeenRecId_ = 0;
  std::string lastDBStamp_;
  // The database file of the last baseline.
  std::optional<sqlite_file_guard::FileIdentity> databaseIdentity_;
  int voicePasses_ = 0;
  std::deque<std::string> waitingAnnouncements_;  // texts, oldest first
  bool resolvingVoice_ = false;
  std::string lastDatabaseFailure_;  // as logged; empty after a read that worked
  int databaseRetryTicks_ = 1;       // from the next failed read to the try after it
  int databaseTicksToSkip_ = 0;      // before the next read, after a failed one
  std::string lockFileInUse_;        // the lock file of the last attempt

  // Delayed work does nothing once the monitor is gone.
  platform::Lifetime lifetime_;
};

}  // namespace quorrel
