/*
 * Turns compressor, limiter and gain settings into ready modules and runs them in series over
 * blocks of samples, in place. The factories do the checking and unit conversion once: times
 * become per-sample coefficients or delay lengths, and most levels become linear factors, so
 * processing has no error path. Compressor and limiter each carry a ring buffer and one smoothed
 * value from call to call, which makes the output independent of how a stream is cut into blocks.
 * One chain should therefore see one stream, in order.
 */
#include "vask/src/comp.h"

#include <charconv>
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>

namespace vask::comp {
namespace {

std::string show(float v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "?";
  return std::string(buf, end);
}

// Every setting must be a finite number.
Status check_finite(const char* module, const char* name, float v) {
  if (std::isfinite(v)) return {};
  return base::unexpected(Error::invalid_input(std::string(module) + " " + name +
                                               " must be a finite number, got " + show(v)));
}

// exp(-1 / (t_s * sr)) for a time constant of `ms` milliseconds; 0 (instant)
// for ms <= 0.
float time_coef(float ms, float sr) {
  // For example, 10 ms at 24000 Hz gives exp(-1 / 240), about 0.99584. A result of 0 makes the
  // smoothing steps jump straight to their target.
  if (!(ms > 0.0f)) return 0.0f;
  return std::exp(-1.0f / ((ms * 0.001f) * sr));
}

// Zero-filled delay line of round((ms / 1000) * sr) samples, halves away from
// zero; none for a negative length.
Result<std::vector<float>> delay_line(const char* module, float ms, float sr) {
  const float n = std::round((ms * 0.001f) * sr);
  if (!(n > 0.0f)) return std::vector<float>();
  // Must come before the cast, because converting a float outside the range of size_t is
  // undefined. A huge finite length that overflows to infinity is refused here too.
  if (n > static_cast<float>(kMaxLookaheadSamples)) {
    return base::unexpected(Error::invalid_input(
        std::string(module) + " lookahead_ms of " + show(ms) + " needs " + show(n) +
        " samples at " + show(sr) + " Hz; a look-ahead may hold at most " +
        std::to_string(kMaxLookaheadSamples) + " samples"));
  }
  return std::vector<float>(static_cast<size_t>(n), 0.0f);
}

float db_to_amp(float db) { return std::pow(10.0f, db * 0.05f); }

}  // namespace

Result<Compressor> Compressor::from_config(const CompressorConfig& c, uint32_t sample_rate) {
  RETURN_IF_ERROR(check_finite("compressor", "threshold_db", c.threshold_db));
  RETURN_IF_ERROR(check_finite("compressor", "ratio", c.ratio));
  RETURN_IF_ERROR(check_finite("compressor", "attack_ms", c.attack_ms));
  RETURN_IF_ERROR(check_finite("compressor", "release_ms", c.release_ms));
  RETURN_IF_ERROR(check_finite("compressor", "lookahead_ms", c.lookahead_ms));
  const float sr = static_cast<float>(sample_rate);
  Compressor m;
  ASSIGN_OR_RETURN(m.delay_, delay_line("compressor", c.lookahead_ms, sr));
  m.threshold_db_ = c.threshold_db;
  // The floor of 1 keeps the slope k in process() within (-1, 0], so the gain can't rise above 1.
  m.ratio_ = c.ratio > 1.0f ? c.ratio : 1.0f;
  m.attack_coef_ = time_coef(c.attack_ms, sr);
  m.release_coef_ = time_coef(c.release_ms, sr);
  m.rms_ = c.rms;
  return m;
}

void Compressor::process(std::span<float> samples) {
  if (samples.empty()) return;
  // Output change in dB per dB over the threshold: ratio 4 gives -0.75, ratio 1 gives 0 and so a
  // gain of exactly 1.
  const float k = (1.0f / ratio_) - 1.0f;
  const size_t n = delay_.size();
  for (float& s : samples) {
    const float x = s;
    const float d = rms_ ? x * x : std::fabs(x);
    const float c = d > env_ ? attack_coef_ : release_coef_;
    // One-pole smoothing: env_ keeps the fraction c of its distance to d. In RMS mode it holds a
    // mean square, so the root is taken only afterwards.
    env_ = (env_ - d) * c + d;
    const float e = rms_ ? std::sqrt(env_ > 0.0f ? env_ : 0.0f) : env_;
    // The tiny offset keeps the logarithm finite on silence, giving about -400 dB instead of minus
    // infinity.
    const float level_db = 20.0f * std::log10(e + 1e-20f);
    float gain = 1.0f;
    if (level_db > threshold_db_) gain = std::pow(10.0f, (level_db - threshold_db_) * k * 0.05f);
    float y = x;
    if (n > 0) {
      // Read before write: this slot holds the sample from n steps ago. The gain, computed from
      // the new x, is applied to that older sample.
      y = delay_[pos_];
      delay_[pos_] = x;
      if (++pos_ == n) pos_ = 0;
    }
    s = gain * y;
  }
}

Result<Limiter> Limiter::from_config(const LimiterConfig& c, uint32_t sample_rate) {
  RETURN_IF_ERROR(check_finite("limiter", "lookahead_ms", c.lookahead_ms));
  RETURN_IF_ERROR(check_finite("limiter", "ceiling_db", c.ceiling_db));
  RETURN_IF_ERROR(check_finite("limiter", "release_ms", c.release_ms));
  const float sr = static_cast<float>(sample_rate);
  Limiter m;
  ASSIGN_OR_RETURN(m.delay_, delay_line("limiter", c.lookahead_ms, sr));
  m.ceiling_ = db_to_amp(-std::fabs(c.ceiling_db));
  m.release_coef_ = time_coef(c.release_ms, sr);
  return m;
}

void Limiter::process(std::span<float> samples) {
  if (samples.empty()) return;
  const size_t n = delay_.size();
  for (float& s : samples) {
    const float x = s;
    float y = x;
    float peak = 0.0f;
    if (n > 0) {
      y = delay_[pos_];
      delay_[pos_] = x;
      if (++pos_ == n) pos_ = 0;
      // Scans the whole line for every sample, so cost grows with the look-ahead. x is already
      // stored, so the gain drops n samples before x leaves.
      for (float v : delay_) peak = std::fmax(peak, std::fabs(v));
    } else {
      peak = std::fabs(x);
    }
    const float target = peak > ceiling_ ? ceiling_ / peak : 1.0f;
    if (target < gain_) {
      gain_ = target;
    } else {
      // Release closes part of the gap per sample: from 0.50119 toward 1 with coefficient 0.99584,
      // the next gain is about 0.50327.
      gain_ = (gain_ - target) * release_coef_ + target;
    }
    s = y * gain_;
  }
}

Result<Chain> Chain::from_modules(std::span<const ModuleConfig> settings, uint32_t sample_rate) {
  Chain chain;
  chain.sample_rate_ = sample_rate;
  chain.modules_.reserve(settings.size());
  for (const ModuleConfig& setting : settings) {
    if (const auto* c = std::get_if<CompressorConfig>(&setting)) {
      ASSIGN_OR_RETURN(Compressor m, Compressor::from_config(*c, sample_rate));
      chain.modules_.emplace_back(std::move(m));
    } else if (const auto* l = std::get_if<LimiterConfig>(&setting)) {
      ASSIGN_OR_RETURN(Limiter m, Limiter::from_config(*l, sample_rate));
      chain.modules_.emplace_back(std::move(m));
    } else {
      const auto& g = std::get<GainConfig>(setting);
      RETURN_IF_ERROR(check_finite("gain", "gain_db", g.gain_db));
      chain.modules_.emplace_back(Gain{db_to_amp(g.gain_db)});
    }
  }
  return chain;
}

void Chain::process(std::span<float> samples) {
  if (modules_.empty() || samples.empty()) return;
  for (Module& m : modules_) {
    if (auto* g = std::get_if<Gain>(&m)) {
      for (float& s : samples) s *= g->factor;
    } else {
      std::visit(
          [&](auto& mod) {
            // Gain has no process(), so the call must be discarded at compile time for that
            // alternative.
            if constexpr (!std::is_same_v<std::decay_t<decltype(mod)>, Gain>) mod.process(samples);
          },
          m);
    }
  }
}

size_t Chain::latency() const {
  size_t total = 0;
  for (const Module& m : modules_) {
    if (const auto* c = std::get_if<Compressor>(&m)) total += c->latency();
    if (const auto* l = std::get_if<Limiter>(&m)) total += l->latency();
  }
  return total;
}

}  // namespace vask::comp
