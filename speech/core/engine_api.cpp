/*
 * Binds the four kelvane_ausp C functions into one table, built on first use, and turns the
 * engine's error buffers into valid UTF-8 text.
 */
#include "speech/core/engine_api.h"

#include <cstring>

#include "speech/text/text_units.h"

namespace quorrel {

const EngineApi& kelvaneEngineApi() {
  static const EngineApi api{kelvane_ausp_set_threads, kelvane_ausp_create, kelvane_ausp_synth,
                             kelvane_ausp_free_pcm};
  return api;
}

std::string engineErrorText(const char* buffer, size_t size) {
  return text::valid_utf8(std::string_view(buffer, strnlen(buffer, size)));
}

}  // namespace quorrel
