// The user's private folder for sockets and lock files that live as long as
// the user's session: $XDG_RUNTIME_DIR, or a folder of the user's own when it
// is not set. Nobody else can create, replace or read anything in it.
//
//   auto folder = platform::privateRuntimeFolder(*dirs.cache / "com.example/run");
//   if (folder) lockFile = *folder / "com.example.lock";
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// Whether `folder` is private to this user: a folder (not a link to one)
// owned by this user that gives others no access. With `create`, a missing
// folder is made first, with its missing parents, each with mode 0700.
bool isPrivateFolder(const std::filesystem::path& folder, bool create = false);

// Why `folder` is not private to this user, as the rest of a sentence that
// begins with the folder: "does not exist", "is a link", "is not a folder",
// "belongs to another user", "is open to other users (mode 0777)", "cannot
// be made: <the folder above> is not a folder", "cannot be made: <the
// system's reason>". Nothing when it is private.
std::optional<std::string> privateFolderProblem(const std::filesystem::path& folder);

// $XDG_RUNTIME_DIR when it is an absolute path to a private folder; else
// `fallback` when it is an absolute path that is a private folder or can be
// made one; else nothing.
std::optional<std::filesystem::path> privateRuntimeFolder(
    const std::optional<std::filesystem::path>& fallback);

}  // namespace platform
