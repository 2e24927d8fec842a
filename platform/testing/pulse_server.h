// A PulseAudio server of a test's own, with one null sink as its default,
// and recordings of what that sink played (its monitor, through parec).
//
//   PrivatePulseAudio pulse(dir.path(), runtime, env, {"float32le", 24000, 1, false});
//   ASSERT_TRUE(pulse.error().empty()) << pulse.error();  // env: the test user's, XDG_RUNTIME_DIR=runtime
//   SinkRecording recording(env, "float32le", 24000);
//   ASSERT_TRUE(recording.error().empty()) << recording.error();
//   ... play `samples` through PULSE_SERVER=pulse.address() ...
//   EXPECT_TRUE(heardOf(recording.stop(), samples).whole());
//
// The servers and recorders write to files, never to a pipe that nothing
// reads; when one does not come up, error() holds the tail of what it said.
#pragma once

#include <signal.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/piped_program.h"
#include "platform/testing/run_program.h"
#include "platform/testing/unix_socket.h"
#include "platform/testing/wait_for.h"

namespace platform::testing {

inline constexpr char kPrivateSink[] = "quorrel_test";

// The private server's sink.
struct PrivateSink {
  std::string format = "s16le";  // PulseAudio's name of its sample format
  int rate = 24000;
  int channels = 1;
  // Whether the sink may take back what it has mixed ahead to mix a stream
  // in sooner, as sound cards' sinks do. A recording of its monitor then
  // misses what was taken back where it had already been recorded (the
  // first few hundredths of a second of a stream that starts or resumes);
  // without, the recording holds every sample the sink played.
  bool rewinds = true;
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
                                        << " channels=" << sink.channels << (sink.rewinds ? "" : " norewinds=1")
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
    // Up once it accepts a connection: its socket's file appears a moment
    // before it listens.
    const bool up = waitFor([&] { return acceptsConnections(socket()) || !server_->running(); }, 20) &&
                    server_->running();
    if (up) {
      error_.clear();
    } else {
      const auto probe = connectUnixSocket(socket());
      error_ = "PulseAudio did not come up: " +
               (!server_->running() ? std::string("it ended") : probe.ok() ? "it accepts only now" : probe.error()) +
               "\n--- its output ---\n" + tail(server_->err());
    }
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
// until stop(). heardOf() below compares it with what was played.
//
// It starts once the recorder has written its first bytes (the sink's
// monitor sends silence while nothing plays), and stops once the recorder
// has written 0.3 s more than when it was asked to stop, and no sooner than
// 0.3 s later: a recorder held up on a busy machine misses neither the head
// nor the end of a sound played meanwhile.
class SinkRecording {
 public:
  // How long the recorder may take to start, and to record the last 0.3 s.
  static constexpr double kPatience = 30;
  static constexpr double kMargin = 0.3;

  SinkRecording(std::vector<std::string> env, std::string format = "s16le", int rate = 24000)
      : recorder_({"/usr/bin/parec", "-d", std::string(kPrivateSink) + ".monitor", "--format=" + format,
                   "--rate=" + std::to_string(rate), "--channels=1"},
                  std::move(env)),
        marginBytes_(static_cast<size_t>(kMargin * rate) * bytesPerSample(format)) {
    if (!waitFor([&] { return recorder_.outBytes() > 0 || !recorder_.running(); }, kPatience) ||
        recorder_.outBytes() == 0) {
      error_ = "the recorder (parec) recorded nothing in " + std::to_string(static_cast<int>(kPatience)) +
               " s; " + recorder_.state(20);
    }
  }

  // Empty while it records; else why it does not.
  const std::string& error() const { return error_; }
  pid_t pid() const { return recorder_.pid(); }
  // The bytes recorded so far.
  std::string recorded() const { return recorder_.out(); }
  // Ends the recording (SIGINT) once it holds what the sink played until
  // now, and gives the bytes recorded.
  std::string stop() {
    if (recorder_.running()) {
      const size_t enough = recorder_.outBytes() + marginBytes_;
      const auto notBefore = std::chrono::steady_clock::now() + std::chrono::duration<double>(kMargin);
      waitFor(
          [&] {
            return !recorder_.running() ||
                   (recorder_.outBytes() >= enough && std::chrono::steady_clock::now() >= notBefore);
          },
          kPatience);
      if (recorder_.running()) ::kill(recorder_.pid(), SIGINT);
      recorder_.waitForEnd(5);
    }
    recorder_.stop();
    return recorder_.out();
  }
  // What it said on standard error, for a failure message.
  std::string err() const { return recorder_.err(); }

 private:
  // The bytes of one sample in PulseAudio's `format`.
  static size_t bytesPerSample(const std::string& format) {
    if (format == "u8" || format == "alaw" || format == "ulaw") return 1;
    if (format.starts_with("s24-32") || format.starts_with("s32") || format.starts_with("float32")) return 4;
    if (format.starts_with("s24")) return 3;
    return 2;  // s16le, s16be
  }

  RunningProgram recorder_;
  size_t marginBytes_;
  std::string error_;
};

// Which of a sound's samples a recording of 32-bit float samples holds:
// from the first one heard, every sample bit for bit and in order up to
// `to`, with only silence around and between them (a stalled stream plays
// silence). Compare recordings of a float sink with the samples played.
struct Heard {
  size_t from = 0;          // the first sample of the sound heard
  size_t to = 0;            // just after the last one heard in order
  size_t size = 0;          // the sound's samples
  bool soundAfter = false;  // something else sounded after them
  double rate = 24000;

  bool whole() const { return from == 0 && to == size && !soundAfter; }
  // Seconds missing at the start and at the end.
  double headLost() const { return static_cast<double>(from) / rate; }
  double tailLost() const { return static_cast<double>(size - to) / rate; }
};

inline std::ostream& operator<<(std::ostream& out, const Heard& h) {
  return out << "heard samples " << h.from << " to " << h.to << " of " << h.size << " (" << h.headLost()
             << " s missing at the start, " << h.tailLost() << " s at the end)"
             << (h.soundAfter ? ", then other sound" : "");
}

// What `recording` holds of `sound`, whose first `mayMissHead` samples may
// be missing from it.
inline Heard heardOf(const std::string& recording, const std::vector<float>& sound, size_t mayMissHead = 0,
                     double rate = 24000) {
  const auto bitsOf = [](const void* data, size_t bytes) {
    std::vector<uint32_t> bits(bytes / sizeof(uint32_t));
    std::memcpy(bits.data(), data, bits.size() * sizeof(uint32_t));
    return bits;
  };
  const std::vector<uint32_t> heard = bitsOf(recording.data(), recording.size());
  const std::vector<uint32_t> said = bitsOf(sound.data(), sound.size() * sizeof(float));
  Heard h;
  h.size = said.size();
  h.rate = rate;
  size_t first = 0;
  while (first < heard.size() && heard[first] == 0) ++first;
  if (first == heard.size()) return h;
  size_t after = first;
  for (size_t start = 0; start <= mayMissHead && start < said.size(); ++start) {
    if (said[start] != heard[first]) continue;
    size_t i = start, j = first;
    while (i < said.size() && j < heard.size()) {
      if (heard[j] == said[i]) {
        ++i;
        ++j;
      } else if (heard[j] == 0) {
        ++j;
      } else {
        break;
      }
    }
    if (i > h.to) {
      h.from = start;
      h.to = i;
      after = j;
    }
  }
  for (size_t j = after; j < heard.size(); ++j) h.soundAfter = h.soundAfter || heard[j] != 0;
  return h;
}

}  // namespace platform::testing
