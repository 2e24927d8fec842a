// What stands behind the C interface's opaque handle, and how the engine's
// synthesizer is made from a model directory. Internal to the interface
// layer (its tests and benchmarks use it); hosts use kelvane_ausp.h only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/expected.h"
#include "kelvane_ausp/bundled_voices.h"
#include "vask/src/synth/api.h"

// One engine handle. Lives until the process ends.
struct KelvaneEngine {
  // Set, never cleared, when a call fails internally while holding `mu`.
  bool poisoned = false;  // guarded by mu
  vask::synth::Synth synth;  // guarded by mu
  uint32_t sample_rate = 0;  // the synthesizer's, read once at creation
  std::mutex mu;
};

namespace kelvane_ausp {

// The synthesizer the hosts run, built from `model_dir`: the configuration
// "config.json", the weights "model.q8.gguf" with q8_0 linear layers on the
// CPU, "tokenizer.json", English normalisation, the six bundled voices and
// Arvelle as the default voice; every other setting is the builder's
// default. On failure, the interface's message: "read_config failed: {}",
// "missing bundled voice file: {path}" (the voice files are checked in
// order, before the weights are read) or "synth build failed: {}".
base::Expected<vask::synth::Synth, std::string> load_synth(
    const std::filesystem::path& model_dir);

// A handle around `synth`, for tests that drive the interface with a
// synthesizer of their own. REQUIRES: synth is not null.
KelvaneEngine* TEST_engine_with(vask::synth::Synth synth);

}  // namespace kelvane_ausp
