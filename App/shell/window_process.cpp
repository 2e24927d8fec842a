#include "App/shell/window_process.h"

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

void serveReopenRequests(platform::LocalRequestServer& server, platform::MainLoop& mainLoop,
                         platform::Logger log, std::function<void()> reopen) {
  server.serve(
      [&mainLoop, log = std::move(log), reopen = std::move(reopen)](const std::string& request) {
        if (request != kReopenRequest) return false;
        mainLoop.post([log, reopen] {
          log.notice("Another launch asked for the window; showing it.");
          reopen();
        });
        return true;
      });
}

}  // namespace quorrel
