// For tests: what an output module wrote, read back as the server reads
// it, and a synthesizer that renders scripted samples.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Extension/speechd/output_module.h"
#include "Extension/speechd/server_audio.h"
#include "Extension/speechd/synthesizer.h"
#include "platform/time.h"

namespace quorrel::speechd::testing {

// The module's output as lines, each "705" event as one line
// "705 AUDIO <samples>", with the audio of all of them in `audio`.
struct Transcript {
  std::vector<std::string> lines;
  std::vector<int16_t> audio;
  bool wellFormed = true;  // every 705 event complete and of the size it says
};

inline Transcript readTranscript(std::string_view stream) {
  Transcript t;
  std::vector<std::string> header;
  while (!stream.empty()) {
    const size_t nl = stream.find('\n');
    const std::string_view line = stream.substr(0, nl);
    stream = nl == std::string_view::npos ? std::string_view() : stream.substr(nl + 1);
    if (nl == std::string_view::npos) t.wellFormed = false;  // an unfinished line
    if (line.starts_with("705-AUDIO")) {
      const std::string bytes =
          unescapeAudioBytes(line.size() > 10 ? line.substr(10) : std::string_view());
      const size_t samples = bytes.size() / 2;
      const std::string expected = "705-num_samples=" + std::to_string(samples);
      t.wellFormed = t.wellFormed && bytes.size() % 2 == 0 && line.size() > 9 && line[9] == '\0' &&
                     std::find(header.begin(), header.end(), expected) != header.end();
      for (size_t i = 0; i < samples; ++i) {
        t.audio.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                               (static_cast<uint8_t>(bytes[2 * i + 1]) << 8)));
      }
      t.lines.push_back("705 AUDIO " + std::to_string(samples));
      header.clear();
    } else if (line.starts_with("705-")) {
      header.emplace_back(line);
    } else if (line != "705 AUDIO") {
      t.lines.emplace_back(line);
    }
  }
  return t;
}

inline std::vector<int16_t> pcm16Of(const std::vector<float>& samples) {
  std::vector<int16_t> out;
  for (const float s : samples) out.push_back(pcm16(s));
  return out;
}

// Output kept in memory.
class CapturedOutput final : public ModuleOutput {
 public:
  void write(std::string bytes) override {
    std::function<void(std::string_view)> watch;
    {
      std::lock_guard lock(mu_);
      bytes_ += bytes;
      watch = watch_;
    }
    if (watch) watch(bytes);
  }
  // `watch` sees the bytes of each write as it is made (nothing: none).
  void watch(std::function<void(std::string_view)> watch) {
    std::lock_guard lock(mu_);
    watch_ = std::move(watch);
  }
  size_t backlog() const override {
    std::lock_guard lock(mu_);
    return backlog_;
  }
  void setBacklog(size_t n) {
    std::lock_guard lock(mu_);
    backlog_ = n;
  }
  // What was written since the last take().
  Transcript take() {
    std::lock_guard lock(mu_);
    return readTranscript(std::exchange(bytes_, {}));
  }

 private:
  mutable std::mutex mu_;
  std::string bytes_;
  size_t backlog_ = 0;
  std::function<void(std::string_view)> watch_;
};

// Renders, for each request, the samples scripted for its SSML (a ramp of
// 1000 when none is, unless scriptTheRest says otherwise), and records what
// it was asked. At once, unless takeTime says otherwise.
class FakeSynthesizer final : public Synthesizer {
 public:
  FakeSynthesizer() {
    voices_ = {
        {"Arvelle", "en-US", "com.tanwhisk.quorrel.provider.arvelle", "Arvelle (Neural)", "female1"},
        {"Tovin", "en-US", "com.tanwhisk.quorrel.provider.tovin", "Tovin (Neural)", "male1"},
        {"Linnow", "en-US", "com.tanwhisk.quorrel.provider.linnow", "Linnow (Neural)", "female2"},
    };
  }

  void script(const std::string& ssml, std::vector<float> samples) {
    std::lock_guard lock(mu_);
    scripts_[ssml] = std::move(samples);
  }
  // The samples of every request with no script of its own.
  void scriptTheRest(std::vector<float> samples) {
    std::lock_guard lock(mu_);
    unscripted_ = std::move(samples);
  }
  static std::vector<float> ramp(size_t n, float step = 1e-4f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = step * static_cast<float>(i % 5000) - 0.25f;
    return v;
  }
  // The extension's phrase cache holds `ssml`: its request takes no time
  // (once the synthesis before it has ended) and says nothing of it was
  // synthesised.
  void cache(const std::string& ssml) {
    std::lock_guard lock(mu_);
    cached_.push_back(ssml);
  }
  // "voice|ssml" per request, "cancel" per cancel.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // From now on each request takes `time(ssml)` on `clock` to synthesise, as
  // the extension's do: its render calls deliver nothing until then (they
  // do not wait: readyAt() says how long a render call would), and it
  // starts once the request before is synthesised, also when that one was
  // cancelled or superseded, whose synthesis goes on to its end.
  void takeTime(const platform::Clock& clock, std::function<platform::Duration(const std::string& ssml)> time) {
    std::lock_guard lock(mu_);
    clock_ = &clock;
    time_ = std::move(time);
    requestTimes_.clear();
  }
  // When the audio of the request in progress is ready; nothing when it is
  // (or none is in progress).
  std::optional<platform::MonoTime> readyAt() const {
    std::lock_guard lock(mu_);
    if (!readyAt_ || clock_->now() >= *readyAt_) return std::nullopt;
    return readyAt_;
  }
  // When each request since takeTime was made.
  std::vector<platform::MonoTime> requestTimes() const {
    std::lock_guard lock(mu_);
    return requestTimes_;
  }

  const std::vector<Voice>& voices() const override { return voices_; }
  void request(const std::string& ssml, const Voice& voice) override {
    std::lock_guard lock(mu_);
    calls_.push_back(voice.name + "|" + ssml);
    const auto it = scripts_.find(ssml);
    current_ = it != scripts_.end() ? it->second : unscripted_;
    cursor_ = 0;
    currentCached_ = std::find(cached_.begin(), cached_.end(), ssml) != cached_.end();
    if (clock_ != nullptr) {
      const platform::MonoTime now = clock_->now();
      requestTimes_.push_back(now);
      const auto time = currentCached_ ? platform::MonoTime::duration::zero()
                                       : std::chrono::duration_cast<platform::MonoTime::duration>(time_(ssml));
      readyAt_ = std::max(now, busyUntil_) + time;
      busyUntil_ = *readyAt_;
    }
  }
  void cancel() override {
    std::lock_guard lock(mu_);
    calls_.push_back("cancel");
    current_.clear();
    cursor_ = 0;
    readyAt_.reset();
  }
  Rendered render(std::span<float> buffer) override {
    std::lock_guard lock(mu_);
    if (readyAt_ && clock_->now() < *readyAt_) return {0, false};
    const size_t n = std::min(buffer.size(), current_.size() - cursor_);
    std::copy_n(current_.begin() + static_cast<std::ptrdiff_t>(cursor_), n, buffer.begin());
    cursor_ += n;
    return {n, cursor_ == current_.size(), !currentCached_};
  }

 private:
  mutable std::mutex mu_;
  std::vector<Voice> voices_;
  std::map<std::string, std::vector<float>> scripts_;
  std::vector<float> unscripted_ = ramp(1000);
  std::vector<float> current_;
  size_t cursor_ = 0;
  std::vector<std::string> cached_;
  bool currentCached_ = false;
  std::vector<std::string> calls_;
  const platform::Clock* clock_ = nullptr;
  std::function<platform::Duration(const std::string&)> time_;
  std::optional<platform::MonoTime> readyAt_;  // of the request in progress
  platform::MonoTime busyUntil_{};             // the synthesis of the last request ends
  std::vector<platform::MonoTime> requestTimes_;
};

// Whether `text` holds `line` as a whole line.
inline bool hasLine(const std::string& text, std::string_view line) {
  const std::vector<std::string> lines = readTranscript(text).lines;
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace quorrel::speechd::testing
