// What the output module speaks with: one audio unit of the speech
// extension, seen as a voice list, requests and render calls.
//
//   synthesizer.request(ssml, voice);           // supersedes any request before
//   std::vector<float> buffer(2400);
//   for (Rendered r; !r.finished;) {
//     r = synthesizer.render(buffer);           // may wait while it synthesises
//     play(std::span(buffer).first(r.frames));
//   }
//
// request() and cancel() may be called from any thread; render() from one
// thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/expected.h"

namespace quorrel::speechd {

struct Voice {
  std::string name;         // as the server lists it ("Tovin")
  std::string language;     // the voice's first language ("en-US")
  std::string identifier;   // as the unit takes it ("com.tanwhisk.quorrel.provider.tovin")
  std::string displayName;  // as the unit names it ("Tovin (Neural)")
  std::optional<std::string> voiceType;  // the server's voice type it answers to ("male1")
};

struct Rendered {
  size_t frames = 0;      // audio frames at the front of the buffer
  bool finished = false;  // the request has delivered its last frame
  // With `finished`: whether its audio was synthesised; false when a phrase
  // cache served all of it (its time tells nothing of the engine's speed).
  bool synthesised = true;
};

class Synthesizer {
 public:
  static constexpr uint32_t kSampleRate = 24000;

  virtual ~Synthesizer() = default;
  // The voices, in the unit's order.
  virtual const std::vector<Voice>& voices() const = 0;
  // Starts speaking `ssml` with `voice`; an earlier request ends.
  virtual void request(const std::string& ssml, const Voice& voice) = 0;
  // Ends the request in progress; a render call waiting for it returns.
  virtual void cancel() = 0;
  // The next frames of the request into `buffer`: as many as there are, up
  // to its size. Waits while the request is being synthesised (and returns
  // no frames when it has waited in vain for a long time).
  virtual Rendered render(std::span<float> buffer) = 0;
};

// Loads a synthesizer; the reason when it cannot.
using SynthesizerLoader = std::function<base::Expected<std::unique_ptr<Synthesizer>, std::string>()>;

}  // namespace quorrel::speechd
