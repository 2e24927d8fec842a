// quorrel-speak [--prefix DIR] [--voice ID] --out FILE.wav TEXT
//
// Speaks TEXT (plain text or SSML) through the application's speech service
// into a 24 kHz mono float WAV file, as the application speaks an alert:
// with the model directory of the install prefix DIR (by default the build's
// staged prefix, see scripts/stage.sh) and the user's phrase cache. The
// service's log goes to standard error. Exits 0 once the phrase has played
// into the file, 1 when nothing could be spoken, 2 on bad arguments.
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "App/speech/direct_neural_speaker.h"
#include "platform/paths.h"
#include "platform/queues.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: quorrel-speak [--prefix DIR] [--voice ID] --out FILE.wav TEXT\n");
  return 2;
}

// Passes the service's log on to standard error and tells when the phrase
// has played, or when the service is done without playing anything.
class PlaybackWatch final : public platform::LogSink {
 public:
  void write(const platform::LogRecord& record) override {
    stderr_->write(record);
    std::lock_guard lock(mu_);
    started_ |= record.message.starts_with("DirectPlay started");
    finished_ |= record.message.starts_with("DirectPlay finished");
    changed_.notify_all();
  }
  // The synthesis is over and whatever it produced has been scheduled.
  void scheduled() {
    std::lock_guard lock(mu_);
    scheduled_ = true;
    changed_.notify_all();
  }
  // Whether the phrase played.
  bool wait() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return finished_ || (scheduled_ && !started_); });
    return finished_;
  }

 private:
  const std::shared_ptr<platform::LogSink> stderr_ = platform::stderrLogSink();
  std::mutex mu_;
  std::condition_variable changed_;
  bool started_ = false, finished_ = false, scheduled_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path prefix = QUORREL_STAGE_DIR, out;
  std::string voice = "arvelle", text;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--prefix" || arg == "--voice" || arg == "--out") && i + 1 < argc) {
      const char* value = argv[++i];
      if (arg == "--prefix") prefix = value;
      if (arg == "--voice") voice = value;
      if (arg == "--out") out = value;
    } else if (text.empty() && !arg.starts_with("--")) {
      text = arg;
    } else {
      return usage();
    }
  }
  if (out.empty() || text.empty()) return usage();

  platform::SerialQueue synth("quorrel-speak.synth"), playback("quorrel-speak.playback");
  auto watch = std::make_shared<PlaybackWatch>();
  auto speaker = quorrel::DirectNeuralSpeaker::create({
      synth,
      playback,
      platform::backgroundQueue(),
      platform::systemClock(),
      platform::wavFileOutputFactory(out),
      quorrel::kelvaneEngineApi(),
      prefix,
      platform::UserDirs::fromEnvironment().cache,
      watch,
  });
  speaker->speak(voice, text, false);
  synth.post([&] { playback.post([&] { watch->scheduled(); }); });
  const bool played = watch->wait();
  speaker.reset();
  return played ? 0 : 1;
}
