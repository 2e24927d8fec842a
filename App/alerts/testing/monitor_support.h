// Fakes and fixtures for the alerts monitor's tests: a recording speech
// service, scripted settings, a monitor wired to fakes on virtual time,
// temporary folders, notification databases and accessibility trees.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "App/alerts/spoken_alerts_monitor.h"
#include "platform/accessibility.h"
#include "platform/log.h"
#include "platform/notifier.h"
#include "platform/property_list.h"
#include "platform/testing/fake_accessibility.h"
#include "platform/testing/fake_window_list.h"
#include "platform/testing/fake_workspace.h"
#include "platform/testing/memory_log_sink.h"
#include "platform/testing/recording_notifier.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/virtual_time.h"
#include "platform/window_list.h"
#include "platform/workspace.h"

namespace quorrel::testing {

namespace fs = std::filesystem;

// A folder removed with everything in it at the end of the test.
class TempDir : public platform::testing::TempDir {
 public:
  std::string file(const std::string& name) const { return (path() / name).string(); }
};

inline std::string readFile(const std::string& path) { return platform::testing::fileContents(path); }

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class RecordingSpeechService final : public SpeechService {
 public:
  struct Request {
    std::string voiceID;
    std::string text;
    bool interrupt;
  };

  std::optional<std::string> modelDirectory = "/opt/quorrel/kelvane-31m-en";
  std::vector<Request> requests;
  int prewarms = 0;

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Request& r : requests) out.push_back(r.text);
    return out;
  }

  void prewarmAsync() override { ++prewarms; }
  void speak(const std::string& voiceID, const std::string& text, bool interrupt) override {
    requests.push_back({voiceID, text, interrupt});
  }
  void stop() override {}
  std::optional<std::string> modelDirectoryPath() override { return modelDirectory; }
};

class ScriptedAlertVoiceSettings final : public AlertVoiceSettings {
 public:
  TalkingAlertsSettings settings{.speakAnnouncementsEnabled = true,
                                 .phraseMode = TalkingAlertsPhraseMode::fixedPhrase(3),
                                 .startDelaySeconds = 20.0,
                                 .phrases = {"Alert!", "Attention!", "Excuse me!", "Pardon me!"}};
  std::optional<std::string> alertVoice;
  std::optional<std::string> defaultVoice;
  // Runs while the default voice is read, as the real probe runs the main
  // loop while its child process works.
  std::function<void()> whileReadingDefaultVoice;
  std::vector<std::string> reads;  // "alertVoice", "defaultVoice"

  bool isTalkingAlertsEnabled() override { return settings.speakAnnouncementsEnabled; }
  TalkingAlertsSettings readTalkingAlertsSettings() override { return settings; }
  std::optional<std::string> selectedAlertVoiceID() override {
    reads.push_back("alertVoice");
    return alertVoice;
  }
  std::optional<std::string> readSystemDefaultVoiceID() override {
    reads.push_back("defaultVoice");
    if (whileReadingDefaultVoice) whileReadingDefaultVoice();
    return defaultVoice;
  }
};

inline constexpr int32_t kNotificationCenterPID = 500;

// A monitor on virtual time whose every service is a fake. The lock file
// lives in a folder of the test's own; there is no database until a test
// names one.
struct MonitorHarness {
  TempDir dir;
  platform::VirtualTime time;
  std::shared_ptr<platform::MemoryLogSink> log = std::make_shared<platform::MemoryLogSink>();
  RecordingSpeechService speech;
  ScriptedAlertVoiceSettings settings;
  platform::FakeAccessibility accessibility;
  platform::FakeWindowList windowList;
  platform::FakeWorkspace workspace;
  platform::RecordingNotifier notifier;
  bool cancelAvailable = true;
  int cancelLookups = 0;
  std::vector<std::pair<int32_t, int32_t>> cancelCalls;
  std::string lockPath = dir.file("alerts.lock");  // empty: no private folder
  std::string noLockFolder = "the test's reason";
  std::optional<std::string> databasePath;
  // Long enough that a loaded machine never cuts a test's poll short; tests
  // of a writer's lock make it short.
  platform::Duration databaseTimeLimit = platform::seconds(5);
  std::function<base::Expected<std::vector<std::string>, std::string>(std::span<const uint8_t>)>
      payloadTexts = notificationTextParts;

  MonitorHarness() { workspace.mainBundle = "com.tanwhisk.quorrel"; }

  SpokenAlertsMonitor::Services services() {
    return {
        .mainLoop = time.mainLoop(),
        .clock = time,
        .logSink = log,
        .speech = speech,
        .settings = settings,
        .accessibility = accessibility,
        .windowList = windowList,
        .workspace = workspace,
        .notifier = notifier,
        .resolveCancelForPID = [this]() -> std::optional<CancelTalkingAlertForPIDFn> {
          ++cancelLookups;
          if (!cancelAvailable) return std::nullopt;
          return [this](int32_t pid, int32_t flag) { cancelCalls.emplace_back(pid, flag); };
        },
        .lockFile =
            [this] {
              if (lockPath.empty()) return LockFileLocation{std::nullopt, noLockFolder};
              return LockFileLocation{lockPath, ""};
            },
        .databasePath = [this] { return databasePath; },
        .databaseTimeLimit = databaseTimeLimit,
        .payloadTexts = payloadTexts,
    };
  }

  std::unique_ptr<SpokenAlertsMonitor> makeMonitor() {
    return std::make_unique<SpokenAlertsMonitor>(services());
  }

  // A monitor that has been started and has run its start steps.
  std::unique_ptr<SpokenAlertsMonitor> startedMonitor() {
    auto monitor = makeMonitor();
    monitor->start();
    time.runUntilIdle();
    return monitor;
  }

  void advance(double seconds) { time.advance(platform::seconds(seconds)); }
  // Moves time on by `n` poll ticks, one at a time, so that rounding never
  // moves a tick across the end of the call.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) advance(0.35);
  }

  std::vector<std::string> spoken() const { return speech.texts(); }
  std::vector<std::string> logged() const { return log->messages(); }
  // Logged lines that begin with `prefix`.
  std::vector<std::string> logged(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& m : log->messages()) {
      if (m.starts_with(prefix)) out.push_back(m);
    }
    return out;
  }

  // Notification Center runs as kNotificationCenterPID with one window
  // titled "Notification Center" that holds `content`.
  std::shared_ptr<platform::FakeAXNode> runNotificationCenter(
      platform::AXElementList content = {}) {
    workspace.running.push_back(
        {kNotificationCenterPID, "com.apple.notificationcenterui", "Notification Center"});
    auto window =
        platform::FakeAXNode::make({{"AXTitle", "Notification Center"}}, std::move(content));
    accessibility.application(kNotificationCenterPID)
        ->set("AXWindows", platform::AXElementList{window});
    return window;
  }
};

// Accessibility trees.
namespace ax {

inline platform::AXElementPtr node(platform::FakeAXNode::Attributes attributes,
                                   platform::AXElementList children = {}) {
  return platform::FakeAXNode::make(std::move(attributes), std::move(children));
}
inline platform::AXElementPtr text(const std::string& value) {
  return node({{"AXRole", "AXStaticText"}, {"AXValue", value}});
}
inline platform::AXElementPtr group(platform::AXElementList children) {
  return node({{"AXRole", "AXGroup"}}, std::move(children));
}
inline platform::AXElementPtr button(const std::string& title) {
  return node({{"AXRole", "AXButton"}, {"AXTitle", title}}, {text(title)});
}
inline platform::AXElementList texts(const std::vector<std::string>& values) {
  platform::AXElementList out;
  for (const std::string& v : values) out.push_back(text(v));
  return out;
}
inline platform::AXElementPtr banner(const std::vector<std::string>& values,
                                     std::optional<std::string> description = std::nullopt) {
  platform::FakeAXNode::Attributes attributes{{"AXSubrole", "AXNotificationCenterBanner"}};
  if (description) attributes["AXDescription"] = *description;
  return node(std::move(attributes), texts(values));
}
inline std::shared_ptr<platform::FakeAXNode> fake(const platform::AXElementPtr& element) {
  return std::dynamic_pointer_cast<platform::FakeAXNode>(element);
}

}  // namespace ax

// A payload as the notification database keeps it: {"req": {...}}.
inline std::string notificationPayload(const platform::PropertyValue::Dict& request) {
  return platform::toXmlPropertyList(platform::PropertyValue::Dict{{"req", request}}).value();
}

// A notification database made by the test, with the tables and columns
// the monitor reads, and a connection kept open for writing.
class NotificationDatabaseFile {
 public:
  explicit NotificationDatabaseFile(std::string path, bool wal = false)
      : path_(std::move(path)), wal_(wal) {
    sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    exec("PRAGMA synchronous=OFF");  // the tests need no durability
    if (wal_) exec("PRAGMA journal_mode=WAL");
    exec("CREATE TABLE app (app_id INTEGER PRIMARY KEY, identifier TEXT)");
    exec("CREATE TABLE record (rec_id INTEGER PRIMARY KEY, app_id INTEGER, data BLOB)");
    markWritten();
  }
  ~NotificationDatabaseFile() { sqlite3_close(db_); }
  NotificationDatabaseFile(const NotificationDatabaseFile&) = delete;
  NotificationDatabaseFile& operator=(const NotificationDatabaseFile&) = delete;

  const std::string& path() const { return path_; }

  void addApp(int64_t appId, const std::string& identifier) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO app VALUES (?, ?)", -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, appId);
    sqlite3_bind_text(s, 2, identifier.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(s);
    sqlite3_finalize(s);
    markWritten();
  }

  // A record whose data is `data` (NULL when absent), bound as a blob.
  // The result code of the insert (SQLITE_DONE when it was written).
  int addRecord(int64_t recId, std::optional<int64_t> appId,
                const std::optional<std::string>& data) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO record VALUES (?, ?, ?)", -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, recId);
    if (appId) sqlite3_bind_int64(s, 2, *appId);
    if (data)
      sqlite3_bind_blob(s, 3, data->data(), static_cast<int>(data->size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    markWritten();
    return rc;
  }

  // Runs `sql`; its result code (SQLITE_OK when it ran). The connection
  // never waits for another's lock: it fails with SQLITE_BUSY at once.
  int exec(const std::string& sql) {
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    markWritten();
    return rc;
  }
  // Runs `sql` without marking the file as written: for statements that
  // change nothing in it, such as taking or releasing a lock.
  void execQuietly(const std::string& sql) {
    sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }

 private:
  // The monitor notices changes by the size and modification time of the
  // files. A file system stamps times in ticks of a few milliseconds, so a
  // write that neither grows the file nor falls into a new tick would go
  // unseen; the fixture's writes each move the modification time on by a
  // second instead. A database in WAL mode grows its "-wal" file with every
  // write and needs no help.
  // The count goes on across databases, so that a database made anew at
  // the same path has another time too.
  void markWritten() {
    if (wal_) return;
    static int writes = 0;
    const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000 + ++writes, 0}};
    ::utimensat(AT_FDCWD, path_.c_str(), times, 0);
  }

  std::string path_;
  bool wal_;
  sqlite3* db_ = nullptr;
};

}  // namespace quorrel::testing
