// The hand-over of one audio unit's samples from its synthesis queue to the
// render thread, tagged with the generation of the request they belong to.
//
//   const uint64_t g = state.beginNewRequest();        // host thread
//   state.publishAudio(std::move(samples), g);         // synthesis queue
//   bool done = state.renderNext(buffer);              // render thread
//
// Every new request and every cancel raises the generation, so samples of a
// superseded request are refused. A render call waits (at most the longest
// wait, 12 s) while a request is being synthesised and nothing is left to
// deliver; a publish or a cancel wakes it at once. It fills the rest of the
// buffer with silence and reports whether the request is finished, which it
// is in the call that delivers the last sample.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "platform/time.h"

namespace quorrel {

class RenderState {
 public:
  static constexpr platform::Duration kLongestWait = platform::seconds(12.0);

  explicit RenderState(platform::Duration longestWait = kLongestWait);

  // Starts a request: a new generation, no samples, synthesis in flight.
  uint64_t beginNewRequest();
  // Installs the samples of `generation` when it is still the current one.
  void publishAudio(std::vector<float> samples, uint64_t generation);
  // Ends the request in progress: a new generation, no samples, nothing in
  // flight.
  void cancel();
  // Fills `destination` with the next samples, then silence; whether the
  // request is finished (also true when there is none).
  bool renderNext(std::span<float> destination);

  uint64_t generation() const;
  // Render calls waiting for audio right now.
  int waitingRenderCalls() const;

 private:
  // A new generation with no samples; wakes every waiting render call.
  uint64_t raiseGenerationLocked(bool synthesisInFlight);

  const platform::Duration longestWait_;
  mutable std::mutex mu_;  // the condition's lock: guards everything below
  std::condition_variable cond_;
  std::vector<float> pcm_;
  size_t cursor_ = 0;
  bool synthesisInFlight_ = false;
  uint64_t generation_ = 0;
  int waiting_ = 0;
};

}  // namespace quorrel
