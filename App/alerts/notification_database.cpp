// The notification database: its location, the baseline, the change stamp,
// the poll for new rows and the naming of the sending application.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "App/alerts/notification_payload.h"
#include "App/alerts/spoken_alerts_monitor.h"
#include "App/alerts/sqlite_file_guard.h"
#include "platform/paths.h"
#include "platform/runtime_folder.h"
#include "speech/text/text_units.h"

namespace quorrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBaselineSQL = "SELECT COALESCE(MAX(rec_id), 0) FROM record";
constexpr const char* kPollSQL =
    "SELECT r.rec_id, a.identifier, r.data\n"
    "FROM record r\n"
    "LEFT JOIN app a ON r.app_id = a.app_id\n"
    "WHERE r.rec_id > ?\n"
    "ORDER BY r.rec_id ASC";
// The row after `?` that a poll could not read.
constexpr const char* kNextRecordSQL = "SELECT MIN(rec_id) FROM record WHERE rec_id > ?";
constexpr std::string_view kSystemCenterPrefix = "_system_center_:";

// The longest string, blob or row a read takes in: a little more than the
// largest payload the monitor decodes (1 MiB). A longer value fails its row
// at once (SQLITE_TOOBIG) instead of being read into memory, and so does a
// function that would make one (a zeroblob of a gigabyte).
constexpr int kMaxValueBytes = (1 << 20) + (64 << 10);

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// `path` with the links of its folder resolved (the folder is the user's
// own), so that a link can only be at the database's own name; `path` as it
// is when the folder cannot be resolved.
std::string resolvedFolder(const std::string& path) {
  const fs::path given(path);
  std::error_code ec;
  const fs::path folder = fs::canonical(given.has_parent_path() ? given.parent_path() : ".", ec);
  return ec ? path : (folder / given.filename()).string();
}

// Opens `path` read-only for use by this thread alone; returns the result
// code. `db` may hold a connection also when the open failed. A link at the
// database's name is refused (SQLITE_CANTOPEN_SYMLINK), and every file
// SQLite opens for it, the database and the files beside it, goes through
// sqlite_file_guard: opened without waiting or following a link, refused
// unless it is a regular file.
int openReadOnly(const std::string& path, Database& db) {
  sqlite_file_guard::install();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      resolvedFolder(path).c_str(), &raw,
      SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  db.reset(raw);
  return rc;
}

Statement prepareStatement(sqlite3* db, const char* sql, int& rc) {
  sqlite3_stmt* raw = nullptr;
  rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  return Statement(raw);
}

std::string errorMessage(sqlite3* db) {
  const char* message = db ? sqlite3_errmsg(db) : nullptr;
  return message ? message : "unknown";
}

using SteadyClock = std::chrono::steady_clock;

// How long one baseline or poll may keep the main thread in SQLite: waiting
// for a writer's lock, and running statements, together.
struct TimeLimit {
  SteadyClock::time_point deadline;

  bool passed() const { return SteadyClock::now() >= deadline; }
};

// While another connection holds a lock: wait in short sleeps until the
// time limit, then give up (the statement fails with SQLITE_BUSY).
int waitWhileBusy(void* limit, int /*count*/) {
  const auto* l = static_cast<const TimeLimit*>(limit);
  const auto left = l->deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  std::this_thread::sleep_for(std::min<SteadyClock::duration>(left, std::chrono::milliseconds(2)));
  return 1;
}

// Called every 1000 virtual-machine steps: a non-zero answer ends the
// statement with SQLITE_INTERRUPT.
int endAfterTimeLimit(void* limit) { return static_cast<const TimeLimit*>(limit)->passed(); }

// Whether `rec_id` is the INTEGER PRIMARY KEY of `table`, which SQLite
// keeps as the row id: then each value is a distinct 64-bit integer. Any
// other `rec_id` (a plain column, a key of another type or of more columns,
// one declared DESC, or the key of a table without row ids) is a column
// with an index of its own, and may hold text or real numbers that no
// "rec_id > ?" ever passes.
std::optional<bool> recIdIsRowId(sqlite3* db, const std::string& table, int& rc) {
  Statement statement = prepareStatement(
      db,
      "SELECT (SELECT count(*) = 1 AND sum(lower(name) = 'rec_id') = 1 "
      "        FROM pragma_table_info(?1, 'main') WHERE pk > 0) "
      "   AND NOT EXISTS (SELECT 1 FROM pragma_index_list(?1, 'main') WHERE origin = 'pk')",
      rc);
  if (rc != SQLITE_OK) return std::nullopt;
  sqlite3_bind_text(statement.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
  if ((rc = sqlite3_step(statement.get())) != SQLITE_ROW) return std::nullopt;
  rc = SQLITE_OK;
  return sqlite3_column_int(statement.get(), 0) != 0;
}

// The database file is written by others and may be crafted: only plain
// tables of plain columns are read, and only a `record` whose `rec_id` is
// its row id. A view or a virtual table could run any query, even one that
// never ends; a generated column computes its value as it is read, in one
// step that no time limit ends (a zeroblob of a gigabyte, say); hidden
// columns belong to virtual tables. Returns an error message when `record`
// or `app` is something else; a missing table is left to the statement to
// report.
std::optional<std::string> refusedSchema(sqlite3* db, int& rc) {
  struct Table {
    std::string name;
    bool isRecord;
  };
  std::vector<Table> tables;
  {
    Statement statement =
        prepareStatement(db,
                         "SELECT name, type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%', "
                         "lower(name) = 'record' "
                         "FROM main.sqlite_schema "
                         "WHERE lower(name) IN ('record', 'app')",
                         rc);
    if (rc != SQLITE_OK) return errorMessage(db);
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
      tables.push_back(
          {text::valid_utf8(name ? name : ""), sqlite3_column_int(statement.get(), 2) != 0});
      if (sqlite3_column_int(statement.get(), 1) == 0) {
        rc = SQLITE_ERROR;
        return tables.back().name + " is not a table";
      }
    }
    if (rc != SQLITE_DONE) return errorMessage(db);
  }
  for (const Table& table : tables) {
    Statement columns = prepareStatement(
        db, "SELECT 1 FROM pragma_table_xinfo(?1, 'main') WHERE hidden != 0", rc);
    if (rc != SQLITE_OK) return errorMessage(db);
    sqlite3_bind_text(columns.get(), 1, table.name.c_str(), -1, SQLITE_TRANSIENT);
    rc = sqlite3_step(columns.get());
    if (rc == SQLITE_ROW) {
      rc = SQLITE_ERROR;
      return table.name + " has a generated or hidden column";
    }
    if (rc != SQLITE_DONE) return errorMessage(db);
    if (!table.isRecord) continue;
    const std::optional<bool> keyed = recIdIsRowId(db, table.name, rc);
    if (!keyed) return errorMessage(db);
    if (!*keyed) {
      rc = SQLITE_ERROR;
      return table.name + "'s rec_id is not its INTEGER PRIMARY KEY";
    }
  }
  rc = SQLITE_OK;
  return std::nullopt;
}

// One read of the notification database, from open to close: read-only,
// with no trust in the schema, inside one read transaction, bounded in time
// and in the length of every value, and never waiting on a file.
class ReadSession {
 public:
  ReadSession(const std::string& path, platform::Duration timeLimit)
      : limit_{SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeLimit)},
        path_(path) {
    rc_ = openReadOnly(path, db_);
    if (rc_ != SQLITE_OK || !db_) {
      fail(Failure::open);
      return;
    }
    sqlite3_limit(db_.get(), SQLITE_LIMIT_LENGTH, kMaxValueBytes);
    sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_busy_handler(db_.get(), waitWhileBusy, &limit_);
    sqlite3_progress_handler(db_.get(), 1000, endAfterTimeLimit, &limit_);
    // One snapshot for every statement, and one wait for a writer's lock.
    if ((rc_ = sqlite3_exec(db_.get(), "BEGIN", nullptr, nullptr, nullptr)) != SQLITE_OK) {
      fail(Failure::prepare);
      return;
    }
    if (std::optional<std::string> refused = refusedSchema(db_.get(), rc_)) {
      fail(Failure::prepare);
      // The guard's refusal of a file says more than SQLite's message.
      if (!watch_.refusal()) message_ = std::move(*refused);
    }
  }
  ~ReadSession() {
    if (db_) sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr);
  }
  ReadSession(const ReadSession&) = delete;
  ReadSession& operator=(const ReadSession&) = delete;

  enum class Failure { none, open, prepare, read };

  bool ok() const { return failure_ == Failure::none; }
  bool timeLeft() const { return !limit_.passed(); }
  Failure failure() const { return failure_; }
  int resultCode() const { return rc_; }
  const std::string& message() const { return message_; }
  sqlite3* db() const { return db_.get(); }
  // Forgets a failed read of one row, which the caller passes over.
  void clearReadFailure() {
    if (failure_ == Failure::read) failure_ = Failure::none;
  }

  // The database file that was opened. Nothing when SQLite gave it a
  // descriptor kept from an earlier connection of this process and the
  // file at the path cannot be read either.
  std::optional<sqlite_file_guard::FileIdentity> identity() const {
    const char* file = db_ ? sqlite3_db_filename(db_.get(), "main") : nullptr;
    if (file != nullptr) {
      if (std::optional<sqlite_file_guard::FileIdentity> id = watch_.identity(file)) return id;
    }
    return sqlite_file_guard::identityAt(path_);
  }

  // The statement `sql`, or nothing with the failure noted.
  Statement prepare(const char* sql) {
    Statement statement = prepareStatement(db_.get(), sql, rc_);
    if (rc_ != SQLITE_OK) fail(Failure::prepare);
    return statement;
  }
  // The next row of `statement`: true for a row, false at the end or on an
  // error (noted).
  bool step(sqlite3_stmt* statement) {
    rc_ = sqlite3_step(statement);
    if (rc_ == SQLITE_ROW) return true;
    if (rc_ != SQLITE_DONE) fail(Failure::read);
    return false;
  }

 private:
  void fail(Failure failure) {
    failure_ = failure;
    message_ = failureMessage();
  }
  // What went wrong, as the guard or SQLite tells it.
  std::string failureMessage() const {
    if (const std::optional<sqlite_file_guard::Refusal>& refused = watch_.refusal()) {
      return refused->what();
    }
    if (db_ && sqlite3_extended_errcode(db_.get()) == SQLITE_CANTOPEN_SYMLINK) {
      return sqlite_file_guard::Refusal{path_, true}.what();
    }
    return errorMessage(db_.get());
  }

  TimeLimit limit_;
  std::string path_;
  sqlite_file_guard::OpenWatch watch_;  // before the connection: sees its opens
  Database db_;
  int rc_ = SQLITE_OK;
  Failure failure_ = Failure::none;
  std::string message_ = "unknown";
};

// "size:mtime:device:inode" of one file, "0:0" when its attributes cannot
// be read. The time is in seconds since 1970, in the shortest form that
// reads back to the same value, with at least one digit after the point.
// The device and inode tell a file put in the place of another.
std::string fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "0:0";
  const double modified =
      static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  char digits[512];
  const auto [end, ec] =
      std::to_chars(digits, digits + sizeof digits, modified, std::chars_format::fixed);
  std::string time(digits, ec == std::errc() ? end : digits);
  if (time.find('.') == std::string::npos) time += ".0";
  return std::to_string(static_cast<int64_t>(st.st_size)) + ":" + time + ":" +
         std::to_string(static_cast<uint64_t>(st.st_dev)) + ":" +
         std::to_string(static_cast<uint64_t>(st.st_ino));
}

}  // namespace

std::optional<std::string> SpokenAlertsMonitor::usernotedDatabasePath() {
  const std::optional<fs::path> home = platform::UserDirs::fromEnvironment().home;
  if (!home) return std::nullopt;
  const fs::path first = *home / "Library/Group Containers/group.com.apple.usernoted/db2/db";
  std::vector<fs::path> candidates{first};
  // The user's own temporary folder; a folder others can write to could
  // hold a database of anyone's making.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && platform::isPrivateFolder(runtime)) {
    candidates.push_back(fs::path(runtime) / "com.apple.notificationcenter/db2/db");
  }
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate.string();
  }
  return first.string();
}

std::string SpokenAlertsMonitor::walStamp(const std::string& dbPath) {
  return fileStamp(dbPath) + "|" + fileStamp(dbPath + "-wal");
}

void SpokenAlertsMonitor::logDatabaseFailure(const char* format, int rc,
                                             const std::string& message) {
  std::string failure = std::string(format) + "|" + std::to_string(rc) + "|" + message;
  if (failure == lastDatabaseFailure_) return;
  lastDatabaseFailure_ = std::move(failure);
  log_.notice(format, rc, message);
}

// A read that keeps failing costs its time limit at every try: after each
// failure in a row the next try waits twice as many ticks (the next tick,
// then 2, 4, 8, ...), up to kMaxTicksBetweenFailedReads, and never stops.
void SpokenAlertsMonitor::databaseReadFailed(const char* format, int rc,
                                             const std::string& message) {
  logDatabaseFailure(format, rc, message);
  databaseTicksToSkip_ = databaseRetryTicks_ - 1;
  databaseRetryTicks_ = std::min(2 * databaseRetryTicks_, kMaxTicksBetweenFailedReads);
}

void SpokenAlertsMonitor::forgetDatabaseFailures() {
  lastDatabaseFailure_.clear();
  databaseRetryTicks_ = 1;
  databaseTicksToSkip_ = 0;
}

void SpokenAlertsMonitor::recordDatabaseBaseline(
    int64_t largest, std::optional<sqlite_file_guard::FileIdentity> identity, std::string stamp) {
  lastSeenRecId_ = largest;
  databaseIdentity_ = identity;
  lastDBStamp_ = std::move(stamp);
  forgetDatabaseFailures();
  log_.notice("SQLite baseline initialized: rec_id=%lld", lastSeenRecId_);
}

// One new record as read from the database, before it is announced.
struct SpokenAlertsMonitor::DatabaseRecord {
  int64_t recId = 0;
  std::string identifier;
  std::string payload;             // as read; decoded into `parts` once the read has ended
  std::vector<std::string> parts;  // the payload's texts; empty: nothing to say
  // Why the row is passed over, when it is: the end of its log line, the
  // refusal of SQLite or of the payload's reader.
  std::optional<std::string> passedOver;
};

namespace {

// The log line of a failed read, by the kind of read.
const char* failureFormat(ReadSession::Failure failure, bool baseline) {
  using Failure = ReadSession::Failure;
  switch (failure) {
    case Failure::open:
      return baseline ? "SQLite baseline open failed rc=%d err=%{public}@"
                      : "SQLite poll open failed rc=%d err=%{public}@";
    case Failure::prepare:
      return baseline ? "SQLite baseline prepare failed rc=%d err=%{public}@"
                      : "SQLite poll prepare failed rc=%d err=%{public}@";
    case Failure::read:
    case Failure::none:
      break;
  }
  return baseline ? "SQLite baseline read failed rc=%d err=%{public}@"
                  : "SQLite poll read failed rc=%d err=%{public}@";
}

// The largest record id (0 for an empty table), or nothing with the
// failure noted in `session`.
std::optional<int64_t> largestRecordId(ReadSession& session) {
  Statement statement;
  if (session.ok()) statement = session.prepare(kBaselineSQL);
  if (!session.ok() || !session.step(statement.get())) return std::nullopt;
  return sqlite3_column_int64(statement.get(), 0);
}

// The id of the first record after `after`, or nothing with the failure
// noted in `session` (or none noted when there is no such record).
std::optional<int64_t> nextRecordId(ReadSession& session, int64_t after) {
  Statement statement = session.prepare(kNextRecordSQL);
  if (!session.ok()) return std::nullopt;
  sqlite3_bind_int64(statement.get(), 1, after);
  if (!session.step(statement.get()) || sqlite3_column_type(statement.get(), 0) == SQLITE_NULL) {
    return std::nullopt;
  }
  return sqlite3_column_int64(statement.get(), 0);
}

using DatabaseRecord = SpokenAlertsMonitor::DatabaseRecord;

// The records one poll read, in ascending rec_id.
struct PolledRecords {
  std::vector<DatabaseRecord> records;
  size_t payloadBytes = 0;  // of the records' payloads
  bool complete = false;    // the read reached the last row
};

// The record in the current row of the poll statement, its payload copied
// as it is: it is decoded once the read has ended.
DatabaseRecord recordAt(sqlite3_stmt* rows) {
  DatabaseRecord record;
  record.recId = sqlite3_column_int64(rows, 0);
  const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(rows, 1));
  record.identifier = id ? text::valid_utf8(id) : "";
  const auto* data = static_cast<const char*>(sqlite3_column_blob(rows, 2));
  const int size = sqlite3_column_bytes(rows, 2);
  if (data != nullptr && size > 0) record.payload.assign(data, static_cast<size_t>(size));
  return record;
}

// Appends the records after `after` to `read`, with one statement, for as
// long as `mayGoOn()` allows. True when the statement reached its last
// row; false when `mayGoOn()` ended it or it failed (the failure noted in
// `session`).
template <typename MayGoOn>
bool appendRecordsAfter(ReadSession& session, int64_t after, PolledRecords& read,
                        const MayGoOn& mayGoOn) {
  Statement statement = session.prepare(kPollSQL);
  if (!session.ok()) return false;
  sqlite3_bind_int64(statement.get(), 1, after);
  while (mayGoOn()) {
    if (!session.step(statement.get())) return session.ok();
    read.records.push_back(recordAt(statement.get()));
    read.payloadBytes += read.records.back().payload.size();
  }
  return false;
}

// After the read of the row following `after` failed on a value longer
// than any payload: that row, to be passed over, with SQLite's message; the
// failure is forgotten. Nothing when the read failed otherwise, or the row
// cannot be found (a failure then noted in `session`).
std::optional<DatabaseRecord> oversizeRowAfter(ReadSession& session, int64_t after) {
  if (session.failure() != ReadSession::Failure::read || session.resultCode() != SQLITE_TOOBIG) {
    return std::nullopt;
  }
  DatabaseRecord passedOver;
  passedOver.passedOver = "rc=" + std::to_string(SQLITE_TOOBIG) + " err=" + session.message();
  session.clearReadFailure();
  const std::optional<int64_t> next = nextRecordId(session, after);
  if (!next) return std::nullopt;
  passedOver.recId = *next;
  return passedOver;
}

// The records after `after`: at most kMaxRecordsPerPoll, and none more once
// the time limit has passed or their payloads reach kMaxPayloadBytesPerPoll
// (the first is always taken); the rest wait for the next tick. A row with
// a value too long to read is passed over, and the rows after it are read
// by a new statement.
PolledRecords readRecordsAfter(ReadSession& session, int64_t after) {
  PolledRecords read;
  std::vector<DatabaseRecord>& records = read.records;
  const auto mayGoOn = [&] {
    return records.size() < SpokenAlertsMonitor::kMaxRecordsPerPoll &&
           (records.empty() ||
            (session.timeLeft() &&
             read.payloadBytes < SpokenAlertsMonitor::kMaxPayloadBytesPerPoll));
  };
  while (mayGoOn()) {
    if (appendRecordsAfter(session, after, read, mayGoOn)) {
      read.complete = true;
      break;
    }
    if (!records.empty()) after = std::max(after, records.back().recId);
    std::optional<DatabaseRecord> passedOver = oversizeRowAfter(session, after);
    if (!passedOver) break;  // a failure stays noted; tried again later
    after = passedOver->recId;
    records.push_back(std::move(*passedOver));
  }
  return read;
}

}  // namespace

// Until a baseline has succeeded nothing is announced; the poll tick tries
// again until it does. A record at or below the baseline is never announced.
void SpokenAlertsMonitor::initializeSQLiteBaseline(const std::string& dbPath) {
  mainThread_.check();
  sqliteBaselineRecorded_ = false;
  // Taken before the read: a change while it reads makes the next poll look.
  std::string stamp = walStamp(dbPath);
  ReadSession session(dbPath, services_.databaseTimeLimit);
  const std::optional<int64_t> largest = largestRecordId(session);
  if (!largest) {
    return databaseReadFailed(failureFormat(session.failure(), true), session.resultCode(),
                              session.message());
  }
  sqliteBaselineRecorded_ = true;
  recordDatabaseBaseline(*largest, session.identity(), std::move(stamp));
}

// The rows are read first, into a list, and the database closed before
// their payloads are decoded (however long that takes, no writer waits for
// it) and before any announcement (an announcement may run the main loop).
// The stamp moves on only after a read that reached the last row, so a
// read that failed (a writer holding the lock, a statement ended at the
// time limit, a file beside the database that is no regular file) is tried
// again although the files did not change: at the next tick, and less
// often while it fails again before reading a row (databaseReadFailed).
// Rows read before a failure count as read.
//
// When the file read is another one than the file of the last read (the
// database was deleted and made anew, or another file put in its place),
// the read is a baseline instead: none of the rows the new file holds at
// its first read is announced.
void SpokenAlertsMonitor::pollSQLiteNotifications(const std::string& dbPath) {
  mainThread_.check();
  if (databaseTicksToSkip_ > 0) {
    --databaseTicksToSkip_;
    return;
  }
  if (!sqliteBaselineRecorded_) return initializeSQLiteBaseline(dbPath);
  std::string stamp = walStamp(dbPath);
  if (stamp == lastDBStamp_) return;

  PolledRecords read;
  bool alertsEnabled = false;
  {
    ReadSession session(dbPath, services_.databaseTimeLimit);
    const std::optional<sqlite_file_guard::FileIdentity> identity =
        session.ok() ? session.identity() : std::nullopt;
    if (identity && databaseIdentity_ && !identity->sameFile(*databaseIdentity_)) {
      const std::optional<int64_t> largest = largestRecordId(session);
      if (!largest) {
        return databaseReadFailed(failureFormat(session.failure(), false), session.resultCode(),
                                  session.message());
      }
      return recordDatabaseBaseline(*largest, identity, std::move(stamp));
    }
    if (session.ok()) {
      alertsEnabled = services_.settings.isTalkingAlertsEnabled();
      read = readRecordsAfter(session, lastSeenRecId_);
      if (read.complete && read.records.empty()) rebaselineIfRecreated(session.db());
    }
    if (!session.ok()) {
      const char* format = failureFormat(session.failure(), false);
      if (read.records.empty()) {
        return databaseReadFailed(format, session.resultCode(), session.message());
      }
      logDatabaseFailure(format, session.resultCode(), session.message());
    }
  }
  // The rows read count as consumed, also those that give no announcement.
  for (const DatabaseRecord& record : read.records) {
    lastSeenRecId_ = std::max(lastSeenRecId_, record.recId);
  }
  if (read.complete) {
    lastDBStamp_ = std::move(stamp);
    forgetDatabaseFailures();
  } else {
    databaseRetryTicks_ = 1;  // rows were read: the next tick goes on after them
  }
  for (DatabaseRecord& record : read.records) {
    const std::string payload = std::move(record.payload);
    if (payload.empty()) continue;
    base::Expected<std::vector<std::string>, std::string> parts =
        services_.payloadTexts({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
    if (parts) {
      record.parts = std::move(*parts);
    } else {
      record.passedOver = "payload=" + std::move(parts).error();
    }
  }
  announceDatabaseRecords(read.records, alertsEnabled);
}

void SpokenAlertsMonitor::announceDatabaseRecords(const std::vector<DatabaseRecord>& records,
                                                  bool alertsEnabled) {
  // The voice is resolved once for all the announcements of the poll.
  const VoicePass voicePass(*this);
  for (const DatabaseRecord& record : records) {
    if (record.passedOver) {
      log_.notice("SQLite poll passed over rec_id=%lld %{public}@", record.recId, *record.passedOver);
    } else if (alertsEnabled && !record.parts.empty()) {
      const std::optional<std::string> name = displayName(record.identifier);
      log_.notice("SQLite detected rec_id=%lld app=%{public}@ parts=%d", record.recId,
                  name.value_or(record.identifier), static_cast<int>(record.parts.size()));
      announce({}, name, record.parts, false);
    }
  }
}

// A poll found nothing above lastSeenRecId. When the database now ends
// below it, it was made anew: its current end becomes the baseline, so that
// its next rows are announced rather than passed over in silence.
void SpokenAlertsMonitor::rebaselineIfRecreated(sqlite3* db) {
  int rc = SQLITE_OK;
  Statement statement = prepareStatement(db, kBaselineSQL, rc);
  if (rc != SQLITE_OK || sqlite3_step(statement.get()) != SQLITE_ROW) return;
  const int64_t largest = sqlite3_column_int64(statement.get(), 0);
  if (largest >= lastSeenRecId_) return;
  lastSeenRecId_ = largest;
  log_.notice("SQLite baseline initialized: rec_id=%lld", lastSeenRecId_);
}

std::optional<std::string> SpokenAlertsMonitor::displayName(const std::string& bundleIdentifier) {
  mainThread_.check();
  std::string_view id = bundleIdentifier;
  if (id.starts_with(kSystemCenterPrefix)) id.remove_prefix(kSystemCenterPrefix.size());
  if (id.empty()) return std::nullopt;
  if (std::optional<platform::ApplicationLocation> app =
          services_.workspace.applicationLocation(std::string(id))) {
    if (app->infoDictionary) {
      for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
        const platform::PropertyValue* value = app->infoDictionary->find(key);
        if (const std::string* name = value ? value->get<std::string>() : nullptr) return *name;
      }
    }
    std::string path = app->path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return fs::path(path).stem().string();
  }
  std::optional<std::string> last;
  for (size_t begin = 0; begin <= id.size();) {
    const size_t end = std::min(id.find('.', begin), id.size());
    if (end > begin) last = std::string(id.substr(begin, end - begin));
    begin = end + 1;
  }
  return last;
}

}  // namespace quorrel
