// The request channel's threads: the server's own thread answering senders
// on several threads, and the server going while senders still try.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/local_request.h"
#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

// The first half checks that no request is lost or repeated under load; the second destroys the
// server while a sender keeps trying.
TEST(LocalRequestThreads, SendersOnSeveralThreadsWhileTheServerServesAndGoes) {
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "app.channel";
  std::unique_ptr<LocalRequestServer> server;
  ASSERT_EQ(LocalRequestServer::claim(path, server), ChannelClaim::claimed);
  std::atomic<int> handled{0};
  server->serve([&](const std::string& request) {
    ++handled;
    return request == "ping";
  });
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      // Each true result adds 1, so four threads with ten requests each give 40.
      for (int i = 0; i < 10; ++i) answered += sendLocalRequest(path, "ping", seconds(10));
    });
  }
  for (std::thread& s : senders) s.join();
  // A sender retries connecting but never sends a request twice, so the handler's count is exact.
  EXPECT_EQ(handled, 40);
  EXPECT_EQ(answered, 40);

  std::atomic<bool> stop{false};
  // Results are ignored, as they depend on when the server goes; the short timeout lets the loop
  // notice `stop` soon.
  std::thread late([&] {
    while (!stop) sendLocalRequest(path, "ping", seconds(0.05));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.reset();
  stop = true;
  late.join();
}

}  // namespace
}  // namespace platform
