// The four exported functions. Each body catches every exception, so no
// failure leaves through the C boundary except as a status code or a null
// engine plus a message.
#include "kelvane_ausp/kelvane_ausp.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "base/white_space.h"
#include "kelvane_ausp/engine.h"
#include "kelvane_ausp/message.h"
#include "tensor/pool.h"
#include "vask/src/checkpoint.h"
#include "vask/src/preprocess/lang.h"
#include "vask/src/synth/builder.h"

namespace kelvane_ausp {
namespace {

namespace fs = std::filesystem;

// A new handle that owns `synth`, with the synthesizer's sample rate.
KelvaneEngine* make_engine(vask::synth::Synth synth) {
  // Held by a unique_ptr until the end, so an exception on the way frees the handle.
  auto engine = std::make_unique<KelvaneEngine>();
  // Read before the next line moves the synthesizer away.
  engine->sample_rate = synth->sample_rate();
  engine->synth = std::move(synth);
  return engine.release();
}

}  // namespace

base::Expected<vask::synth::Synth, std::string> load_synth(const fs::path& model_dir) {
  vask::Result<vask::TTSConfig> config = vask::checkpoint::read_config(model_dir / "config.json");
  if (!config.ok()) return base::unexpected("read_config failed: " + config.error().to_string());

  vask::synth::SynthBuilder builder(std::move(*config), model_dir / "model.q8.gguf", vask::preprocess::Lang::kEn);
  builder.tokenizer_file(model_dir / "tokenizer.json").voice(std::string(kDefaultVoice));
  builder.device = vask::synth::DeviceKind::kCpu;
  builder.quant = vask::synth::Quant::kQ8_0;
  for (const BundledVoice& v : kBundledVoices) {
    const fs::path path = model_dir / "voices" / v.file;
    std::error_code ec;
    // The error_code overload reports a path that cannot be examined as false instead of throwing,
    // so it gives the same message as a missing file. A directory of that name is refused too.
    if (!fs::is_regular_file(path, ec)) return base::unexpected("missing bundled voice file: " + path.string());
    builder.add_voice(std::string(v.name), path);
  }

  // Building consumes the builder, so every setting and voice must be in place by here.
  vask::Result<vask::synth::Synth> synth = std::move(builder).build();
  if (!synth.ok()) return base::unexpected("synth build failed: " + synth.error().to_string());
  return std::move(*synth);
}

KelvaneEngine* TEST_engine_with(vask::synth::Synth synth) { return make_engine(std::move(synth)); }

}  // namespace kelvane_ausp

extern "C" {

KelvaneEngine* kelvane_ausp_create(const char* model_dir, char* err, size_t err_len) {
  using kelvane_ausp::write_err;
  try {
    // Null is tested first, so validation only ever sees a real string.
    if (model_dir == nullptr || !base::utf8::is_valid(model_dir)) {
      write_err("invalid UTF-8 model_dir pointer", err, err_len);
      return nullptr;
    }
    // Loading computes on this thread throughout: it counts against the
    // threads set by kelvane_ausp_set_threads.
    tensor::Pool::SeatUnlessHeld seat(tensor::Pool::global());
    auto synth = kelvane_ausp::load_synth(std::filesystem::path(std::string(model_dir)));
    if (!synth.ok()) {
      write_err(synth.error(), err, err_len);
      return nullptr;
    }
    return kelvane_ausp::make_engine(std::move(*synth));
  } catch (...) {
    write_err("panic inside kelvane_ausp_create", err, err_len);
    return nullptr;
  }
}

int32_t kelvane_ausp_synth(KelvaneEngine* engine, const char* voice, const char* text, float** out_samples,
                           size_t* out_count, char* err, size_t err_len) {
  using kelvane_ausp::write_err;
  // Comes before the outputs are cleared, since they may be null themselves; on this path the
  // caller's variables keep their old values.
  if (engine == nullptr || out_samples == nullptr || out_count == nullptr) {
    write_err("null pointer argument", err, err_len);
    return KELVANE_AUSP_NULL_ARGUMENT;
  }
  *out_samples = nullptr;
  *out_count = 0;
  try {
    std::string_view voice_name = kelvane_ausp::kDefaultVoice;
    // Trimming only decides whether a name was given. The name itself is passed on untrimmed, so "
    // Tovin" is not turned into "Tovin".
    if (voice != nullptr && base::utf8::is_valid(voice) && !base::unicode::trim(voice).empty()) {
      voice_name = voice;
    }
    if (text == nullptr || !base::utf8::is_valid(text)) {
      write_err("invalid text pointer", err, err_len);
      return KELVANE_AUSP_FAILED;
    }
    const std::string_view trimmed = base::unicode::trim(text);
    // Returns before the lock, so blank text succeeds without waiting, even on a poisoned engine.
    if (trimmed.empty()) return KELVANE_AUSP_OK;

    vask::synth::SpeechOptions options;
    options.voice = std::string(voice_name);
    // Declared outside the locked block, so the result can be filled in under the lock and
    // examined after it is released.
    std::optional<vask::Result<vask::synth::Samples>> said;
    {
      // Covers both the poisoned test and the synthesis, so a call that waited here sees a failure
      // of the call before it.
      std::lock_guard<std::mutex> lock(engine->mu);
      if (engine->poisoned) {
        write_err("kelvane mutex poisoned", err, err_len);
        return KELVANE_AUSP_FAILED;
      }
      try {
        said.emplace(engine->synth->say_with(trimmed, options));
      } catch (...) {
        // Set while the lock is still held; rethrowing then releases it and reaches the outer
        // handler. This call returns -3 and later ones with text to speak return -2. An ordinary
        // error result, such as one for an unknown voice, does not poison the engine.
        engine->poisoned = true;
        throw;
      }
    }
    if (!said->ok()) {
      write_err("say_with failed: " + said->error().to_string(), err, err_len);
      return KELVANE_AUSP_FAILED;
    }
    // The synthesizer's own block, exactly the samples long, is the caller's
    // until free_pcm.
    vask::synth::Samples& samples = **said;
    // The outputs are still null and 0 here, which is the agreed answer for no audio.
    if (samples.empty()) return KELVANE_AUSP_OK;
    // Done before release, so the pointer handed out is the final one.
    samples.shrink_to_fit();
    *out_count = samples.size();
    *out_samples = samples.release();
    return KELVANE_AUSP_OK;
  } catch (...) {
    write_err("panic inside kelvane_ausp_synth", err, err_len);
    return KELVANE_AUSP_INTERNAL;
  }
}

void kelvane_ausp_free_pcm(float* samples, size_t count) {
  // The count only decides whether to free; it does not say how much. The pointer must be the
  // start of the block, as kelvane_ausp_synth returned it.
  if (samples != nullptr && count != 0) std::free(samples);
}

// The process-wide compute setting lives here and only here: the tensor
// library's worker pool size.
void kelvane_ausp_set_threads(size_t n) {
  // There is no status to return, so a failed resize is dropped here rather than thrown into C
  // code.
  try {
    // Clamping comes before the cast to int, so a huge n cannot overflow it; 0 becomes 1.
    const size_t threads = std::clamp<size_t>(n, 1, tensor::Pool::kMaxThreads);
    tensor::Pool::global().resize(static_cast<int>(threads));
  } catch (...) {
  }
}

}  // extern "C"
