// End to end with a real sound server: quorrel-speak (the application's
// speech service playing on the user's sound server, as the application
// does) run as a child for a user whose home, XDG and runtime folders are a
// temporary folder, and a private PulseAudio server with a 32-bit float null
// sink whose monitor is recorded. What the sink played is compared sample
// for sample with the phrase cache's file of the phrase.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/piped_program.h"
#include "platform/testing/pulse_server.h"
#include "platform/testing/run_program.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait_for.h"
#include "tools/make_model/model_maker.h"

namespace quorrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::testing::Heard;
using platform::testing::heardOf;
using platform::testing::PipedProgram;
using platform::testing::PrivatePulseAudio;
using platform::testing::PrivateSink;
using platform::testing::SinkRecording;

const std::vector<std::string> kPrograms = {"/usr/bin/pulseaudio", "/usr/bin/parec"};
// 2.72 s with the tiny model's voice Arvelle.
constexpr char kPhrase[] = "Pardon me! New mail.";
// 7.92 s: far longer than a report that comes "at once" may take.
constexpr char kLongPhrase[] = "Pardon me! New mail from the build server: three warnings and one report are waiting.";
constexpr double kRate = 24000;

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

class SoundServerPlaybackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = platform::testing::missingProgram(kPrograms);
    if (!skip_.empty()) return;
    auto made = vask::model_maker::TempModel::create();
    ASSERT_TRUE(made.ok());
    model_ = new vask::model_maker::TempModel(std::move(*made));
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    fs::create_directories(run());
    fs::permissions(run(), fs::perms::owner_all);
    const fs::path resources = prefix() / "lib/quorrel/QuorrelSpeechProvider/Resources";
    fs::create_directories(resources);
    fs::create_directory_symlink(model_->dir(), resources / "kelvane-31m-en");
  }

  fs::path root() const { return dir_.path(); }
  fs::path prefix() const { return root() / "prefix"; }
  fs::path run() const { return root() / "run"; }
  fs::path home() const { return root() / "home"; }
  fs::path speakerErrors() const { return root() / "quorrel-speak.err"; }
  std::string speakerLog() const { return platform::testing::fileContents(speakerErrors()); }

  // The test's user: every folder in the temporary folder, the private
  // server as the user's.
  std::vector<std::string> environment() const {
    return platform::testing::environmentWith(
        {"HOME=" + home().string(), "XDG_CONFIG_HOME=" + (home() / ".config").string(),
         "XDG_DATA_HOME=" + (home() / ".local/share").string(), "XDG_CACHE_HOME=" + (home() / ".cache").string(),
         "XDG_RUNTIME_DIR=" + run().string(), "PULSE_SERVER=unix:" + (run() / "pulse/native").string()},
        {"HOME=", "XDG_", "PULSE_", "DBUS_SESSION_BUS_ADDRESS="});
  }

  // The private server, with a float sink in the phrase's own format.
  std::unique_ptr<PrivatePulseAudio> startServer(bool rewinds = false) const {
    return std::make_unique<PrivatePulseAudio>(root(), run(), environment(),
                                               PrivateSink{"float32le", 24000, 1, rewinds});
  }
  std::unique_ptr<SinkRecording> record() const {
    auto recording = std::make_unique<SinkRecording>(environment(), "float32le", 24000);
    EXPECT_TRUE(recording->error().empty()) << recording->error();
    return recording;
  }

  // quorrel-speak speaking each line it is sent.
  std::unique_ptr<PipedProgram> startSpeaker() const {
    return std::make_unique<PipedProgram>(
        std::vector<std::string>{QUORREL_SPEAK, "--prefix", prefix().string(), "-"}, environment(),
        speakerErrors());
  }
  // Waits for the next report after the first `before`; "played", "failed"
  // or nothing.
  static std::string nextReport(PipedProgram& speaker, size_t before, double seconds = 30) {
    speaker.readUntil(
        [&](const std::string& out) { return static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) > before; },
        seconds);
    std::string out = speaker.output();
    size_t at = 0;
    for (size_t n = 0; n < before && at != std::string::npos; ++n) at = out.find('\n', at) + 1;
    const size_t end = out.find('\n', at);
    return end == std::string::npos ? std::string() : out.substr(at, end - at);
  }
  // Waits until the speaker has logged `text` `count` times in all.
  bool waitForLog(const std::string& text, size_t count = 1, double seconds = 30) const {
    return platform::testing::waitFor(
        [&] {
          const std::string log = speakerLog();
          size_t n = 0;
          for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
          return n >= count;
        },
        seconds, std::chrono::milliseconds(10));
  }
  // The lines of the speaker's log at `level` ("error", "default").
  std::vector<std::string> logLines(const std::string& level) const {
    std::vector<std::string> lines;
    const std::string log = speakerLog(), mark = "] " + level + ": ";
    for (size_t at = 0; at < log.size();) {
      const size_t end = std::min(log.find('\n', at), log.size());
      const std::string line = log.substr(at, end - at);
      if (const size_t m = line.find(mark); m != std::string::npos) lines.push_back(line.substr(m + mark.size()));
      at = end + 1;
    }
    return lines;
  }

  // The phrase as the phrase cache holds it: the one file of the cache.
  std::vector<float> cachedPhrase() const {
    const fs::path folder = home() / ".cache/com.tanwhisk.quorrel/phrases";
    std::vector<float> samples;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      if (entry.path().extension() != ".f32") continue;
      EXPECT_TRUE(samples.empty()) << "more than one phrase in " << folder;
      const std::string bytes = platform::testing::fileContents(entry.path());
      samples.resize(bytes.size() / sizeof(float));
      std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    }
    EXPECT_FALSE(samples.empty()) << "no phrase in " << folder;
    return samples;
  }

  // Speaks the phrase in a new process and records the sink meanwhile;
  // `during` runs 0.8 s after the phrase has started. The speaker ends as
  // soon as it has reported the phrase played. What the sink played.
  std::string speakOnce(const std::function<void(pid_t speaker)>& during = nullptr) {
    std::unique_ptr<SinkRecording> recording = record();
    auto speaker = startSpeaker();
    EXPECT_TRUE(speaker->send(std::string(kPhrase) + "\n"));
    EXPECT_TRUE(waitForLog("DirectPlay started")) << speakerLog();
    if (during) {
      sleepFor(0.8);
      during(speaker->pid());
    }
    EXPECT_EQ(nextReport(*speaker, 0), "played") << speakerLog();
    speaker->closeInput();
    EXPECT_EQ(speaker->wait(), 0) << speakerLog();
    return recording->stop();
  }

  static inline std::string skip_;
  static inline vask::model_maker::TempModel* model_ = nullptr;
  platform::testing::TempDir dir_;
};

// The speaker reports the phrase played only once the sink has played its
// last sample: the process ends at once and closes its stream, and nothing
// is missing. On a sink that takes back what it mixed ahead (as sound cards'
// do) the recorder itself misses the first hundredths of a second.
TEST_F(SoundServerPlaybackTest, TheFirstPhraseOfAFreshProcessPlaysWhole) {
  const struct {
    const char* name;
    bool rewinds;
    double mayMissHead;  // seconds the recorder may miss
  } cases[] = {{"a sink that never takes back", false, 0.0}, {"a sink that takes back", true, 0.05}};
  for (const auto& c : cases) {
    auto server = startServer(c.rewinds);
    ASSERT_TRUE(server->error().empty()) << server->error();
    const std::string recorded = speakOnce();
    const Heard heard = heardOf(recorded, cachedPhrase(), static_cast<size_t>(c.mayMissHead * kRate));
    EXPECT_EQ(heard.to, heard.size) << c.name << ": " << heard;
    EXPECT_FALSE(heard.soundAfter) << c.name << ": " << heard;
    EXPECT_EQ(logLines("error"), std::vector<std::string>{}) << c.name;
  }
}

// A process or a server that stops for a second mid-phrase only delays the
// phrase's end: every sample plays, and "finished" comes after the last.
TEST_F(SoundServerPlaybackTest, AStopOfTheProcessOrOfTheServerMidPhraseOnlyDelaysIt) {
  enum class Stopped { process, server };
  const struct {
    const char* name;
    Stopped stopped;
  } cases[] = {{"the process stopped for 1 s", Stopped::process}, {"the server stopped for 1 s", Stopped::server}};
  for (const auto& c : cases) {
    auto server = startServer();
    ASSERT_TRUE(server->error().empty()) << server->error();
    const Clock::time_point start = Clock::now();
    const std::string recorded = speakOnce([&](pid_t speaker) {
      if (c.stopped == Stopped::process) ::kill(speaker, SIGSTOP);
      if (c.stopped == Stopped::server) server->pause();
      sleepFor(1.0);
      if (c.stopped == Stopped::process) ::kill(speaker, SIGCONT);
      if (c.stopped == Stopped::server) server->resume();
    });
    const std::vector<float> phrase = cachedPhrase();
    const Heard heard = heardOf(recorded, phrase);
    EXPECT_TRUE(heard.whole()) << c.name << ": " << heard;
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(),
              static_cast<double>(phrase.size()) / kRate + 0.8)
        << c.name;
  }
}

// A server killed mid-phrase: the phrase is reported failed at once (long
// before the rest of it would have played), with one error line naming the
// reason; a phrase while it is away fails to start; once it is back, the
// next phrase plays whole on a new connection.
TEST_F(SoundServerPlaybackTest, AServerKilledMidPhraseFailsItAndTheNextPhrasePlaysWholeOnARestartedServer) {
  auto server = startServer();
  ASSERT_TRUE(server->error().empty()) << server->error();
  auto speaker = startSpeaker();
  ASSERT_TRUE(speaker->send(std::string(kLongPhrase) + "\n"));
  ASSERT_TRUE(waitForLog("DirectPlay started")) << speakerLog();
  sleepFor(0.8);
  server->kill();
  EXPECT_EQ(nextReport(*speaker, 0, 5), "failed") << speakerLog();
  const std::vector<std::string> errors = logLines("error");
  ASSERT_EQ(errors.size(), 1u) << speakerLog();
  EXPECT_TRUE(errors[0].starts_with("DirectPlay failed voice=Arvelle: ")) << errors[0];
  EXPECT_GT(errors[0].size(), std::string("DirectPlay failed voice=Arvelle: ").size()) << errors[0];

  // Away: the phrase cannot start, and says so.
  ASSERT_TRUE(speaker->send(std::string(kLongPhrase) + "\n"));
  EXPECT_EQ(nextReport(*speaker, 1), "failed") << speakerLog();
  EXPECT_TRUE(logLines("error").back().starts_with("AVAudioEngine start failed: ")) << speakerLog();

  // Back: the next phrase asks again and plays whole.
  ASSERT_TRUE(server->start()) << server->error();
  std::unique_ptr<SinkRecording> recording = record();
  ASSERT_TRUE(speaker->send(std::string(kLongPhrase) + "\n"));
  EXPECT_EQ(nextReport(*speaker, 2), "played") << speakerLog();
  const Heard heard = heardOf(recording->stop(), cachedPhrase());
  EXPECT_TRUE(heard.whole()) << heard;
  std::vector<std::string> finished;
  for (const std::string& line : logLines("default")) {
    if (line.starts_with("DirectPlay finished")) finished.push_back(line);
  }
  EXPECT_EQ(finished, std::vector<std::string>{"DirectPlay finished voice=Arvelle"}) << speakerLog();
  speaker->closeInput();
  EXPECT_EQ(speaker->wait(), 1);  // not every phrase played
}

// A line with nothing to say (empty, or white space only) is passed over:
// it gets no answer and fails nothing.
TEST_F(SoundServerPlaybackTest, LinesWithNothingToSayArePassedOver) {
  auto server = startServer();
  ASSERT_TRUE(server->error().empty()) << server->error();
  auto speaker = startSpeaker();
  ASSERT_TRUE(speaker->send("\n \t\r\n\u00A0\u3000\n" + std::string(kPhrase) + "\n\n"));
  EXPECT_EQ(nextReport(*speaker, 0), "played") << speakerLog();
  speaker->closeInput();
  EXPECT_EQ(speaker->wait(), 0) << speakerLog();
  EXPECT_EQ(speaker->outputToEnd(), "played\n");
}

}  // namespace
}  // namespace quorrel
