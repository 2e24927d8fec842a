// Files the programs keep: written whole so that readers see either the old
// or the new content, never a part; changed under a lock shared by every
// process that reads, merges and replaces them; and what a failure to store
// one says. Below these, replacing a file or a link in one step in an open
// folder.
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
#include <system_error>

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
// it over `path`, as replaceFileAt does with ReplacedMode::kKept.
SaveResult writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// The permissions replaceFileAt gives the new file.
enum class ReplacedMode {
  kKept,     // those of the regular file it replaces, else 0600
  kPrivate,  // 0600, less the umask
};

// Replaces `name` in the open folder `folder` (AT_FDCWD: `name` is a path)
// in one step: the new file is made beside it under a hidden name of its
// own ("." + its name + "." + a UUID), written, flushed to disk and renamed
// over it, so that a reader sees the old file or the new one, never a part.
// Nothing is followed through a link: the new file is made anew, and the
// rename replaces a link at `name`, not what it points to. On failure the
// new file is removed and `name` is left as it was. The errno of the step
// that failed; empty on success.
std::error_code replaceFileAt(int folder, const std::string& name, std::string_view bytes,
                              ReplacedMode mode = ReplacedMode::kKept);
// The same with a symbolic link to `target` in place of a file.
std::error_code replaceLinkAt(int folder, const std::string& name, const std::string& target);

// Removes the file (or link) at `path`; a missing one is no failure.
SaveResult removeFile(const std::filesystem::path& path);

// The exclusive advisory lock that every process of the user takes around
// reading, merging and replacing the file at `path`: a lock on the file
// "." + name + ".lock" beside it, taken as base::lock_file takes one, held
// until the object goes. Waits while another process holds it; the lock
// goes with the process that holds it, so none is ever stale.
class FileLock {
 public:
  static base::Expected<FileLock, SaveError> acquire(const std::filesystem::path& path);

 private:
  explicit FileLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

}  // namespace platform
