// vask-say --model DIR [--voice NAME] --out FILE.wav [TEXT]
//
// Speaks TEXT, else standard input, into a WAV file (24000 Hz mono 32-bit
// float) through the engine's C interface, and prints the audio length, the
// time it took and the real-time factor (seconds of audio per second of
// synthesis).
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <span>
#include <string>
#include <variant>

#include "kelvane_ausp/kelvane_ausp.h"
#include "tools/vask_say/args.h"
#include "tools/vask_say/wav.h"

namespace {

constexpr uint32_t kSampleRate = 24000;  // the engine's output rate
constexpr size_t kThreads = 4;           // as the hosts run it

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = vask::say::parse_args(std::span<const char* const>(argv + 1, argc - 1));
  if (std::holds_alternative<vask::say::Help>(parsed)) {
    std::fputs(vask::say::kUsage, stdout);
    return 0;
  }
  if (const auto* e = std::get_if<vask::say::ParseError>(&parsed)) {
    std::fprintf(stderr, "vask-say: %s\n%s", e->message.c_str(), vask::say::kUsage);
    return 2;
  }
  const vask::say::Args& args = std::get<vask::say::Args>(parsed);

  std::string text;
  if (args.text) {
    text = *args.text;
  } else {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }

  char err[512];
  kelvane_ausp_set_threads(kThreads);
  const auto load_start = std::chrono::steady_clock::now();
  KelvaneEngine* engine = kelvane_ausp_create(args.model.c_str(), err, sizeof err);
  if (engine == nullptr) {
    std::fprintf(stderr, "vask-say: %s\n", err);
    return 1;
  }
  const double load_s = seconds_since(load_start);

  float* samples = nullptr;
  size_t count = 0;
  const auto synth_start = std::chrono::steady_clock::now();
  const int32_t rc =
      kelvane_ausp_synth(engine, args.voice.c_str(), text.c_str(), &samples, &count, err, sizeof err);
  const double synth_s = seconds_since(synth_start);
  if (rc != KELVANE_AUSP_OK) {
    std::fprintf(stderr, "vask-say: %s (status %d)\n", err, rc);
    return 1;
  }

  std::string write_error;
  const bool written =
      vask::say::write_wav(args.out, std::span<const float>(samples, count), kSampleRate, write_error);
  kelvane_ausp_free_pcm(samples, count);
  if (!written) {
    std::fprintf(stderr, "vask-say: %s\n", write_error.c_str());
    return 1;
  }

  const double audio_s = static_cast<double>(count) / kSampleRate;
  std::printf("model loaded in %.3f s\n", load_s);
  std::printf("audio: %.3f s (%zu samples at %u Hz) -> %s\n", audio_s, count, kSampleRate, args.out.c_str());
  std::printf("wall time: %.3f s\n", synth_s);
  if (synth_s > 0 && count > 0) std::printf("real-time factor: %.1fx real time\n", audio_s / synth_s);
  return 0;
}
