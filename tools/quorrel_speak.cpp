// quorrel-speak [--prefix DIR] [--voice ID] [--out FILE.wav] TEXT
// quorrel-speak [--prefix DIR] [--voice ID] [--out FILE.wav] -
//
// Speaks TEXT (plain text or SSML) through the application's speech service
// as the application speaks an alert: with the model directory of the
// install prefix DIR (by default the build's staged prefix, see
// scripts/stage.sh) and the user's phrase cache, on the user's sound server
// as the application plays, or into a 24 kHz mono float WAV file with
// --out. With "-" it speaks each line of standard input as it comes, one
// after the other, and writes "played" or "failed" on standard output once
// each has ended; a line with nothing to say (empty, white space or control
// characters only, markup around nothing: what the service passes over) is
// passed over without an answer, and a line of more than 1 MiB is answered
// "failed" unspoken. The service's log goes to standard error, and a line
// answered "failed" has its reason there. Exits 0 when every phrase played
// to its end, 1 when one did not, 2 on bad arguments.
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "App/speech/direct_neural_speaker.h"
#include "platform/paths.h"
#include "platform/queues.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: quorrel-speak [--prefix DIR] [--voice ID] [--out FILE.wav] TEXT|-\n");
  return 2;
}

// Passes the service's log on to standard error and tells how each phrase
// ended: played to its end, failed while it played, or never started.
class PlaybackWatch final : public platform::LogSink {
 public:
  void write(const platform::LogRecord& record) override {
    stderr_->write(record);
    std::lock_guard lock(mu_);
    started_ += record.message.starts_with("DirectPlay started");
    finished_ += record.message.starts_with("DirectPlay finished");
    failed_ += record.message.starts_with("DirectPlay failed");
    if (record.level >= platform::LogLevel::Error) lastError_ = record.message;
    changed_.notify_all();
  }
  // The next phrase is being spoken; its number.
  int speaking() {
    std::lock_guard lock(mu_);
    scheduled_ = false;
    before_ = {started_, finished_, failed_};
    return ++phrase_;
  }
  // Phrase `phrase` has been scheduled, or passed over. The mark of an
  // earlier phrase, come after that phrase ended, says nothing.
  void scheduled(int phrase) {
    std::lock_guard lock(mu_);
    if (phrase == phrase_) scheduled_ = true;
    changed_.notify_all();
  }
  // Waits for the phrase to end; whether it played to its end. A phrase
  // the service passed over unplayed is said so on standard error, with
  // the last error the service logged (it logs a lasting cause once).
  bool wait() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] {
      return finished_ > before_.finished || failed_ > before_.failed ||
             (scheduled_ && started_ == before_.started);
    });
    if (started_ == before_.started) {
      std::fprintf(stderr, "quorrel-speak: the line was not spoken%s%s\n", lastError_.empty() ? "" : ": ",
                   lastError_.c_str());
    }
    return finished_ > before_.finished;
  }

 private:
  struct Counts {
    int started = 0, finished = 0, failed = 0;
  };
  const std::shared_ptr<platform::LogSink> stderr_ = platform::stderrLogSink();
  std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0, finished_ = 0, failed_ = 0;
  std::string lastError_;
  Counts before_;
  int phrase_ = 0;
  bool scheduled_ = false;
};

// The longest line of standard input that is spoken.
constexpr size_t kLongestLine = size_t{1} << 20;

enum class LineRead { line, tooLong, end };

// Reads the next line of `in` into `line`, without its line break. A line
// is read to its end however long it is, but at most kLongestLine + 1 of its
// bytes are kept, so that a longer one is known by its size alone.
LineRead readLine(std::FILE* in, std::string& line) {
  line.clear();
  int c = getc_unlocked(in);
  if (c == EOF) return LineRead::end;
  for (; c != EOF && c != '\n'; c = getc_unlocked(in)) {
    if (line.size() <= kLongestLine) line.push_back(static_cast<char>(c));
  }
  return line.size() > kLongestLine ? LineRead::tooLong : LineRead::line;
}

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
    } else if (text.empty() && (arg == "-" || !arg.starts_with("-"))) {
      text = arg;
    } else {
      return usage();
    }
  }
  if (text.empty()) return usage();

  // Like the application's speaker, it lives as long as the process (the
  // engine it loads is never unloaded), and so do its queues and the watch:
  // a phrase's mark may come back through the queues after the last phrase
  // was reported and main has returned, so nothing it holds is main's. Their
  // owners stay reachable, so that leak checkers see they are kept on purpose.
  static auto& synth = *new platform::SerialQueue("quorrel-speak.synth");
  static auto& playback = *new platform::SerialQueue("quorrel-speak.playback");
  static const auto& watch = *new std::shared_ptr<PlaybackWatch>(std::make_shared<PlaybackWatch>());
  static const auto& speaker = *new std::shared_ptr<quorrel::DirectNeuralSpeaker>(
      quorrel::DirectNeuralSpeaker::create({
          synth,
          playback,
          platform::backgroundQueue(),
          platform::systemClock(),
          out.empty() ? platform::systemAudioOutputFactory("Quorrel") : platform::wavFileOutputFactory(out),
          quorrel::kelvaneEngineApi(),
          prefix,
          platform::UserDirs::fromEnvironment().cache,
          watch,
      }));
  const auto speak = [&voice](const std::string& phrase) {
    const int number = watch->speaking();
    speaker->speak(voice, phrase, false);
    // A phrase goes as this mark does: its output is started on the
    // playback queue, then it is synthesised, then scheduled on the
    // playback queue; the mark comes once it is scheduled or passed over.
    playback.post([number] {
      synth.post([number] { playback.post([number] { watch->scheduled(number); }); });
    });
    return watch->wait();
  };
  bool allPlayed = true;
  if (text != "-") {
    allPlayed = speak(text);
  } else {
    std::string line;
    for (LineRead read; (read = readLine(stdin, line)) != LineRead::end;) {
      bool played = false;
      if (read == LineRead::tooLong) {
        std::fprintf(stderr, "quorrel-speak: a line of more than %zu bytes is not spoken\n", kLongestLine);
      } else if (!quorrel::DirectNeuralSpeaker::hasSomethingToSay(line)) {
        continue;  // nothing to say
      } else {
        played = speak(line);
      }
      std::cout << (played ? "played" : "failed") << std::endl;
      allPlayed = allPlayed && played;
    }
  }
  return allPlayed ? 0 : 1;
}
