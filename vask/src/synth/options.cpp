/*
 * Merges one request's options over the defaults, a present option winning over its default. The
 * temperature is checked before anything is merged, so a refused request yields only an error.
 */
#include <charconv>
#include <cmath>
#include <string>

#include "vask/src/synth/api.h"

namespace vask::synth {
namespace {

// The shortest decimal text that reads back as `v`, never with an exponent.
std::string plain_decimal(float v) {
  if (std::isnan(v)) return "NaN";
  char buf[96];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

Result<Defaults> resolve(const Defaults& defaults, const SpeechOptions& options) {
  const float temperature = options.temperature.value_or(defaults.temperature);
  // Written as a negation so that NaN, which fails any ordered comparison, is refused too; -0.0
  // and +infinity pass.
  if (!(temperature >= 0.0f)) {
    return base::unexpected(
        Error::invalid_input("temperature must be >= 0, got " + plain_decimal(temperature)));
  }
  Defaults out;
  out.temperature = temperature;
  out.voice = options.voice ? options.voice : defaults.voice;
  const std::optional<float> coef = options.cfg_coef ? options.cfg_coef : defaults.cfg_coef;
  // Only exactly 1 turns guidance off, whichever side supplied it.
  if (coef && *coef != 1.0f) out.cfg_coef = coef;
  out.seed = options.seed.value_or(defaults.seed);
  out.max_tokens = options.max_tokens.value_or(defaults.max_tokens);
  out.modules = options.modules ? *options.modules : defaults.modules;
  return out;
}

}  // namespace vask::synth
