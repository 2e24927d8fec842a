// How this process's SQLite opens files: every open (of a database, its
// "-journal", "-wal" and "-shm" files, and temporary files) is made without
// waiting and without following a link, and anything but a regular file
// (or a folder, which SQLite opens to sync it) is refused at once. A FIFO
// beside a database therefore fails the statement that needs it, instead of
// keeping the thread in open() or read() for good. SQLite's own randomness
// source (/dev/urandom) stays open to it.
//
//   sqlite_file_guard::install();            // once, before the first open
//   sqlite_file_guard::OpenWatch watch;      // the opens of this thread...
//   sqlite3_open_v2(path, &db, ...);
//   if (auto refused = watch.refusal()) log(refused->what());
//   FileIdentity id = watch.identity(sqlite3_db_filename(db, "main"));
//
// The check applies to the file that was opened (fstat of the descriptor),
// so nothing can be swapped in between the check and the use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorrel::sqlite_file_guard {

// Which file a path led to: device, inode and, where the file system keeps
// one and it could be read, the inode's generation (so that an inode number
// given again to a new file still tells the two apart).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<uint32_t> generation;

  // The same file: device and inode agree, and so do the generations where
  // both are known.
  bool sameFile(const FileIdentity& other) const {
    return device == other.device && inode == other.inode &&
           (!generation || !other.generation || *generation == *other.generation);
  }
};

// The identity of the open file `fd`.
FileIdentity identityOf(int fd);
// The identity of the file at `path` (a link is followed), without the
// generation, which only an open file tells; nothing when it cannot be
// read. Never opens the file: closing a descriptor would drop the locks
// this process's connections hold on it.
std::optional<FileIdentity> identityAt(const std::string& path);

// A file an open refused.
struct Refusal {
  std::string path;
  bool link = false;  // a link, else not a regular file

  // "<name> is a link" or "<name> is not a regular file", with the path's
  // last component.
  std::string what() const;
};

// Routes the opens of SQLite's default file-system layer through the
// guard. Safe to call many times and from any thread; the first call must
// come before any other thread uses SQLite.
void install();

// Records what the guarded opens of the calling thread do while it lives
// (the innermost watch of a thread records).
class OpenWatch {
 public:
  OpenWatch();
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // The first open that was refused, if any.
  const std::optional<Refusal>& refusal() const { return refusal_; }
  // The identity of the file last opened at `path` (exactly as SQLite named
  // it), if one was.
  std::optional<FileIdentity> identity(const std::string& path) const;

 private:
  friend struct Recorder;
  struct Opened {
    std::string path;
    FileIdentity identity;
  };
  OpenWatch* outer_;
  std::optional<Refusal> refusal_;
  std::vector<Opened> opened_;
};

}  // namespace quorrel::sqlite_file_guard
