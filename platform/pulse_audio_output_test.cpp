// The PulseAudio output against a private PulseAudio server with a 32-bit
// float null sink, whose monitor is recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_output.h"
#include "platform/testing/pulse_server.h"
#include "platform/testing/run_program.h"
#include "platform/testing/temp_dir.h"

namespace platform {

void PrintTo(const BufferEnd& end, std::ostream* out) {
  static const char* const kinds[] = {"played back", "dropped", "failed"};
  *out << kinds[static_cast<int>(end.kind)] << (end.reason.empty() ? "" : ": " + end.reason);
}

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::heardOf;
using testing::PrivatePulseAudio;
using testing::SinkRecording;

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// `seconds` of a tone whose every sample differs from silence.
std::vector<float> tone(double seconds, float level) {
  std::vector<float> samples(static_cast<size_t>(seconds * 24000));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = level * (0.5f + static_cast<float>(i % 100) / 200.0f);
  return samples;
}

// What happened to an output, in order: buffer ends and configuration
// changes, with when they came.
class Events {
 public:
  AudioPlayer::Completion completion(int buffer) {
    return [this, buffer](const BufferEnd& end) { add(std::to_string(buffer), end); };
  }
  std::function<void()> changed() {
    return [this] { add("changed", std::nullopt); };
  }
  // Waits until there are `count` events; whether there are.
  bool waitFor(size_t count, double seconds) {
    std::unique_lock lock(mu_);
    return added_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return lines_.size() >= count; });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<BufferEnd> ends() const {
    std::lock_guard lock(mu_);
    return ends_;
  }
  Clock::time_point last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void add(const std::string& what, const std::optional<BufferEnd>& end) {
    std::lock_guard lock(mu_);
    std::string line = what;
    if (end) {
      static const char* const kinds[] = {" played back", " dropped", " failed"};
      line += kinds[static_cast<int>(end->kind)];
      ends_.push_back(*end);
    }
    lines_.push_back(line);
    last_ = Clock::now();
    added_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable added_;
  std::vector<std::string> lines_;
  std::vector<BufferEnd> ends_;
  Clock::time_point last_;
};

class PulseAudioOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = testing::missingProgram({"/usr/bin/pulseaudio", "/usr/bin/parec"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    fs::create_directories(run());
    fs::permissions(run(), fs::perms::owner_all);
    server_ = std::make_unique<PrivatePulseAudio>(dir_.path(), run(), environment(),
                                                  testing::PrivateSink{"float32le", 24000, 1, false});
    ASSERT_TRUE(server_->error().empty()) << server_->error();
  }

  fs::path run() const { return dir_.path() / "run"; }
  std::vector<std::string> environment() const {
    const fs::path home = dir_.path() / "home";
    return testing::environmentWith({"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                     "XDG_RUNTIME_DIR=" + run().string(), "PULSE_SERVER=" + serverAddress()},
                                    {"HOME=", "XDG_", "PULSE_", "DBUS_SESSION_BUS_ADDRESS="});
  }
  std::string serverAddress() const { return "unix:" + (run() / "pulse/native").string(); }

  std::unique_ptr<AudioOutput> connect() {
    std::string error;
    std::unique_ptr<AudioOutput> output = connectPulseAudio({24000.0, 1}, "test", serverAddress().c_str(), error);
    EXPECT_NE(output, nullptr) << error;
    return output;
  }
  std::unique_ptr<SinkRecording> record() const {
    auto recording = std::make_unique<SinkRecording>(environment(), "float32le", 24000);
    EXPECT_TRUE(recording->error().empty()) << recording->error();
    return recording;
  }

  testing::TempDir dir_;
  std::unique_ptr<PrivatePulseAudio> server_;
};

// A buffer is played back once the server has played it, not when a clock
// says it should have: a server stopped meanwhile only delays the report,
// and then every sample reaches the sink.
TEST_F(PulseAudioOutputTest, ABufferIsPlayedBackOnlyOnceTheServerHasPlayedIt) {
  std::unique_ptr<AudioOutput> output = connect();
  ASSERT_NE(output, nullptr);
  ASSERT_EQ(output->start(), std::nullopt);
  std::unique_ptr<SinkRecording> recording = record();
  Events events;
  const std::vector<float> first = tone(1.0, 0.25f), second = tone(0.5, -0.5f);
  const Clock::time_point start = Clock::now();
  output->player().scheduleBuffer(first, events.completion(1));
  output->player().scheduleBuffer(second, events.completion(2));
  output->player().play();
  sleepFor(0.2);
  server_->pause();
  sleepFor(1.0);
  EXPECT_EQ(events.lines(), std::vector<std::string>{});  // 1.2 s after the start of 1.5 s, 0.2 s played
  server_->resume();

  ASSERT_TRUE(events.waitFor(2, 5.0));
  EXPECT_EQ(events.lines(), (std::vector<std::string>{"1 played back", "2 played back"}));
  EXPECT_GE(std::chrono::duration<double>(events.last() - start).count(), 1.5 + 0.8);
  EXPECT_TRUE(output->isRunning());
  std::vector<float> both = first;
  both.insert(both.end(), second.begin(), second.end());
  const testing::Heard heard = heardOf(recording->stop(), both);
  EXPECT_TRUE(heard.whole()) << heard;
}

// Stopping the player drops what is out, as dropped, at once (long before
// it would have played); the output keeps running and plays the next
// buffer.
TEST_F(PulseAudioOutputTest, StoppingThePlayerDropsWhatIsOut) {
  std::unique_ptr<AudioOutput> output = connect();
  ASSERT_NE(output, nullptr);
  ASSERT_EQ(output->start(), std::nullopt);
  Events events;
  output->player().scheduleBuffer(tone(5.0, 0.25f), events.completion(1));
  output->player().scheduleBuffer(tone(5.0, 0.25f), events.completion(2));
  output->player().play();
  sleepFor(0.3);
  output->player().stop();
  ASSERT_TRUE(events.waitFor(2, 5.0)) << ::testing::PrintToString(events.lines());
  EXPECT_FALSE(output->player().isPlaying());
  EXPECT_TRUE(output->isRunning());
  output->player().scheduleBuffer(tone(0.1, 0.25f), events.completion(3));
  output->player().play();
  ASSERT_TRUE(events.waitFor(3, 5.0));
  EXPECT_EQ(events.lines(), (std::vector<std::string>{"1 dropped", "2 dropped", "3 played back"}));
}

// The server killed mid-buffer: at once (long before the buffers would have
// played) the observers hear of it, then every buffer out fails with the one
// reason; the output no longer runs, fails later buffers at once and cannot
// start again. A new output plays on the server once it is back.
TEST_F(PulseAudioOutputTest, AServerThatGoesAwayFailsEveryBufferAtOnce) {
  std::unique_ptr<AudioOutput> output = connect();
  ASSERT_NE(output, nullptr);
  Events events;
  const std::unique_ptr<Observation> observation = output->observeConfigurationChange(events.changed());
  ASSERT_EQ(output->start(), std::nullopt);
  for (int i = 1; i <= 3; ++i) output->player().scheduleBuffer(tone(5.0, 0.25f), events.completion(i));
  output->player().play();
  sleepFor(0.3);
  server_->kill();

  ASSERT_TRUE(events.waitFor(4, 5.0)) << ::testing::PrintToString(events.lines());
  EXPECT_EQ(events.lines(), (std::vector<std::string>{"changed", "1 failed", "2 failed", "3 failed"}));
  const std::string reason = events.ends()[0].reason;
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(events.ends(), std::vector<BufferEnd>(3, BufferEnd::failed(reason)));
  EXPECT_FALSE(output->isRunning());
  EXPECT_FALSE(output->player().isPlaying());

  output->player().scheduleBuffer(tone(10.0, 0.25f), events.completion(4));
  ASSERT_TRUE(events.waitFor(5, 5.0)) << ::testing::PrintToString(events.lines());
  EXPECT_EQ(events.ends().back(), BufferEnd::failed(reason));
  EXPECT_EQ(output->start(), reason);
  EXPECT_FALSE(output->isRunning());

  ASSERT_TRUE(server_->start()) << server_->error();
  std::unique_ptr<AudioOutput> next = connect();
  ASSERT_NE(next, nullptr);
  ASSERT_EQ(next->start(), std::nullopt);
  next->player().scheduleBuffer(tone(0.2, 0.25f), events.completion(5));
  next->player().play();
  ASSERT_TRUE(events.waitFor(6, 5.0));
  EXPECT_EQ(events.lines().back(), "5 played back");
}

}  // namespace
}  // namespace platform
