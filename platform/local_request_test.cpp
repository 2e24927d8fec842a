/*
 * Tests the request channel with real sockets in temporary folders: claiming, refusing a second
 * claim, requests sent before and after serving begins, a leftover socket, planted lock files and
 * a peer of another user. A shared recorder notes what reached the handler and accepts a single
 * request text, so the tests can check both the reply and what the server heard.
 */
#include "platform/local_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The handler runs on the server's thread while the test reads from its own, hence the lock. It
// captures `this`, so the recorder must outlive the server; the tests declare it first.
class Requests {
 public:
  LocalRequestServer::Handler handler() {
    return [this](const std::string& request) {
      std::lock_guard lock(mu_);
      seen_.push_back(request);
      return request == "reopen";
    };
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST(LocalRequest, OneProcessServesTheChannelAndOthersSendItRequests) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "app.channel";
  Requests requests;
  std::unique_ptr<LocalRequestServer> server;
  ASSERT_EQ(LocalRequestServer::claim(path, server), ChannelClaim::claimed);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Held: a second claim (here from the same process) is refused, and its
  // request waits for the server to begin.
  std::unique_ptr<LocalRequestServer> second;
  EXPECT_EQ(LocalRequestServer::claim(path, second), ChannelClaim::heldElsewhere);
  EXPECT_EQ(second, nullptr);
  std::atomic<bool> answered{false};
  // claim() already listens, so the kernel queues this connection and the sender waits for its
  // answer instead of failing. The pause below gives it time to connect before serving starts.
  std::thread early([&] { answered = sendLocalRequest(path, "reopen", seconds(10)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server->serve(requests.handler());
  early.join();
  EXPECT_TRUE(answered);
  EXPECT_FALSE(sendLocalRequest(path, "something else", seconds(10)));
  // Turned down by the sender itself, so it does not appear among the requests seen.
  EXPECT_FALSE(sendLocalRequest(path, "two\nlines", seconds(10)));
  EXPECT_EQ(requests.seen(), (std::vector<std::string>{"reopen", "something else"}));

  // Gone: the socket goes with it, nothing answers, and the channel can be
  // taken again.
  server.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  // A missing socket counts as a server still starting, so the sender retries until the 0.1
  // seconds are over.
  EXPECT_FALSE(sendLocalRequest(path, "reopen", seconds(0.1)));
  ASSERT_EQ(LocalRequestServer::claim(path, server), ChannelClaim::claimed);
}

TEST(LocalRequest, ASocketLeftBehindIsReplacedAndPlantedLockFilesAreRefused) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "app.channel";
  {
    // A process that ended without removing its socket.
    std::unique_ptr<LocalRequestServer> ended;
    ASSERT_EQ(LocalRequestServer::claim(path, ended), ChannelClaim::claimed);
    const fs::path kept = dir.path() / "kept";
    // The second name keeps the socket alive when the destructor unlinks the first. Renamed back,
    // it is a socket file with no listener, as a crash would leave it.
    fs::create_hard_link(path, kept);
    ended.reset();
    fs::rename(kept, path);
  }
  EXPECT_FALSE(sendLocalRequest(path, "reopen", seconds(0.1)));
  Requests requests;
  std::unique_ptr<LocalRequestServer> server;
  ASSERT_EQ(LocalRequestServer::claim(path, server), ChannelClaim::claimed);
  server->serve(requests.handler());
  EXPECT_TRUE(sendLocalRequest(path, "reopen", seconds(10)));
  server.reset();

  const fs::path target = dir.path() / "precious";
  std::ofstream(target) << "precious";
  fs::remove(path.string() + ".lock");
  fs::create_symlink(target, path.string() + ".lock");
  // The lock path is now a symbolic link to another file; the case after it gives that file a
  // second name by a hard link.
  EXPECT_EQ(LocalRequestServer::claim(path, server), ChannelClaim::unavailable);
  fs::remove(path.string() + ".lock");
  fs::create_hard_link(target, path.string() + ".lock");
  EXPECT_EQ(LocalRequestServer::claim(path, server), ChannelClaim::unavailable);
  EXPECT_EQ(LocalRequestServer::claim(dir.path() / std::string(200, 'x'), server),
            ChannelClaim::unavailable);  // longer than a socket address holds
}

// A peer of another user is not heard, even where the folder lets it in.
TEST(LocalRequest, RequestsOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to act as another user";
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path path = dir.path() / "app.channel";
  Requests requests;
  std::unique_ptr<LocalRequestServer> server;
  ASSERT_EQ(LocalRequestServer::claim(path, server), ChannelClaim::claimed);
  ::chmod(path.c_str(), 0666);
  server->serve(requests.handler());
  const pid_t child = ::fork();
  if (child == 0) {
    // The group changes first, because after setuid the process no longer has the right to change
    // it. The exit code is 2 if this fails, 0 for an accepted request and 1 for a refused one.
    const bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0;
    ::_exit(!ok ? 2 : sendLocalRequest(path, "reopen", seconds(5)) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The user id is checked before the line is read, so the handler was not called.
  EXPECT_TRUE(requests.seen().empty());
}

}  // namespace
}  // namespace platform
