// Audio post-processing: compressor, limiter and gain modules run in series
// over the PCM of a generation, in place.
//
//   std::vector<comp::ModuleConfig> settings = {
//       comp::CompressorConfig{.threshold_db = -18, .ratio = 4, .attack_ms = 5,
//                              .release_ms = 80, .lookahead_ms = 2, .rms = true},
//       comp::LimiterConfig{.lookahead_ms = 1, .ceiling_db = -1, .release_ms = 50},
//   };
//   ASSIGN_OR_RETURN(comp::Chain chain, comp::Chain::from_modules(settings, 24000));
//   chain.process(piece);          // each piece in turn; state carries over
//   // chain.latency() samples of delay: the output is that much late
//
// All levels and times are 32-bit floats and every computation runs in single
// precision. Processing block A and then block B gives the samples of
// processing A followed by B in one call. A module belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "vask/src/error.h"

namespace vask::comp {

// A feed-forward compressor with a hard knee and no make-up gain.
struct CompressorConfig {
  float threshold_db = 0;  // dBFS above which the gain is reduced
  float ratio = 1;         // compression ratio; below 1 acts as 1
  float attack_ms = 0;     // envelope attack time constant; <= 0: instant
  float release_ms = 0;    // envelope release time constant; <= 0: instant
  float lookahead_ms = 0;  // delay of the signal path; <= 0: none
  bool rms = false;        // detector on the squared signal (else the magnitude)
};

// A peak limiter with instant attack and exponential release.
struct LimiterConfig {
  float lookahead_ms = 0;  // delay of the signal path; <= 0: none
  float ceiling_db = 0;    // output ceiling; only its magnitude counts (at or below 0 dBFS)
  float release_ms = 0;    // gain release time constant; <= 0: instant
};

// A fixed gain.
struct GainConfig {
  float gain_db = 0;
};

// One module setting, in list order of a chain.
using ModuleConfig = std::variant<CompressorConfig, LimiterConfig, GainConfig>;

// Longest look-ahead delay line a module may have, in samples.
inline constexpr size_t kMaxLookaheadSamples = size_t{1} << 22;

// Something that processes audio in place.
class AudioModule {
 public:
  virtual ~AudioModule() = default;
  // Replaces every sample by the module's output and advances its state.
  virtual void process(std::span<float> samples) = 0;
};

class Compressor final : public AudioModule {
 public:
  // Fails with InvalidInput when a setting is not finite or the look-ahead
  // needs more than kMaxLookaheadSamples samples at `sample_rate` Hz.
  static Result<Compressor> from_config(const CompressorConfig& config, uint32_t sample_rate);
  void process(std::span<float> samples) override;
  // Look-ahead delay in samples.
  size_t latency() const { return delay_.size(); }

 private:
  std::vector<float> delay_;
  size_t pos_ = 0;
  float threshold_db_ = 0;
  float ratio_ = 1;
  float attack_coef_ = 0;
  float release_coef_ = 0;
  float env_ = 0;
  bool rms_ = false;
};

class Limiter final : public AudioModule {
 public:
  // Fails as Compressor::from_config does.
  static Result<Limiter> from_config(const LimiterConfig& config, uint32_t sample_rate);
  void process(std::span<float> samples) override;
  size_t latency() const { return delay_.size(); }

 private:
  std::vector<float> delay_;
  size_t pos_ = 0;
  float ceiling_ = 1;
  float release_coef_ = 0;
  float gain_ = 1;
};

// A fixed linear factor.
struct Gain {
  float factor = 1;
};

using Module = std::variant<Compressor, Limiter, Gain>;

class Chain final : public AudioModule {
 public:
  // An empty chain: leaves samples unchanged, latency 0.
  Chain() = default;
  // One module per setting, in list order, built for `sample_rate` Hz.
  // Fails with the first module's InvalidInput (non-finite setting, or a
  // look-ahead beyond kMaxLookaheadSamples).
  static Result<Chain> from_modules(std::span<const ModuleConfig> settings, uint32_t sample_rate);

  // Every module over the whole block, in list order.
  void process(std::span<float> samples) override;
  // Sum of the modules' look-ahead delays, in samples.
  size_t latency() const;
  bool empty() const { return modules_.empty(); }
  uint32_t sample_rate() const { return sample_rate_; }

 private:
  std::vector<Module> modules_;
  uint32_t sample_rate_ = 0;
};

}  // namespace vask::comp
