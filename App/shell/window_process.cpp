/*
 * Settles at launch whether this process owns the window or hands over to one that does, then lets
 * the owner answer later launches. The path from windowChannelPath feeds claimWindowProcess, whose
 * result carries either a handover flag or a server for serveReopenRequests. That server's handler
 * passes each request to the main loop and waits, and a small mutex-guarded state shared by the
 * two decides the answer.
 */
#include "App/shell/window_process.h"

#include <condition_variable>
#include <mutex>

#include "platform/runtime_folder.h"

namespace quorrel {
namespace {

// Long enough for a busy window process to get to the request.
constexpr platform::Duration kReopenAnswerTimeout = platform::seconds(5.0);

}  // namespace

std::optional<std::filesystem::path> windowChannelPath(const platform::UserDirs& dirs) {
  std::optional<std::filesystem::path> fallback;
  if (dirs.cache) fallback = *dirs.cache / "com.tanwhisk.quorrel/run";
  const std::optional<std::filesystem::path> folder = platform::privateRuntimeFolder(fallback);
  if (!folder) return std::nullopt;
  return *folder / kWindowChannelName;
}

WindowLaunch claimWindowProcess(const std::optional<std::filesystem::path>& channel,
                                const platform::Logger& log) {
  WindowLaunch launch;
  if (!channel) return launch;
  switch (platform::LocalRequestServer::claim(*channel, launch.reopenServer)) {
    // Both cases leave handedOver false, so the launch goes on to open a window; reopenServer
    // tells the caller which one it was.
    case platform::ChannelClaim::claimed:
    case platform::ChannelClaim::unavailable:
      break;
    case platform::ChannelClaim::heldElsewhere:
      launch.handedOver =
          platform::sendLocalRequest(*channel, kReopenRequest, kReopenAnswerTimeout);
      if (!launch.handedOver) {
        log.error("The Quorrel window process at %{public}@ did not answer; opening a window here.",
                  channel->string());
      }
      break;
  }
  return launch;
}

namespace {

// One reopen request between the server's thread and the main loop: the
// main loop takes it, or the server gives up on it, whichever comes first.
struct PendingReopen {
  enum class State { waiting, taken, givenUp };
  std::mutex mu;
  std::condition_variable taken;
  State state = State::waiting;
};

}  // namespace

void serveReopenRequests(platform::LocalRequestServer& server, platform::MainLoop& mainLoop,
                         platform::Logger log, std::function<void()> reopen,
                         platform::Duration answerWithin) {
  server.serve([&mainLoop, log = std::move(log), reopen = std::move(reopen),
                answerWithin](const std::string& request) {
    if (request != kReopenRequest) return false;
    // Shared ownership, because the posted task can still run after the handler has timed out and
    // returned.
    auto pending = std::make_shared<PendingReopen>();
    mainLoop.post([pending, log, reopen] {
      {
        std::lock_guard lock(pending->mu);
        // A task that runs late must not reopen: the other launch has been told no. With a 4 s
        // limit, a task reached at 4.1 s ends here.
        if (pending->state != PendingReopen::State::waiting) return;
        pending->state = PendingReopen::State::taken;
      }
      // Wakes the handler before reopen() runs, so a slow reopen does not use up the answer time.
      pending->taken.notify_all();
      log.notice("Another launch asked for the window; showing it.");
      reopen();
    });
    std::unique_lock lock(pending->mu);
    const bool taken = pending->taken.wait_for(lock, answerWithin, [&] {
      return pending->state == PendingReopen::State::taken;
    });
    if (taken) return true;
    // The lock has been held since the last check of the state, so the main loop cannot take the
    // request in between.
    pending->state = PendingReopen::State::givenUp;
    log.error("The main loop did not take another launch's request for the window; that launch "
              "opens its own.");
    return false;
  });
}

}  // namespace quorrel
