// A synthesizer that follows a script, for the interface tests: it returns
// fixed samples, nothing, or throws, records the last request and counts
// how many calls are inside say_with at once. Test-only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vask/src/synth/api.h"
#include "vask/src/tts_model.h"

namespace kelvane_ausp::fakes {

// Only say and say_with act on a request. Adding voices, setting conditions and opening streams or
// sessions are refused, and the other calls give fixed answers. The record and the counters are
// mutable because say_with is const.
class ScriptedSynth final : public vask::synth::SynthApi {
 public:
  enum class Mode { kSamples, kEmpty, kThrow };
  explicit ScriptedSynth(Mode mode) : mode_(mode) {}

  // Differs from the 24000 of the generated model, so a test can tell where an engine's rate came
  // from.
  uint32_t sample_rate() const override { return 16000; }
  const vask::TTSConfig& config() const override { return config_; }
  vask::preprocess::Normalize normalization() const override { return {}; }
  std::string device_name() const override { return "cpu"; }
  std::vector<std::string> voices() const override { return {}; }
  const std::vector<std::string>& languages() const override { return config_.languages; }
  std::optional<std::string> default_voice() const override { return std::nullopt; }
  bool supports_voice_cloning() const override { return false; }
  uint32_t voice_prompt_sample_rate() const override { return 16000; }
  vask::Status add_voice_file(std::string_view, const std::filesystem::path&) override { return refuse(); }
  vask::Status add_voice_from_pcm(std::string_view, std::span<const float>) override { return refuse(); }
  vask::Status add_voice_from_embedding(std::string_view, std::span<const float>, uint64_t, uint64_t,
                                        std::optional<std::span<const float>>) override {
    return refuse();
  }
  vask::Status add_voice_from_latents(std::string_view, std::span<const float>, uint64_t, uint64_t) override {
    return refuse();
  }
  vask::Status set_conditions(vask::ConditionValues) override { return refuse(); }
  // Recorded and counted like a direct say_with call with default options.
  vask::Result<vask::synth::Samples> say(std::string_view text) const override { return say_with(text, {}); }
  vask::Result<vask::synth::Samples> say_with(std::string_view text,
                                            const vask::synth::SpeechOptions& options) const override {
    const int now = ++in_flight_;
    int seen = max_in_flight_.load();
    // Raises the maximum without losing a larger one stored meanwhile, since a failed exchange
    // reloads `seen`. With now 2 and seen 1, a rival that stores 3 first makes seen 3, and the
    // loop ends.
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    // Stay inside a moment, so that an unserialised caller would overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Plain writes without a lock, so they rely on the engine letting in one caller at a time. The
    // text is copied because a view need not outlive the call.
    last_text_ = std::string(text);
    last_options_ = options;
    // Comes before the throw, so a failing call does not stay counted as inside.
    --in_flight_;
    if (mode_ == Mode::kThrow) throw std::bad_alloc();
    if (mode_ == Mode::kEmpty) return vask::synth::Samples();
    // All three values are exact in binary, so tests can compare them with equality.
    const float samples[] = {0.5f, -0.25f, 1.0f};
    return vask::synth::Samples(samples);
  }
  vask::Result<vask::synth::SpeechStream> stream(std::string_view) const override { return refuse(); }
  vask::Result<std::unique_ptr<vask::synth::SessionApi>> session_default(
      const vask::synth::SpeechOptions&) const override {
    return refuse();
  }
  vask::Result<std::unique_ptr<vask::synth::SessionApi>> session(const vask::synth::SpeechOptions&,
                                                                 uint64_t) const override {
    return refuse();
  }
  vask::Result<vask::synth::SpeechStream> stream_with(std::string_view,
                                                      const vask::synth::SpeechOptions&) const override {
    return refuse();
  }
  vask::Result<vask::synth::SpeechStream> stream_with_rng(std::string_view, const vask::synth::SpeechOptions&,
                                                          std::unique_ptr<vask::Rng>) const override {
    return refuse();
  }
  vask::synth::Quant quant() const override { return vask::synth::Quant::kF32; }

  // The last request (read only while no call runs).
  mutable std::string last_text_;
  mutable vask::synth::SpeechOptions last_options_;
  // The most calls that were inside say_with at one time.
  int max_in_flight() const { return max_in_flight_.load(); }

 private:
  // The returned type converts to vask::Status and to each vask::Result used above, so one helper
  // serves all refusals.
  static base::Unexpected<vask::Error> refuse() { return base::unexpected(vask::Error::unsupported("scripted")); }
  Mode mode_;
  // config() and languages() hand out references into this member, valid only while the object
  // lives.
  vask::TTSConfig config_;
  mutable std::atomic<int> in_flight_{0};
  mutable std::atomic<int> max_in_flight_{0};
};

}  // namespace kelvane_ausp::fakes
