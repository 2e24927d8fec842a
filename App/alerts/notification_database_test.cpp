#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "App/alerts/testing/monitor_support.h"

namespace quorrel {
namespace {

using platform::PropertyValue;
using testing::MonitorHarness;
using testing::NotificationDatabaseFile;
using testing::notificationPayload;
using testing::writeFile;
using Strings = std::vector<std::string>;

std::string payload(const std::string& title, const std::string& body) {
  return notificationPayload({{"titl", title}, {"body", body}});
}

TEST(NotificationDatabase, StartedMonitorSpeaksOnlyRecordsAfterItsBaseline) {
  MonitorHarness h;
  NotificationDatabaseFile db(h.dir.file("db"));
  db.addApp(1, "com.apple.mail");
  h.workspace.installed["com.apple.mail"] = {"/Applications/Mail.app",
                                             PropertyValue::Dict{{"CFBundleName", "Mail"}}};
  for (int id = 1; id <= 40; ++id)
    db.addRecord(id, 1, payload("Old " + std::to_string(id), "Seen before"));
  h.databasePath = db.path();

  auto monitor = h.startedMonitor();
  h.ticks(3);
  EXPECT_EQ(h.logged("SQLite baseline"), Strings{"SQLite baseline initialized: rec_id=40"});
  EXPECT_TRUE(h.spoken().empty());

  db.addRecord(41, 1, payload("Lunch", "At noon"));
  h.ticks(1);
  h.ticks(5);
  EXPECT_EQ(h.spoken(), Strings{"Pardon me! Lunch. At noon."});
  ASSERT_EQ(h.speech.requests.size(), 1u);
  EXPECT_EQ(h.speech.requests[0].voiceID, "com.tanwhisk.quorrel.provider.arvelle");
  EXPECT_FALSE(h.speech.requests[0].interrupt);
  EXPECT_EQ(h.logged("SQLite detected"), Strings{"SQLite detected rec_id=41 app=Mail parts=2"});
}

TEST(NotificationDatabase, ReadsTheTextsOfEveryRowShapeAndConsumesEveryRow) {
  MonitorHarness h;
  h.settings.settings.phraseMode = TalkingAlertsPhraseMode::appName();
  NotificationDatabaseFile db(h.dir.file("db"));
  db.addApp(1, "com.apple.mail");
  db.addApp(2, "_system_center_:com.apple.mail");
  db.addApp(3, "com.example.tools.Widget");
  h.workspace.installed["com.apple.mail"] = {"/Applications/Mail.app/",
                                             PropertyValue::Dict{{"CFBundleDisplayName", "Mail"}}};
  h.databasePath = db.path();
  auto monitor = h.startedMonitor();

  struct Row {
    const char* what;
    std::optional<int64_t> app;
    std::optional<std::string> data;
    std::optional<std::string> spoken;
  };
  const Row rows[] = {
      {"no data", 1, std::nullopt, std::nullopt},
      {"empty data", 1, "", std::nullopt},
      {"not a property list", 1, "{\"titl\": \"json\"}", std::nullopt},
      {"an array", 1, platform::toXmlPropertyList(PropertyValue::Array{"titl", "body"}),
       std::nullopt},
      {"req as a string", 1, platform::toXmlPropertyList(PropertyValue::Dict{{"req", "Hello"}}),
       std::nullopt},
      {"blank parts only", 1, payload("   ", "\n\t"), std::nullopt},
      {"a blank title", 1, payload("   ", " Body text "), "Alert from Mail! Body text."},
      {"the system center's prefix", 2, notificationPayload({{"body", "Only body"}}),
       "Alert from Mail! Only body."},
      {"no installed application", 3,
       notificationPayload({{"titl", "T"}, {"subt", "S!"}, {"body", "B?"}}),
       "Alert from Widget! T. S! B?"},
      {"no application row", 9, payload("Who sent this?", ""), "Alert from Mac! Who sent this?"},
      {"texts that are no strings", 1,
       notificationPayload({{"titl", int64_t{7}}, {"body", "Seven"}}), "Alert from Mail! Seven."},
  };
  Strings expected;
  int64_t id = 0;
  for (const Row& row : rows) {
    db.addRecord(++id, row.app, row.data);
    if (row.spoken) expected.push_back(*row.spoken);
  }
  h.ticks(1);
  EXPECT_EQ(h.spoken(), expected);
  EXPECT_EQ(h.logged("SQLite detected"), (Strings{"SQLite detected rec_id=7 app=Mail parts=1",
                                                  "SQLite detected rec_id=8 app=Mail parts=1",
                                                  "SQLite detected rec_id=9 app=Widget parts=3",
                                                  "SQLite detected rec_id=10 app= parts=1",
                                                  "SQLite detected rec_id=11 app=Mail parts=1"}));

  db.addApp(4, "com.example.other");  // a change without new records
  h.ticks(3);
  EXPECT_EQ(h.spoken().size(), expected.size());
}

TEST(NotificationDatabase, RecordsWhileAlertsAreOffAreConsumedSilently) {
  MonitorHarness h;
  NotificationDatabaseFile db(h.dir.file("db"));
  h.databasePath = db.path();
  auto monitor = h.startedMonitor();
  h.settings.settings.speakAnnouncementsEnabled = false;
  db.addRecord(1, std::nullopt, payload("First", "Off"));
  db.addRecord(2, std::nullopt, payload("Second", "Off"));
  h.ticks(2);
  h.settings.settings.speakAnnouncementsEnabled = true;
  h.ticks(2);
  db.addRecord(3, std::nullopt, payload("Third", "On"));
  h.ticks(1);
  EXPECT_EQ(h.spoken(), Strings{"Pardon me! Third. On."});
  EXPECT_EQ(h.logged("SQLite detected").size(), 1u);
}

TEST(NotificationDatabase, WalDatabaseWithAWriterKeptOpenIsPolledThroughItsWalFile) {
  MonitorHarness h;
  NotificationDatabaseFile db(h.dir.file("db"), /*wal=*/true);
  db.addRecord(1, std::nullopt, payload("Before", "Start"));
  h.databasePath = db.path();
  auto monitor = h.startedMonitor();
  EXPECT_EQ(h.logged("SQLite baseline"), Strings{"SQLite baseline initialized: rec_id=1"});

  const auto mainStamp = [&] {
    const std::string stamp = SpokenAlertsMonitor::walStamp(db.path());
    return stamp.substr(0, stamp.find('|'));
  };
  const std::string mainBefore = mainStamp();
  db.addRecord(2, std::nullopt, payload("Second", "Arrived"));
  h.ticks(1);
  db.addRecord(3, std::nullopt, payload("Third", "Arrived"));
  db.addRecord(4, std::nullopt, payload("Fourth", "Arrived"));
  h.ticks(1);
  EXPECT_EQ(mainStamp(), mainBefore);  // only the "-wal" file changed
  EXPECT_EQ(h.spoken(), (Strings{"Pardon me! Second. Arrived.", "Pardon me! Third. Arrived.",
                                 "Pardon me! Fourth. Arrived."}));
}

TEST(NotificationDatabase, DatabaseMadeAnewIsBaselinedAgain) {
  MonitorHarness h;
  const std::string path = h.dir.file("db");
  auto db = std::make_unique<NotificationDatabaseFile>(path);
  for (int id = 1; id <= 40; ++id)
    db->addRecord(id, std::nullopt, payload("Old", std::to_string(id)));
  h.databasePath = path;
  auto monitor = h.startedMonitor();

  db.reset();
  std::filesystem::remove(path);
  db = std::make_unique<NotificationDatabaseFile>(path);
  for (int id = 1; id <= 3; ++id)
    db->addRecord(id, std::nullopt, payload("Migrated", std::to_string(id)));
  h.ticks(1);
  EXPECT_EQ(h.logged("SQLite baseline"), (Strings{"SQLite baseline initialized: rec_id=40",
                                                  "SQLite baseline initialized: rec_id=3"}));
  db->addRecord(4, std::nullopt, payload("New", "After the move"));
  h.ticks(1);
  EXPECT_EQ(h.spoken(), Strings{"Pardon me! New. After the move."});
}

TEST(NotificationDatabase, StopAndStartTakeANewBaseline) {
  MonitorHarness h;
  NotificationDatabaseFile db(h.dir.file("db"));
  h.databasePath = db.path();
  auto monitor = h.startedMonitor();
  monitor->stop();
  h.time.runUntilIdle();
  db.addRecord(1, std::nullopt, payload("While", "stopped"));
  h.ticks(2);
  monitor->start();
  h.ticks(2);
  db.addRecord(2, std::nullopt, payload("After", "restart"));
  h.ticks(1);
  EXPECT_EQ(h.spoken(), Strings{"Pardon me! After. restart."});
  EXPECT_EQ(h.logged("SQLite baseline").back(), "SQLite baseline initialized: rec_id=1");
}

// Databases that cannot be read: each failure is logged once while the
// monitor tries again, and nothing is announced. At start the baseline
// fails; once it succeeds, no record at or below it is announced. When
// polling, the rows that arrived meanwhile are announced once the database
// reads again.
TEST(NotificationDatabase, FailedReadsAreLoggedOnceAndTriedAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string failure;  // after "SQLite baseline " or "SQLite poll "
  };
  const auto view = [](const std::string& path) {
    NotificationDatabaseFile db(path);
    db.exec("DROP TABLE record");
    // A view over a query that never ends.
    db.exec(
        "CREATE VIEW record AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
        "SELECT i AS rec_id, 1 AS app_id, NULL AS data FROM n");
  };
  const Case cases[] = {
      {"a missing file", [](auto&) {}, "open failed rc=14 err=unable to open database file"},
      {"a file that is no database", [](auto& path) { writeFile(path, std::string(4096, 'x')); },
       "prepare failed rc=26 err=file is not a database"},
      {"a database without the tables",
       [](auto& path) { NotificationDatabaseFile(path).exec("DROP TABLE record"); },
       "prepare failed rc=1 err=no such table: record"},
      {"record as an endless view", view, "prepare failed rc=1 err=record is not a table"},
      {"record as a virtual table",
       [](auto& path) {
         NotificationDatabaseFile db(path);
         db.exec("DROP TABLE record");
         db.exec("CREATE VIRTUAL TABLE record USING fts5(rec_id, app_id, data)");
       },
       "prepare failed rc=1 err=record is not a table"},
      {"app as a view",
       [](auto& path) {
         NotificationDatabaseFile db(path);
         db.exec("DROP TABLE app");
         db.exec("CREATE VIEW APP AS SELECT 1 AS app_id, 'x' AS identifier");
       },
       "prepare failed rc=1 err=APP is not a table"},
      {"record with a generated column",
       [](auto& path) {
         NotificationDatabaseFile db(path);
         db.exec("DROP TABLE record");
         db.exec(
             "CREATE TABLE record (rec_id INTEGER PRIMARY KEY, app_id INTEGER, "
             "data BLOB GENERATED ALWAYS AS (zeroblob(1000)) VIRTUAL)");
       },
       "prepare failed rc=1 err=record has a generated or hidden column"},
      {"app with a stored generated column",
       [](auto& path) {
         NotificationDatabaseFile db(path);
         db.exec("DROP TABLE app");
         db.exec(
             "CREATE TABLE app (app_id INTEGER PRIMARY KEY, name TEXT, "
             "identifier TEXT GENERATED ALWAYS AS (name) STORED)");
       },
       "prepare failed rc=1 err=app has a generated or hidden column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorHarness h;
    const std::string path = h.dir.file("db");
    h.databasePath = path;
    c.make(path);
    // As many polls as ticks that bring the next try of a failed read.
    const auto pollUntilTried = [&](SpokenAlertsMonitor& monitor) {
      for (int i = 0; i < SpokenAlertsMonitor::kMaxTicksBetweenFailedReads; ++i)
        monitor.pollSQLiteNotifications(path);
    };
    {
      auto monitor = h.makeMonitor();
      monitor->initializeSQLiteBaseline(path);
      for (int i = 0; i < 3; ++i) monitor->pollSQLiteNotifications(path);
      EXPECT_EQ(h.logged(), Strings{"SQLite baseline " + c.failure});

      std::filesystem::remove(path);
      NotificationDatabaseFile good(path);
      for (int id = 1; id <= 3; ++id) good.addRecord(id, std::nullopt, payload("Old", "Before"));
      pollUntilTried(*monitor);
      good.addRecord(4, std::nullopt, payload("New", "After"));
      monitor->pollSQLiteNotifications(path);
      EXPECT_EQ(h.logged("SQLite baseline").back(), "SQLite baseline initialized: rec_id=3");
      EXPECT_EQ(h.spoken(), Strings{"Pardon me! New. After."});
    }
    h.log->clear();
    {
      auto monitor = h.makeMonitor();
      monitor->initializeSQLiteBaseline(path);
      std::filesystem::remove(path);
      c.make(path);
      for (int i = 0; i < 3; ++i) monitor->pollSQLiteNotifications(path);
      EXPECT_EQ(h.logged("SQLite poll"), Strings{"SQLite poll " + c.failure});

      std::filesystem::remove(path);
      NotificationDatabaseFile good(path);
      for (int id = 1; id <= 5; ++id)
        good.addRecord(id, std::nullopt, payload("Late", std::to_string(id)));
      pollUntilTried(*monitor);
      // A new file: its rows at the first read are its baseline.
      EXPECT_EQ(h.logged("SQLite baseline").back(), "SQLite baseline initialized: rec_id=5");
      good.addRecord(6, std::nullopt, payload("Late", "6"));
      monitor->pollSQLiteNotifications(path);
      EXPECT_EQ(h.spoken(), (Strings{"Pardon me! New. After.", "Pardon me! Late. 6."}));
    }
  }
}

// `bytes` as a blob literal of SQL.
std::string blobLiteral(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string literal = "X'";
  for (const unsigned char byte : bytes) {
    literal += kHex[byte >> 4];
    literal += kHex[byte & 15];
  }
  return literal + "'";
}

// The record ids `first` to `last` as SQL literals.
Strings integerIds(int first, int last) {
  Strings ids;
  for (int id = first; id <= last; ++id) ids.push_back(std::to_string(id));
  return ids;
}

// A `record` whose rec_id is anything but its INTEGER PRIMARY KEY may hold
// text or a real number there, which a poll can neither pass nor order
// with the integers: such a table is refused like a view, whatever rows it
// holds, with one line in the log, and nothing of it is announced. The
// system's key in the other ways SQL declares it is read as usual.
TEST(NotificationDatabase, ARecordWhoseRecIdIsNotItsIntegerKeyIsRefused) {
  struct Case {
    const char* name;
    const char* table;
    Strings atStart;  // rec_id literals of the rows there at start
    Strings later;    // of the rows added after it, one per tick
    bool read;        // else refused
  };
  Strings textIds;
  for (int n = 1; n <= 300; ++n) textIds.push_back("'alert-" + std::to_string(n) + "'");
  Strings oldRowsAndText = integerIds(1, 40);
  oldRowsAndText.push_back("'text'");
  const char* kPlain = "CREATE TABLE record (rec_id, app_id, data)";
  const Case cases[] = {
      {"300 rows with a text id", kPlain, {}, textIds, false},
      {"a text row at start", kPlain, oldRowsAndText, {"41"}, false},
      {"a real id", kPlain, integerIds(1, 40), {"40.5", "41"}, false},
      {"an INTEGER column without key", "CREATE TABLE record (rec_id INTEGER, app_id, data)",
       oldRowsAndText, {"41"}, false},
      {"a text key", "CREATE TABLE record (rec_id TEXT PRIMARY KEY, app_id, data)",
       oldRowsAndText, {"41"}, false},
      {"a descending key", "CREATE TABLE record (rec_id INTEGER PRIMARY KEY DESC, app_id, data)",
       oldRowsAndText, {"41"}, false},
      {"a table without row ids",
       "CREATE TABLE record (rec_id INTEGER PRIMARY KEY, app_id, data) WITHOUT ROWID",
       oldRowsAndText, {"41"}, false},
      {"a key of two columns",
       "CREATE TABLE record (rec_id INTEGER, app_id INTEGER, data, PRIMARY KEY (rec_id, app_id))",
       oldRowsAndText, {"41"}, false},
      {"the key in capitals", "CREATE TABLE RECORD (REC_ID integer primary key, app_id, data)",
       integerIds(1, 40), {"41", "42"}, true},
      {"the key as a table constraint",
       "CREATE TABLE record (rec_id INTEGER, app_id, data, PRIMARY KEY (rec_id DESC))",
       integerIds(1, 40), {"41", "42"}, true},
      {"a strict table with its own ids",
       "CREATE TABLE record (rec_id INTEGER PRIMARY KEY AUTOINCREMENT, app_id INTEGER, "
       "data BLOB) STRICT",
       integerIds(1, 40), {"41", "42"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorHarness h;
    NotificationDatabaseFile db(h.dir.file("db"));
    db.exec("DROP TABLE record");
    db.exec(c.table);
    const auto add = [&](const std::string& id) {
      db.exec("INSERT INTO record VALUES (" + id + ", NULL, " + blobLiteral(payload("Row", id)) +
              ")");
    };
    for (const std::string& id : c.atStart) add(id);
    h.databasePath = db.path();
    auto monitor = h.startedMonitor();
    Strings expected;
    for (const std::string& id : c.later) {
      add(id);
      h.ticks(1);
      if (c.read) expected.push_back("Pardon me! Row. " + id + ".");
    }
    h.ticks(30);
    EXPECT_EQ(h.spoken(), expected);
    if (c.read) {
      EXPECT_EQ(h.logged("SQLite baseline"), Strings{"SQLite baseline initialized: rec_id=40"});
    } else {
      EXPECT_EQ(h.logged("SQLite"),
                Strings{"SQLite baseline prepare failed rc=1 err=record's rec_id is not its "
                        "INTEGER PRIMARY KEY"});
    }
  }
}

// A FIFO at the database's path is no database: the readability test and
// the opens refuse it at once instead of waiting for a writer.
TEST(NotificationDatabase, AFifoAtTheDatabasePathNeverBlocks) {
  MonitorHarness h;
  const std::string path = h.dir.file("db");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  h.databasePath = path;
  auto monitor = h.startedMonitor();
  h.ticks(1);
  EXPECT_EQ(h.logged("Monitoring deferred"),
            Strings{"Monitoring deferred: neither Accessibility nor usernoted DB access granted "
                    "yet (pid=" + std::to_string(::getpid()) + ")."});
  h.makeMonitor()->initializeSQLiteBaseline(path);
  EXPECT_EQ(h.logged("SQLite"),
            Strings{"SQLite baseline open failed rc=14 err=db is not a regular file"});
}

// Runs `read` on this thread while a watchdog stands by. When `read` has not
// returned after two seconds it is stuck on the FIFO at `fifo`: the watchdog
// runs `whileStuck`, then feeds the FIFO (reached under a second name, for
// `whileStuck` may remove the first) until `read` returns. Whether `read`
// was stuck.
bool stuckOnFifo(const std::string& fifo, const std::function<void()>& read,
                 const std::function<void()>& whileStuck) {
  const std::string second = fifo + ".second";
  EXPECT_EQ(::link(fifo.c_str(), second.c_str()), 0);
  std::atomic<bool> done{false};
  bool stuck = false;
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done) return;
    stuck = true;
    whileStuck();
    ::chmod(second.c_str(), 0600);
    while (!done) {
      const int fd = ::open(second.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        static const char zeros[4096] = {};
        [[maybe_unused]] const ssize_t written = ::write(fd, zeros, sizeof zeros);
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  read();
  done = true;
  watchdog.join();
  ::unlink(second.c_str());
  return stuck;
}

// SQLite opens the files beside the database itself, by name. A FIFO there
// (a journal; a WAL or shared-memory file of mode 0444, which a reader opens
// read-only) is refused at once: the failure is logged once and tried
// again, and a writer is never locked out by a reader stuck in it.
// Once the FIFO is gone, the rows are read.
TEST(NotificationDatabase, AFifoBesideTheDatabaseNeverBlocks) {
  struct Case {
    const char* suffix;
    bool wal;
    mode_t mode;
    std::string failure;
  };
  const Case cases[] = {
      {"-journal", false, 0600,
       "SQLite poll prepare failed rc=8 err=db-journal is not a regular file"},
      {"-wal", true, 0444, "SQLite poll prepare failed rc=14 err=db-wal is not a regular file"},
      {"-shm", true, 0444, "SQLite poll prepare failed rc=14 err=db-shm is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    MonitorHarness h;
    const std::string path = h.dir.file("db");
    auto db = std::make_unique<NotificationDatabaseFile>(path, c.wal);
    db->addRecord(1, std::nullopt, payload("Old", "Seen"));
    h.databasePath = path;
    auto monitor = h.startedMonitor();
    db->addRecord(2, std::nullopt, payload("Second", "Before the FIFO"));
    db.reset();  // in WAL mode, its files go with the last connection
    const std::string fifo = path + c.suffix;
    ASSERT_EQ(::mkfifo(fifo.c_str(), c.mode), 0);

    std::optional<int> writer;
    const auto write = [&] {
      ::unlink(fifo.c_str());
      NotificationDatabaseFile w(path, c.wal);
      writer = w.addRecord(3, std::nullopt, payload("Third", "After it"));
    };
    // A writer while the reader is stuck. (In WAL mode a reader stuck in
    // the open of the shared-memory file holds a lock of SQLite's own that
    // a writer of this process would wait for: there the writer comes after.)
    const bool stuck = stuckOnFifo(
        fifo, [&] { monitor->pollSQLiteNotifications(path); },
        [&] {
          if (!c.wal) write();
        });
    EXPECT_FALSE(stuck);
    monitor->pollSQLiteNotifications(path);
    EXPECT_EQ(h.logged("SQLite poll"), Strings{c.failure});
    if (!writer) write();
    EXPECT_EQ(writer, SQLITE_DONE);  // not "database is locked" behind a stuck reader
    h.ticks(SpokenAlertsMonitor::kMaxTicksBetweenFailedReads);
    EXPECT_EQ(h.spoken(),
              (Strings{"Pardon me! Second. Before the FIFO.", "Pardon me! Third. After it."}));
  }
}

// A link at the database's path is not followed: the file it leads to is
// neither counted as the database nor read.
TEST(NotificationDatabase, ALinkAtTheDatabasePathIsNotFollowed) {
  MonitorHarness h;
  NotificationDatabaseFile target(h.dir.file("elsewhere"));
  target.addRecord(1, std::nullopt, payload("Not", "Mine"));
  const std::string path = h.dir.file("db");
  ASSERT_EQ(::symlink(target.path().c_str(), path.c_str()), 0);
  h.databasePath = path;
  auto monitor = h.startedMonitor();
  EXPECT_EQ(h.logged("Monitoring deferred").size(), 1u);
  monitor->initializeSQLiteBaseline(path);
  EXPECT_EQ(h.logged("SQLite"), Strings{"SQLite baseline open failed rc=14 err=db is a link"});
}

// The peak of SQLite's memory while `read` runs, above what it held before.
int64_t sqlitePeakDuring(const std::function<void()>& read) {
  sqlite3_int64 before = 0, peak = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &before, &peak, /*resetFlag=*/1);
  read();
  sqlite3_int64 now = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &peak, 0);
  return peak - before;
}

// A value longer than any payload the monitor reads (1 MiB) fails its row:
// the row is logged and passed over, the rows after it are read, and the
// read never holds the value in memory.
TEST(NotificationDatabase, AnOversizeValueFailsItsRowAndTheRowsAfterItAreRead) {
  MonitorHarness h;
  NotificationDatabaseFile db(h.dir.file("db"));
  db.addApp(1, "com.example.small");
  db.exec("INSERT INTO app VALUES (2, CAST(zeroblob(3000000) AS TEXT))");
  db.addRecord(1, 1, payload("Old", "Seen"));
  h.databasePath = db.path();
  auto monitor = h.startedMonitor();
  db.exec("INSERT INTO record VALUES (2, 1, zeroblob(16000000))");
  db.addRecord(3, 1, payload("Third", "After a big one"));
  db.addRecord(4, 2, payload("Fourth", "From a big name"));
  db.addRecord(5, 1, payload("Fifth", "Last"));
  const int64_t peak = sqlitePeakDuring([&] { h.ticks(1); });
  EXPECT_LT(peak, 4 << 20);
  EXPECT_EQ(h.spoken(),
            (Strings{"Pardon me! Third. After a big one.", "Pardon me! Fifth. Last."}));
  EXPECT_EQ(h.logged("SQLite poll"),
            (Strings{"SQLite poll passed over rec_id=2 rc=18 err=string or blob too big",
                     "SQLite poll passed over rec_id=4 rc=18 err=string or blob too big"}));
  db.addRecord(6, 1, payload("Sixth", "Later"));
  h.ticks(1);
  EXPECT_EQ(h.spoken().back(), "Pardon me! Sixth. Later.");
}

// A row whose payload is not read passes over with its reason, logged once,
// whatever its size: one of more than 1 MiB, up to the little more that
// SQLite hands over, as one SQLite refuses to read; and so does a payload
// that is no property list. One of exactly 1 MiB is spoken.
TEST(NotificationDatabase, EveryPayloadNotReadIsLoggedOnceAsPassedOver) {
  constexpr size_t kMebibyte = size_t{1} << 20;
  // A payload of `size` bytes: its property list, then line feeds.
  const auto sized = [](const std::string& title, size_t size) {
    std::string p = payload(title, "Padded");
    p.append(size - p.size(), '\n');
    return p;
  };
  MonitorHarness h;
  NotificationDatabaseFile db(h.dir.file("db"));
  h.databasePath = db.path();
  auto monitor = h.startedMonitor();
  db.addRecord(1, std::nullopt, sized("Exactly a mebibyte", kMebibyte));
  db.addRecord(2, std::nullopt, sized("One byte more", kMebibyte + 1));
  db.addRecord(3, std::nullopt, sized("Near what SQLite reads", kMebibyte + (60 << 10)));
  db.addRecord(4, std::nullopt, "{\"titl\": \"json\"}");
  db.exec("INSERT INTO record VALUES (5, NULL, zeroblob(2000000))");
  db.addRecord(6, std::nullopt, payload("After", "Them"));
  h.ticks(1);
  EXPECT_EQ(h.spoken(), (Strings{"Pardon me! Exactly a mebibyte. Padded.", "Pardon me! After. Them."}));
  const Strings passedOver = {
      "SQLite poll passed over rec_id=2 payload=larger than 1048576 bytes",
      "SQLite poll passed over rec_id=3 payload=larger than 1048576 bytes",
      "SQLite poll passed over rec_id=4 payload=not a property list",
      "SQLite poll passed over rec_id=5 rc=18 err=string or blob too big",
  };
  EXPECT_EQ(h.logged("SQLite poll"), passedOver);

  db.addRecord(7, std::nullopt, payload("Later", "Still"));
  h.ticks(3);
  EXPECT_EQ(h.spoken().back(), "Pardon me! Later. Still.");
  EXPECT_EQ(h.logged("SQLite poll"), passedOver);
}

// The database's file is replaced (deleted and made anew, or another file
// renamed over it): its identity is part of the change stamp, and the new
// file is baselined at its first read; none of the rows it holds then is
// announced, whatever their ids.
TEST(NotificationDatabase, ANewFileAtTheDatabasePathIsBaselined) {
  struct Case {
    const char* name;
    int before;  // rows of the first file
    int after;   // rows of the new one
    bool renamed;
  };
  const Case cases[] = {
      {"deleted and made anew with more rows", 40, 45, false},
      {"deleted and made anew from an old copy", 11, 40, false},
      {"another database renamed over it", 40, 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorHarness h;
    const std::string path = h.dir.file("db");
    auto db = std::make_unique<NotificationDatabaseFile>(path);
    for (int id = 1; id <= c.before; ++id)
      db->addRecord(id, std::nullopt, payload("Old", std::to_string(id)));
    h.databasePath = path;
    auto monitor = h.startedMonitor();

    const std::string made = c.renamed ? h.dir.file("other") : path;
    db.reset();
    if (!c.renamed) std::filesystem::remove(path);
    db = std::make_unique<NotificationDatabaseFile>(made);
    for (int id = 1; id <= c.after; ++id)
      db->addRecord(id, std::nullopt, payload("Known", std::to_string(id)));
    if (c.renamed) std::filesystem::rename(made, path);
    h.ticks(2);
    EXPECT_TRUE(h.spoken().empty());
    EXPECT_EQ(h.logged("SQLite baseline").back(),
              "SQLite baseline initialized: rec_id=" + std::to_string(c.after));

    db.reset();
    NotificationDatabaseFile current(path);
    current.addRecord(c.after + 1, std::nullopt, payload("New", "At last"));
    h.ticks(1);
    EXPECT_EQ(h.spoken(), Strings{"Pardon me! New. At last."});
  }
}

// A writer's lock while the monitor starts: the baseline fails and is
// tried again; the records written meanwhile are never announced, only
// those after the baseline.
TEST(NotificationDatabase, ALockedDatabaseAtStartReplaysNothing) {
  MonitorHarness h;
  h.databaseTimeLimit = platform::seconds(0.02);  // gives up on the lock soon
  NotificationDatabaseFile db(h.dir.file("db"));
  for (int id = 1; id <= 40; ++id)
    db.addRecord(id, std::nullopt, payload("Old", std::to_string(id)));
  h.databasePath = db.path();
  db.execQuietly("BEGIN EXCLUSIVE");
  auto monitor = h.startedMonitor();
  h.ticks(3);
  db.addRecord(41, std::nullopt, payload("Written", "while locked"));
  db.execQuietly("COMMIT");
  h.ticks(SpokenAlertsMonitor::kMaxTicksBetweenFailedReads);
  EXPECT_EQ(h.logged("SQLite baseline"),
            (Strings{"SQLite baseline prepare failed rc=5 err=database is locked",
                     "SQLite baseline initialized: rec_id=41"}));
  db.addRecord(42, std::nullopt, payload("Lunch", "At noon"));
  h.ticks(1);
  EXPECT_EQ(h.spoken(), Strings{"Pardon me! Lunch. At noon."});
}

// A writer holds the lock while a poll wants to read new rows. The read
// gives up within the time limit and, after this first failure, the next
// tick tries again, although the files did not change once the lock was
// released.
TEST(NotificationDatabase, ABusyDatabaseIsReadAgainAtTheNextTick) {
  MonitorHarness h;
  h.databaseTimeLimit = platform::seconds(0.02);  // gives up on the lock soon
  NotificationDatabaseFile db(h.dir.file("db"));
  db.addRecord(1, std::nullopt, payload("Old", "Seen"));
  h.databasePath = db.path();
  auto monitor = h.startedMonitor();
  db.addRecord(2, std::nullopt, payload("Second", "Waits for the lock"));
  db.execQuietly("BEGIN EXCLUSIVE");
  h.ticks(1);
  EXPECT_TRUE(h.spoken().empty());
  const std::string stamp = SpokenAlertsMonitor::walStamp(db.path());
  db.execQuietly("COMMIT");
  ASSERT_EQ(SpokenAlertsMonitor::walStamp(db.path()), stamp);
  h.ticks(1);
  EXPECT_EQ(h.spoken(), Strings{"Pardon me! Second. Waits for the lock."});
  EXPECT_EQ(h.logged("SQLite poll"),
            Strings{"SQLite poll prepare failed rc=5 err=database is locked"});
}

// Counts the connections to SQLite this process opens while it lives: one
// for each read of the monitor.
class SQLiteOpenCount {
 public:
  SQLiteOpenCount() {
    count_ = 0;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&counted));
  }
  ~SQLiteOpenCount() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&counted)); }
  SQLiteOpenCount(const SQLiteOpenCount&) = delete;
  SQLiteOpenCount& operator=(const SQLiteOpenCount&) = delete;

  int operator()() const { return count_; }

 private:
  static int counted(sqlite3*, char**, const sqlite3_api_routines*) {
    ++count_;
    return SQLITE_OK;
  }
  static inline std::atomic<int> count_{0};
};

// Moves `h` on by `ticks` ticks, one at a time: the ticks from each read of
// the database (a connection `opens` counts) to the next.
std::vector<int> ticksBetweenReads(MonitorHarness& h, const SQLiteOpenCount& opens, int ticks) {
  std::vector<int> between;
  int last = 0;
  for (int tick = 1; tick <= ticks; ++tick) {
    const int before = opens();
    h.ticks(1);
    if (opens() == before) continue;
    if (last != 0) between.push_back(tick - last);
    last = tick;
  }
  return between;
}

// A read that fails the same way at every try (here a poll whose join with
// an `app` without key outlasts the time limit) is logged once and tried
// again less and less often, at last every kMaxTicksBetweenFailedReads
// ticks, for good. Once it works, the next failure is tried again at the
// next tick.
TEST(NotificationDatabase, AReadThatKeepsFailingIsTriedLessAndLessOften) {
  MonitorHarness h;
  h.databaseTimeLimit = platform::Duration::zero();
  NotificationDatabaseFile db(h.dir.file("db"));
  db.exec("DROP TABLE app");
  db.exec("CREATE TABLE app (app_id INTEGER, identifier TEXT)");
  db.exec(
      "INSERT INTO app WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < 5000) SELECT i, 'com.example.app' || i FROM n");
  db.addRecord(1, 1, payload("Old", "Seen"));
  h.databasePath = db.path();
  auto monitor = h.startedMonitor();
  const SQLiteOpenCount opens;
  const int most = SpokenAlertsMonitor::kMaxTicksBetweenFailedReads;

  db.addRecord(2, 1, payload("Second", "Waits"));
  EXPECT_EQ(ticksBetweenReads(h, opens, 1 + 2 + 4 + 8 + 3 * most + 1),
            (std::vector<int>{1, 2, 4, 8, most, most, most}));
  EXPECT_EQ(h.logged("SQLite"), (Strings{"SQLite baseline initialized: rec_id=1",
                                         "SQLite poll read failed rc=9 err=interrupted"}));
  EXPECT_TRUE(h.spoken().empty());

  db.exec("CREATE INDEX app_by_id ON app (app_id)");
  h.ticks(most);
  EXPECT_EQ(h.spoken(), Strings{"Pardon me! Second. Waits."});
  h.ticks(1);  // past the time limit after one row: this tick finds no more

  db.exec("DROP INDEX app_by_id");
  db.addRecord(3, 1, payload("Third", "Waits"));
  EXPECT_EQ(ticksBetweenReads(h, opens, 1 + 2 + 4 + 1), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(h.logged("SQLite poll"), (Strings{"SQLite poll read failed rc=9 err=interrupted",
                                              "SQLite poll read failed rc=9 err=interrupted"}));
}

// Makes the page of the database file at `path` that holds `marker`
// malformed: a read fails once it comes to that page. Returns what puts
// the page back.
std::function<void()> spoilPageHolding(const std::string& path, const std::string& marker) {
  const std::string bytes = testing::readFile(path);
  const size_t at = bytes.find(marker);
  EXPECT_NE(at, std::string::npos) << marker;
  if (at == std::string::npos || bytes.size() < 100) return [] {};
  const unsigned headerSize = (static_cast<unsigned char>(bytes[16]) << 8) |
                              static_cast<unsigned char>(bytes[17]);
  const size_t pageSize = headerSize == 1 ? 65536 : headerSize;
  const off_t page = static_cast<off_t>(at / pageSize * pageSize);
  const char kind = bytes[static_cast<size_t>(page)];  // the kind of b-tree page
  const auto writeKind = [path, page](char value) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(::pwrite(fd, &value, 1, page), 1);
    ::close(fd);
  };
  writeKind('\xff');
  return [writeKind, kind] { writeKind(kind); };
}

// A read that reads rows and then fails (here at a malformed page) counts
// as one that worked for the pace of tries: however often reads failed
// before it, the next tick goes on after its rows, and a failure there is
// tried again at the next tick, then less and less often again.
TEST(NotificationDatabase, AReadThatFailsAfterSomeRowsIsTriedAgainAtTheNextTick) {
  MonitorHarness h;
  NotificationDatabaseFile db(h.dir.file("db"));
  db.addRecord(1, std::nullopt, payload("Old", "Seen"));
  h.databasePath = db.path();
  auto monitor = h.startedMonitor();
  const SQLiteOpenCount opens;
  // Rows of about a kilobyte, a few to a page, each with a mark of its own.
  const auto mark = [](int id) { return "[" + std::to_string(id) + "]"; };
  for (int id = 2; id <= 13; ++id)
    db.addRecord(id, std::nullopt, payload("Row", mark(id) + std::string(1000, '.')));

  // Four reads fail before their first row, at ticks 1, 2, 4 and 8: the
  // next try is 8 ticks away.
  const std::function<void()> repairFirst = spoilPageHolding(db.path(), mark(2));
  EXPECT_EQ(ticksBetweenReads(h, opens, 8), (std::vector<int>{1, 2, 4}));
  EXPECT_TRUE(h.spoken().empty());

  // That try reads the rows up to the page of row 9; the tries after it
  // come at the next tick, then 1 and 2 ticks later.
  repairFirst();
  spoilPageHolding(db.path(), mark(9));
  EXPECT_EQ(ticksBetweenReads(h, opens, 8 + 4), (std::vector<int>{1, 1, 2}));
  ASSERT_FALSE(h.spoken().empty());
  EXPECT_TRUE(h.spoken().front().starts_with("Pardon me! Row. " + mark(2))) << h.spoken().front();
  for (const std::string& spoken : h.spoken())
    EXPECT_EQ(spoken.find(mark(9)), std::string::npos) << spoken;
  EXPECT_EQ(h.logged("SQLite poll"),
            Strings{"SQLite poll read failed rc=11 err=database disk image is malformed"});
}

// A poll whose time limit passes between rows keeps what it read: the next
// tick goes on from there, and nothing counts as failed.
TEST(NotificationDatabase, APollPastItsTimeLimitGoesOnAtTheNextTick) {
  MonitorHarness h;
  h.databaseTimeLimit = platform::Duration::zero();  // one row per poll
  NotificationDatabaseFile db(h.dir.file("db"), /*wal=*/true);
  h.databasePath = db.path();
  auto monitor = h.startedMonitor();
  for (int id = 1; id <= 3; ++id)
    db.addRecord(id, std::nullopt, payload("Row", std::to_string(id)));
  h.ticks(1);
  EXPECT_EQ(h.spoken(), Strings{"Pardon me! Row. 1."});
  h.ticks(2);
  EXPECT_EQ(h.spoken(),
            (Strings{"Pardon me! Row. 1.", "Pardon me! Row. 2.", "Pardon me! Row. 3."}));
  EXPECT_TRUE(h.logged("SQLite poll").empty());  // nothing failed
}

// A payload that takes long to decode (0.9 MB: an array of 80,000 integers
// beside "req") is decoded once the read has ended. Readers of a database
// with a rollback journal lock writers out, yet a writer that waits for no
// lock gets in at every decoding, and the rows are spoken.
TEST(NotificationDatabase, PayloadsAreDecodedOnceTheDatabaseIsClosed) {
  MonitorHarness h;
  NotificationDatabaseFile db(h.dir.file("db"));
  db.addRecord(1, std::nullopt, payload("Old", "Seen"));
  h.databasePath = db.path();
  std::vector<int> writesWhileDecoding;
  h.payloadTexts = [&](std::span<const uint8_t> bytes) {
    writesWhileDecoding.push_back(db.exec("INSERT INTO app (identifier) VALUES ('decoding')"));
    return notificationTextParts(bytes);
  };
  auto monitor = h.startedMonitor();

  PropertyValue::Array numbers;
  for (int64_t n = 0; n < 80'000; ++n) numbers.emplace_back(n * 26'843);
  const std::string big =
      platform::encodePropertyList(
          PropertyValue::Dict{
              {"req", PropertyValue::Dict{{"titl", "Big"}, {"body", "Numbers beside it"}}},
              {"numbers", std::move(numbers)}},
          platform::PropertyListForm::kBinary)
          .value();
  ASSERT_GT(big.size(), 850'000u);
  db.addRecord(2, std::nullopt, big);
  db.addRecord(3, std::nullopt, payload("After", "It"));
  h.ticks(1);
  EXPECT_EQ(writesWhileDecoding, (std::vector<int>{SQLITE_OK, SQLITE_OK}));
  EXPECT_EQ(h.spoken(), (Strings{"Pardon me! Big. Numbers beside it.", "Pardon me! After. It."}));
}

// Rows whose payloads are a megabyte each (binary, with a megabyte of data
// beside "req"): a poll reads rows until their payloads reach
// kMaxPayloadBytesPerPoll, and holds no more until it has decoded them; the
// rest follow at the next ticks, in order.
TEST(NotificationDatabase, APollHoldsABoundedAmountOfPayloads) {
  MonitorHarness h;
  NotificationDatabaseFile db(h.dir.file("db"), /*wal=*/true);
  h.databasePath = db.path();
  auto monitor = h.startedMonitor();
  size_t rowBytes = 0;
  const int total = 7;
  for (int id = 1; id <= total; ++id) {
    const std::string data =
        platform::encodePropertyList(
            PropertyValue::Dict{
                {"req", PropertyValue::Dict{{"titl", std::to_string(id)}, {"body", "Long"}}},
                {"pad", PropertyValue::Data(1'000'000, uint8_t{'w'})}},
            platform::PropertyListForm::kBinary)
            .value();
    rowBytes = data.size();
    db.addRecord(id, std::nullopt, data);
  }
  const size_t perPoll = (SpokenAlertsMonitor::kMaxPayloadBytesPerPoll + rowBytes - 1) / rowBytes;
  ASSERT_LT(perPoll, static_cast<size_t>(total));
  h.ticks(1);
  EXPECT_EQ(h.spoken().size(), perPoll);
  h.ticks(1);
  Strings expected;
  for (int id = 1; id <= total; ++id) expected.push_back("Pardon me! " + std::to_string(id) + ". Long.");
  EXPECT_EQ(h.spoken(), expected);
}

// Resolving the voice of an announcement may keep the main loop for as long
// as the default voice's probe takes (here its time-out, 6 s): the poll goes
// on meanwhile, and a row that arrives then is detected at the next tick and
// spoken with that voice, after the rows before it. One wait at a time.
TEST(NotificationDatabase, AnAnnouncementWaitingForItsVoiceNeverHoldsThePoll) {
  MonitorHarness h;
  NotificationDatabaseFile db(h.dir.file("db"), /*wal=*/true);
  db.addRecord(1, std::nullopt, payload("Old", "Seen"));
  h.databasePath = db.path();
  auto monitor = h.startedMonitor();
  int waits = 0;
  Strings detectedWithinATick;
  h.settings.whileReadingDefaultVoice = [&] {
    if (++waits > 1) return;
    platform::MainLoop& loop = h.time.mainLoop();
    loop.postAfter(platform::seconds(1.0),
                   [&] { db.addRecord(4, std::nullopt, payload("Row", "4")); });
    loop.postAfter(platform::seconds(1.0 + 0.35),
                   [&] { detectedWithinATick = h.logged("SQLite detected"); });
    loop.pump(platform::seconds(6.0));
  };
  db.addRecord(2, std::nullopt, payload("Row", "2"));
  db.addRecord(3, std::nullopt, payload("Row", "3"));
  h.ticks(1);
  EXPECT_EQ(detectedWithinATick, (Strings{"SQLite detected rec_id=2 app= parts=2",
                                          "SQLite detected rec_id=3 app= parts=2",
                                          "SQLite detected rec_id=4 app= parts=2"}));
  h.ticks(3);
  EXPECT_EQ(h.spoken(),
            (Strings{"Pardon me! Row. 2.", "Pardon me! Row. 3.", "Pardon me! Row. 4."}));
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(h.logged("SQLite detected").size(), 3u);
}

// More new rows than one poll reads: the rest follow at the next tick.
TEST(NotificationDatabase, APollReadsABoundedNumberOfRows) {
  MonitorHarness h;
  NotificationDatabaseFile db(h.dir.file("db"), /*wal=*/true);
  h.databasePath = db.path();
  auto monitor = h.startedMonitor();
  const int total = static_cast<int>(SpokenAlertsMonitor::kMaxRecordsPerPoll) + 3;
  db.exec("BEGIN");
  for (int id = 1; id <= total; ++id)
    db.addRecord(id, std::nullopt, payload("Row", std::to_string(id)));
  db.exec("COMMIT");
  h.ticks(1);
  EXPECT_EQ(h.spoken().size(), SpokenAlertsMonitor::kMaxRecordsPerPoll);
  h.ticks(1);
  ASSERT_EQ(h.spoken().size(), static_cast<size_t>(total));
  EXPECT_EQ(h.spoken().back(), "Pardon me! Row. " + std::to_string(total) + ".");
}

// A body of 0.9 MB: the announcement is its first words, at most 500
// characters, cut where a word ends.
TEST(NotificationDatabase, AHugeBodyIsAnnouncedAsABoundedText) {
  MonitorHarness h;
  NotificationDatabaseFile db(h.dir.file("db"));
  h.databasePath = db.path();
  auto monitor = h.startedMonitor();
  std::string body;
  while (body.size() < 900'000) body += "lorem ipsum dolor ";
  db.addRecord(1, std::nullopt, payload("Huge", body));
  h.ticks(1);
  ASSERT_EQ(h.spoken().size(), 1u);
  const std::string spoken = h.spoken()[0];
  EXPECT_LE(spoken.size(), 500u);
  EXPECT_GT(spoken.size(), 480u);
  EXPECT_TRUE(spoken.starts_with("Pardon me! Huge. lorem ipsum dolor lorem"));
  const std::string last = spoken.substr(spoken.rfind(' ') + 1);
  EXPECT_TRUE(last == "lorem" || last == "ipsum" || last == "dolor") << last;
}

// A body that is one word of 0.9 MB: the announcement is cut at the bound,
// not dropped back to the last white space before the word.
TEST(NotificationDatabase, AOneWordBodyIsCutAtTheBound) {
  MonitorHarness h;
  h.settings.settings.phraseMode = TalkingAlertsPhraseMode::fixedPhrase(1);
  NotificationDatabaseFile db(h.dir.file("db"));
  h.databasePath = db.path();
  auto monitor = h.startedMonitor();
  db.addRecord(1, std::nullopt, payload("Big", std::string(900'000, 'w')));
  h.ticks(1);
  ASSERT_EQ(h.spoken().size(), 1u);
  EXPECT_EQ(h.spoken()[0], "Attention! Big. " + std::string(500 - 16, 'w'));
}

// A burst of 200 records in one poll: the default voice is read once for
// the poll, not once per announcement (reading it may run a child process
// while the main loop waits), and every record is announced, in order.
TEST(NotificationDatabase, ABurstReadsTheDefaultVoiceOncePerPoll) {
  MonitorHarness h;
  NotificationDatabaseFile db(h.dir.file("db"), /*wal=*/true);
  h.databasePath = db.path();
  auto monitor = h.startedMonitor();
  db.exec("BEGIN");
  for (int id = 1; id <= 200; ++id)
    db.addRecord(id, std::nullopt, payload("Burst", std::to_string(id)));
  db.exec("COMMIT");
  h.settings.reads.clear();
  h.ticks(1);
  ASSERT_EQ(h.spoken().size(), 200u);
  for (int id = 1; id <= 200; ++id)
    EXPECT_EQ(h.spoken()[id - 1], "Pardon me! Burst. " + std::to_string(id) + ".");
  EXPECT_EQ(std::count(h.settings.reads.begin(), h.settings.reads.end(), "defaultVoice"), 1);
}

TEST(NotificationDatabase, StampIsSizeModificationTimeAndIdentityOfTheDatabaseAndItsWal) {
  testing::TempDir dir;
  const std::string path = dir.file("db");
  const auto make = [](const std::string& file, size_t size, timespec modified) {
    writeFile(file, std::string(size, 'x'));
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  };
  const auto identity = [](const std::string& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return ":" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  };
  EXPECT_EQ(SpokenAlertsMonitor::walStamp(path), "0:0|0:0");
  make(path, 5, {1'700'000'000, 0});
  EXPECT_EQ(SpokenAlertsMonitor::walStamp(path), "5:1700000000.0" + identity(path) + "|0:0");
  make(path + "-wal", 3, {1'700'000'001, 250'000'000});
  EXPECT_EQ(SpokenAlertsMonitor::walStamp(path), "5:1700000000.0" + identity(path) +
                                                     "|3:1700000001.25" + identity(path + "-wal"));
  // Another file with the same size and time in its place.
  const std::string other = dir.file("other");
  make(other, 5, {1'700'000'000, 0});
  const std::string before = SpokenAlertsMonitor::walStamp(path);
  std::filesystem::rename(other, path);
  EXPECT_NE(SpokenAlertsMonitor::walStamp(path), before);
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(NotificationDatabase, PathIsTheFirstCandidateThatExistsElseTheFirst) {
  testing::TempDir home;
  testing::TempDir runtime;
  ScopedEnv setHome("HOME", home.path().string());
  const std::string first = home.file("Library/Group Containers/group.com.apple.usernoted/db2/db");
  const std::string second = runtime.file("com.apple.notificationcenter/db2/db");
  const auto create = [](const std::string& file) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    writeFile(file, "");
  };
  {
    ScopedEnv setRuntime("XDG_RUNTIME_DIR", runtime.path().string());
    EXPECT_EQ(SpokenAlertsMonitor::usernotedDatabasePath(), first);
    create(second);
    EXPECT_EQ(SpokenAlertsMonitor::usernotedDatabasePath(), second);
    create(first);
    EXPECT_EQ(SpokenAlertsMonitor::usernotedDatabasePath(), first);
  }
  std::filesystem::remove(first);
  ScopedEnv relativeRuntime("XDG_RUNTIME_DIR", "relative/run");
  EXPECT_EQ(SpokenAlertsMonitor::usernotedDatabasePath(), first);
}

// The runtime folder supplies the database only when it is the user's own
// and closed to others: a database that someone else put into a shared
// folder is not read.
TEST(NotificationDatabase, AnOpenRuntimeFolderSuppliesNoDatabase) {
  testing::TempDir home;
  testing::TempDir runtime;
  ScopedEnv setHome("HOME", home.path().string());
  ScopedEnv setRuntime("XDG_RUNTIME_DIR", runtime.path().string());
  const std::string first = home.file("Library/Group Containers/group.com.apple.usernoted/db2/db");
  const std::string second = runtime.file("com.apple.notificationcenter/db2/db");
  std::filesystem::create_directories(std::filesystem::path(second).parent_path());
  writeFile(second, "");
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  EXPECT_EQ(SpokenAlertsMonitor::usernotedDatabasePath(), second);
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0777), 0);
  EXPECT_EQ(SpokenAlertsMonitor::usernotedDatabasePath(), first);
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  if (::geteuid() == 0 && ::chown(runtime.path().c_str(), 65534, 65534) == 0) {  // another user's
    EXPECT_EQ(SpokenAlertsMonitor::usernotedDatabasePath(), first);
  }
}

TEST(NotificationDatabase, DisplayNameOfABundleIdentifier) {
  MonitorHarness h;
  h.workspace.installed = {
      {"com.example.display",
       {"/Applications/Shown.app", PropertyValue::Dict{{"CFBundleDisplayName", ""}}}},
      {"com.example.named",
       {"/Applications/Named.app", PropertyValue::Dict{{"CFBundleName", "Named"}}}},
      {"com.example.numbered",
       {"/Applications/Numbered.app", PropertyValue::Dict{{"CFBundleName", int64_t{3}}}}},
      {"com.example.loose", {"/opt/Loose Tool.app/", std::nullopt}},
  };
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"com.example.display", ""},
      {"com.example.named", "Named"},
      {"_system_center_:com.example.named", "Named"},
      {"com.example.numbered", "Numbered"},
      {"com.example.loose", "Loose Tool"},
      {"org.example.not.installed", "installed"},
      {"Solo", "Solo"},
      {"trailing.dot.", "dot"},
      {"", std::nullopt},
      {"_system_center_:", std::nullopt},
      {"...", std::nullopt},
  };
  auto monitor = h.makeMonitor();
  for (const auto& [id, name] : cases) EXPECT_EQ(monitor->displayName(id), name) << id;
}

}  // namespace
}  // namespace quorrel
