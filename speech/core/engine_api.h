// The engine's four C functions as a table, so that the hosts can be run on
// a fake engine in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "kelvane_ausp/kelvane_ausp.h"

namespace quorrel {

struct EngineApi {
  std::function<void(size_t threads)> setThreads;
  std::function<KelvaneEngine*(const char* modelDir, char* err, size_t errLen)> create;
  std::function<int32_t(KelvaneEngine* engine, const char* voice, const char* text,
                        float** samples, size_t* count, char* err, size_t errLen)>
      synth;
  std::function<void(float* samples, size_t count)> freePcm;
};

// The table of the real engine.
const EngineApi& kelvaneEngineApi();

// The size of the error buffers the hosts hand to the engine.
inline constexpr size_t kEngineErrorBufferSize = 512;

// The text of an engine error buffer: up to its first NUL byte, with invalid
// UTF-8 replaced.
std::string engineErrorText(const char* buffer, size_t size);

}  // namespace quorrel
