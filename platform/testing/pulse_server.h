// A PulseAudio server of a test's own, with one null sink as its default,
// and recordings of what that sink played (its monitor, through parec).
//
//   PrivatePulseAudio pulse(dir.path(), env);   // env: the test user's, XDG_RUNTIME_DIR included
//   ASSERT_TRUE(pulse.error().empty()) << pulse.error();
//   SinkRecording heard(env, dir.path() / "parec.err");
//   ... play through PULSE_SERVER=pulse.address() ...
//   std::string bytes = heard.stop();
//
// The servers and recorders write to files, never to a pipe that nothing
// reads; when one does not come up, error() holds the tail of what it said.
#pragma once

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/piped_program.h"
#include "platform/testing/run_program.h"

namespace platform::testing {

inline constexpr char kPrivateSink[] = "quorrel_test";

// The private server's sink.
struct PrivateSink {
  std::string format = "s16le";  // PulseAudio's name of its sample format
  int rate = 24000;
  int channels = 1;
};

class PrivatePulseAudio {
 public:

  // Starts a server for the user of `env`, whose XDG_RUNTIME_DIR must be
  // `runtimeFolder` (the socket is `runtimeFolder`/pulse/native), and waits
  // until it listens. Its script and log go to `folder`.
  PrivatePulseAudio(std::filesystem::path folder, std::filesystem::path runtimeFolder,
                    std::vector<std::string> env, const PrivateSink& sink = PrivateSink())
      : folder_(std::move(folder)), runtime_(std::move(runtimeFolder)), env_(std::move(env)) {
    std::ofstream(folder_ / "pulse.pa") << "load-module module-null-sink sink_name=" << kPrivateSink
                                        << " format=" << sink.format << " rate=" << sink.rate
                                        << " channels=" << sink.channels
                                        << "\nload-module module-native-protocol-unix\n"
                                        << "set-default-sink " << kPrivateSink << "\n";
    start();
  }
  ~PrivatePulseAudio() { stop(); }
  PrivatePulseAudio(const PrivatePulseAudio&) = delete;
  PrivatePulseAudio& operator=(const PrivatePulseAudio&) = delete;

  // Starts the server (again, on the same socket, after stop()) and waits
  // until it listens; whether it does.
  bool start() {
    stop();
    // As root it warns that it is meant for users, and runs: only --system
    // is refused, and a private server needs none of it.
    server_ = std::make_unique<RunningProgram>(
        std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "-F", (folder_ / "pulse.pa").string(),
                                 "--daemonize=no", "--exit-idle-time=-1", "--log-target=stderr"},
        env_);
    const bool up = server_->waitFor([&] { return std::filesystem::exists(socket()) || !server_->running(); },
                                     20) &&
                    server_->running();
    error_ = up ? std::string() : "PulseAudio did not come up:\n--- its output ---\n" + tail(server_->err());
    return up;
  }
  // Ends the server (SIGTERM, SIGKILL after 5 s) and waits for it.
  void stop() {
    if (server_) server_->stop();
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove(socket(), ignored);
  }
  // Ends the server at once, as a crash would.
  void kill() {
    if (server_) {
      ::kill(server_->pid(), SIGKILL);
      server_->wait();
    }
    server_.reset();
  }
  // Stops and continues the server, as a busy machine would.
  void pause() { signal(SIGSTOP); }
  void resume() { signal(SIGCONT); }

  // Empty when the server listens; else why it does not.
  const std::string& error() const { return error_; }
  std::filesystem::path socket() const { return runtime_ / "pulse/native"; }
  // The value of PULSE_SERVER that reaches it.
  std::string address() const { return "unix:" + socket().string(); }
  std::string log() const { return server_ ? server_->err() : std::string(); }

 private:
  void signal(int number) {
    if (server_) ::kill(server_->pid(), number);
  }
  static std::string tail(const std::string& text, size_t bytes = 4000) {
    return text.size() > bytes ? "…" + text.substr(text.size() - bytes) : text;
  }

  std::filesystem::path folder_;
  std::filesystem::path runtime_;
  std::vector<std::string> env_;
  std::unique_ptr<RunningProgram> server_;
  std::string error_;
};

// What the private sink plays from now on, in `format` at `rate` Hz mono,
// until stop().
class SinkRecording {
 public:
  SinkRecording(std::vector<std::string> env, std::string format = "s16le", int rate = 24000)
      : recorder_({"/usr/bin/parec", "-d", std::string(kPrivateSink) + ".monitor", "--format=" + format,
                   "--rate=" + std::to_string(rate), "--channels=1"},
                  std::move(env)) {}

  pid_t pid() const { return recorder_.pid(); }
  // Ends the recording (SIGINT) and gives the bytes recorded.
  std::string stop() {
    if (recorder_.running()) ::kill(recorder_.pid(), SIGINT);
    recorder_.waitFor([&] { return !recorder_.running(); }, 5);
    recorder_.stop();
    return recorder_.out();
  }
  // What it said on standard error, for a failure message.
  std::string err() const { return recorder_.err(); }

 private:
  RunningProgram recorder_;
};

}  // namespace platform::testing
