// The user's one window process. A launch that would open the window first
// asks the window process already running, if any, to show its window (the
// desktop's counterpart of reopening an application from the Dock), and
// ends; otherwise it becomes the window process and answers later launches.
// The two meet on a request channel in the user's private runtime folder
// (platform::LocalRequestServer).
//
//   WindowLaunch launch = claimWindowProcess(windowChannelPath(dirs), log);
//   if (launch.handedOver) return 0;             // the other window is shown
//   ... build the application and its delegate ...
//   if (launch.reopenServer)
//     serveReopenRequests(*launch.reopenServer, mainLoop, log,
//                         [&] { delegate.applicationShouldHandleReopen(false); });
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/local_request.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/task_queue.h"

namespace quorrel {

// The channel's name in the user's runtime folder, and its one request.
inline constexpr char kWindowChannelName[] = "com.tanwhisk.quorrel.window";
inline constexpr char kReopenRequest[] = "reopen";

// The channel in the user's private runtime folder ($XDG_RUNTIME_DIR, else
// a 0700 folder in the user's cache folder), or nothing when there is none.
std::optional<std::filesystem::path> windowChannelPath(const platform::UserDirs& dirs);

struct WindowLaunch {
  // Another window process showed its window: this launch is done.
  bool handedOver = false;
  // This process is the window process; null when there is no channel here
  // or the other process did not answer.
  std::unique_ptr<platform::LocalRequestServer> reopenServer;
};

// Takes the channel at `channel`, or asks the process holding it to show
// its window (waiting up to 5 s for its answer).
WindowLaunch claimWindowProcess(const std::optional<std::filesystem::path>& channel,
                                const platform::Logger& log);

// How long the window process takes to answer a later launch at most: less
// than the later launch waits for the answer (5 s).
inline constexpr platform::Duration kReopenAnswerWithin = platform::seconds(4.0);

// Answers the reopen requests of later launches: each one is logged and
// runs `reopen` on `mainLoop`, which must outlive the server's service. The
// answer comes once the main loop has taken the request; a main loop that
// has not taken it within `answerWithin` (it is stuck in a long call) gets
// it no more, and the later launch hears "no" and opens its own window.
void serveReopenRequests(platform::LocalRequestServer& server, platform::MainLoop& mainLoop,
                         platform::Logger log, std::function<void()> reopen,
                         platform::Duration answerWithin = kReopenAnswerWithin);

}  // namespace quorrel
