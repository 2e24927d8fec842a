// Files the programs keep: written whole so that readers see either the old
// or the new content, never a part; changed under a lock shared by every
// process that reads, merges and replaces them; and what a failure to store
// one says.
//
//   platform::SaveResult saved = [&]() -> platform::SaveResult {
//     ASSIGN_OR_RETURN(auto lock, platform::FileLock::acquire(path));
//     ... read path, merge ...
//     return platform::writeFileAtomically(path, bytes);
//   }();
//   if (!saved) log(saved.error().message());  // "could not save PATH: REASON"
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/file.h"

namespace platform {

// A file or folder that could not be stored, and why (the system's text).
struct SaveError {
  std::filesystem::path path;
  std::string reason;
  std::string action = "save";  // what failed: "save" or "remove"

  // "could not save PATH: REASON".
  std::string message() const;
  bool operator==(const SaveError&) const = default;
};

using SaveResult = base::Expected<void, SaveError>;

// The error of a failed system call on `path`, from errno.
SaveError saveErrorFromErrno(const std::filesystem::path& path, int code);

// Writes `bytes` to a new file beside `path`, flushes it to disk and renames
// it over `path`. The new file has the permissions of the regular file it
// replaces, else 0600. On failure `path` is left as it was.
SaveResult writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// Removes the file (or link) at `path`; a missing one is no failure.
SaveResult removeFile(const std::filesystem::path& path);

// The exclusive advisory lock that every process of the user takes around
// reading, merging and replacing the file at `path`: a lock on the file
// "." + name + ".lock" beside it (created 0600, never followed through a
// link), held until the object goes. Waits while another process holds it;
// the lock goes with the process that holds it, so none is ever stale.
class FileLock {
 public:
  static base::Expected<FileLock, SaveError> acquire(const std::filesystem::path& path);

 private:
  explicit FileLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

}  // namespace platform
