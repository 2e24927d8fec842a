// A request channel between the processes of one user: one process serves
// it, later ones send it a request line and get a line back. The channel is
// a Unix socket in a private folder (platform::privateRuntimeFolder), held
// with a lock file beside it, so that exactly one process serves it and a
// socket left by a process that ended is taken over safely.
//
//   switch (platform::LocalRequestServer::claim(path, server)) {
//     case platform::ChannelClaim::claimed:     // we serve it
//       server->serve([&](const std::string& request) { return request == "show"; });
//       break;
//     case platform::ChannelClaim::heldElsewhere:
//       if (platform::sendLocalRequest(path, "show", platform::seconds(5))) return 0;
//       break;
//     case platform::ChannelClaim::unavailable:  // no channel here
//       break;
//   }
//
// Only processes of the same user are heard: the folder admits nobody else,
// and the server checks each peer's user id as well.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/file.h"
#include "platform/time.h"

namespace platform {

enum class ChannelClaim { claimed, heldElsewhere, unavailable };

class LocalRequestServer {
 public:
  // Answers a request line (without its line break): true for "ok". Called
  // on the server's own thread, one request at a time.
  using Handler = std::function<bool(const std::string& request)>;

  // Takes the channel at `socketPath` (its lock file is socketPath +
  // ".lock") and listens on it; requests wait until serve(). `server` is set
  // only when claimed.
  static ChannelClaim claim(const std::filesystem::path& socketPath,
                            std::unique_ptr<LocalRequestServer>& server);

  // Stops serving, removes the socket and releases the lock.
  ~LocalRequestServer();
  LocalRequestServer(const LocalRequestServer&) = delete;
  LocalRequestServer& operator=(const LocalRequestServer&) = delete;

  // Answers requests with `handler` on a thread of the server's own until
  // the server goes. Call once.
  void serve(Handler handler);

 private:
  LocalRequestServer(std::filesystem::path socketPath, base::UniqueFd lock, base::UniqueFd listen,
                     base::UniqueFd wake);
  void run(const Handler& handler);

  std::filesystem::path socketPath_;
  base::UniqueFd lockFD_;
  base::UniqueFd listenFD_;
  base::UniqueFd wakeFD_;  // an eventfd that ends the thread
  std::thread thread_;
};

// Sends `request` (one line) to the server at `socketPath` and waits for its
// answer, trying to connect again while the server is still starting, all
// within `timeout`. True when the server answered "ok".
bool sendLocalRequest(const std::filesystem::path& socketPath, const std::string& request,
                      Duration timeout);

}  // namespace platform
