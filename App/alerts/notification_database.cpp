// The notification database: its location, the baseline, the change stamp,
// the poll for new rows and the naming of the sending application.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "App/alerts/notification_payload.h"
#include "App/alerts/spoken_alerts_monitor.h"
#include "Extension/ssml/text_units.h"
#include "base/file.h"
#include "platform/paths.h"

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
constexpr std::string_view kSystemCenterPrefix = "_system_center_:";

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Opens `path` read-only for use by this thread alone; returns the result
// code. `db` may hold a connection also when the open failed. A FIFO or a
// device at the path is refused here, without a connection: SQLite's own
// open would wait on it.
int openReadOnly(const std::string& path, Database& db) {
  const auto file = base::open_regular_file(path, O_RDONLY);
  if (!file && file.error().kind == base::FileError::Kind::kNotRegularFile) return SQLITE_CANTOPEN;
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  db.reset(raw);
  return rc;
}

Statement prepare(sqlite3* db, const char* sql, int& rc) {
  sqlite3_stmt* raw = nullptr;
  rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  return Statement(raw);
}

std::string errorMessage(sqlite3* db) {
  const char* message = db ? sqlite3_errmsg(db) : nullptr;
  return message ? message : "unknown";
}

// "size:mtime" of one file, "0:0" when its attributes cannot be read. The
// time is in seconds since 1970, in the shortest form that reads back to
// the same value, with at least one digit after the point.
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
  return std::to_string(static_cast<int64_t>(st.st_size)) + ":" + time;
}

}  // namespace

std::optional<std::string> SpokenAlertsMonitor::usernotedDatabasePath() {
  const std::optional<fs::path> home = platform::UserDirs::fromEnvironment().home;
  if (!home) return std::nullopt;
  const fs::path first = *home / "Library/Group Containers/group.com.apple.usernoted/db2/db";
  std::vector<fs::path> candidates{first};
  // The user's own temporary folder.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && runtime[0] == '/') {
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

void SpokenAlertsMonitor::initializeSQLiteBaseline(const std::string& dbPath) {
  Database db;
  int rc = openReadOnly(dbPath, db);
  if (rc != SQLITE_OK || !db) {
    log_.notice("SQLite baseline open failed rc=%d err=%{public}@", rc, errorMessage(db.get()));
    return;
  }
  Statement statement = prepare(db.get(), kBaselineSQL, rc);
  if (rc != SQLITE_OK) {
    log_.notice("SQLite baseline prepare failed rc=%d err=%{public}@", rc, errorMessage(db.get()));
  } else {
    if (sqlite3_step(statement.get()) == SQLITE_ROW)
      lastSeenRecId_ = sqlite3_column_int64(statement.get(), 0);
    log_.notice("SQLite baseline initialized: rec_id=%lld", lastSeenRecId_);
  }
  statement.reset();
  lastDBStamp_ = walStamp(dbPath);
}

void SpokenAlertsMonitor::pollSQLiteNotifications(const std::string& dbPath) {
  std::string stamp = walStamp(dbPath);
  if (stamp == lastDBStamp_) return;
  lastDBStamp_ = std::move(stamp);

  Database db;
  int rc = openReadOnly(dbPath, db);
  if (rc != SQLITE_OK || !db) {
    log_.notice("SQLite poll open failed rc=%d err=%{public}@", rc, errorMessage(db.get()));
    return;
  }
  Statement statement = prepare(db.get(), kPollSQL, rc);
  if (rc != SQLITE_OK) {
    log_.notice("SQLite poll prepare failed rc=%d err=%{public}@", rc, errorMessage(db.get()));
    return;
  }
  sqlite3_stmt* rows = statement.get();
  sqlite3_bind_int64(rows, 1, lastSeenRecId_);
  const bool alertsEnabled = services_.settings.isTalkingAlertsEnabled();
  bool sawRow = false;
  int step;
  while ((step = sqlite3_step(rows)) == SQLITE_ROW) {
    sawRow = true;
    const int64_t recId = sqlite3_column_int64(rows, 0);
    if (recId > lastSeenRecId_) lastSeenRecId_ = recId;
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(rows, 1));
    const std::string identifier = id ? text::valid_utf8(id) : "";
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(rows, 2));
    const int size = sqlite3_column_bytes(rows, 2);
    if (data == nullptr || size <= 0) continue;
    const std::vector<std::string> parts = notificationTextParts({data, static_cast<size_t>(size)});
    if (parts.empty() || !alertsEnabled) continue;
    const std::optional<std::string> name = displayName(identifier);
    log_.notice("SQLite detected rec_id=%lld app=%{public}@ parts=%d", recId,
                name.value_or(identifier), static_cast<int>(parts.size()));
    announce({}, name, parts, false);
  }
  if (step == SQLITE_DONE && !sawRow) {
    statement.reset();
    rebaselineIfRecreated(db.get());
  }
}

// A poll found nothing above lastSeenRecId. When the database now ends
// below it, it was made anew: its current end becomes the baseline, so that
// its next rows are announced rather than passed over in silence.
void SpokenAlertsMonitor::rebaselineIfRecreated(sqlite3* db) {
  int rc = SQLITE_OK;
  Statement statement = prepare(db, kBaselineSQL, rc);
  if (rc != SQLITE_OK || sqlite3_step(statement.get()) != SQLITE_ROW) return;
  const int64_t largest = sqlite3_column_int64(statement.get(), 0);
  if (largest >= lastSeenRecId_) return;
  lastSeenRecId_ = largest;
  log_.notice("SQLite baseline initialized: rec_id=%lld", lastSeenRecId_);
}

std::optional<std::string> SpokenAlertsMonitor::displayName(const std::string& bundleIdentifier) {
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
