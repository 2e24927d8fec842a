// Arbitrary text and voices through the C interface on the tiny generated
// model: every call ends in success or a reported failure (-2), never in a
// crash, an internal failure or a null-argument status; audio is finite.
//
// Input: the first byte picks the voice (0 none, 1 "Arvelle", 2 "Tovin",
// 3 the empty name, otherwise the bytes up to the first line feed), the rest
// is the text, up to its first NUL byte.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "kelvane_ausp/kelvane_ausp.h"
#include "tools/make_model/model_maker.h"

namespace {

// Long texts take long to speak; they add nothing the short ones miss.
constexpr size_t kMaxInput = 160;

[[noreturn]] void fail(const char* what, const char* err) {
  std::fprintf(stderr, "%s: %s\n", what, err);
  std::abort();
}

KelvaneEngine* engine() {
  // The model folder lives as long as the process; the engine too.
  static std::optional<vask::model_maker::TempModel> model;
  static KelvaneEngine* const e = [] {
    auto created = vask::model_maker::TempModel::create();
    if (!created.ok()) fail("cannot write the model", created.error().to_string().c_str());
    model.emplace(std::move(*created));
    char err[512] = "";
    kelvane_ausp_set_threads(1);
    KelvaneEngine* made = kelvane_ausp_create(model->dir().c_str(), err, sizeof err);
    if (made == nullptr) fail("cannot load the model", err);
    return made;
  }();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  KelvaneEngine* e = engine();
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string voice;
  const char* voice_arg = nullptr;
  switch (data[0]) {
    case 0: break;
    case 1: voice_arg = "Arvelle"; break;
    case 2: voice_arg = "Tovin"; break;
    case 3: voice_arg = ""; break;
    default: {
      const size_t nl = rest.find('\n');
      voice = std::string(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      voice_arg = voice.c_str();
    }
  }
  const std::string text(rest);  // c_str() ends at the first NUL

  float* samples = nullptr;
  size_t count = 0;
  char err[512] = "";
  const int32_t rc = kelvane_ausp_synth(e, voice_arg, text.c_str(), &samples, &count, err, sizeof err);
  if (rc == KELVANE_AUSP_OK) {
    if ((samples == nullptr) != (count == 0)) fail("pointer and count disagree", "");
    for (size_t i = 0; i < count; ++i) {
      if (!std::isfinite(samples[i])) fail("sample not finite", text.c_str());
    }
    kelvane_ausp_free_pcm(samples, count);
  } else if (rc == KELVANE_AUSP_FAILED) {
    if (samples != nullptr || count != 0) fail("outputs set on failure", err);
    if (err[0] == '\0') fail("failure without a message", text.c_str());
  } else {
    fail("unexpected status", err);
  }
  return 0;
}
