// The hand-over of one audio unit's samples from its synthesis queue to the
// render thread, tagged with the generation of the request they belong to.
//
//   const uint64_t g = state.beginNewRequest();               // host thread
//   state.publishAudio(std::move(stretch), g, false);         // synthesis queue,
//   state.publishAudio(std::move(lastStretch), g);            //   in order
//   RenderState::Rendered r = state.renderNext(buffer);       // render thread
//
// Every new request and every cancel raises the generation, so samples of a
// superseded request are refused. A request's samples arrive in one or more
// stretches; the last one ends the synthesis. A publish waits while more
// than the longest lead is still to be rendered, so synthesis never runs
// more than that ahead of the render thread. A render call waits (at most
// the longest wait, 12 s) while the request is being synthesised and fewer
// samples than it asks for are left; a publish or a cancel wakes it at once.
// It fills the rest of the buffer with silence, and reports how many of the
// request's samples it delivered and whether the request is finished, which
// it is in the call that delivers the last sample.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "platform/time.h"

namespace quorrel {

class RenderState {
 public:
  static constexpr platform::Duration kLongestWait = platform::seconds(12.0);
  // 50 s at 24000 Hz.
  static constexpr size_t kLongestLead = 1200000;

  explicit RenderState(platform::Duration longestWait = kLongestWait,
                       size_t longestLead = kLongestLead);

  // Starts a request: a new generation, no samples, synthesis in flight.
  uint64_t beginNewRequest();
  // Adds the samples of `generation` while it is the current one, first
  // waiting while more than the longest lead is left to render (unless a
  // render call is waiting for more); `last` ends its synthesis;
  // `synthesised`: the engine made them (not a phrase cache). Whether
  // `generation` is still the current one.
  bool publishAudio(std::vector<float> samples, uint64_t generation, bool last = true,
                    bool synthesised = true);
  // Ends the request in progress: a new generation, no samples, nothing in
  // flight.
  void cancel();

  struct Rendered {
    size_t samples = 0;     // of the request, at the front of the destination
    bool finished = false;  // also true when there is no request
    // Finished, and its synthesis ended with none of its samples
    // synthesised (all from a cache, or none at all); never for a request
    // that was cancelled or superseded.
    bool unsynthesised = false;
  };
  // Fills `destination` with the next samples, then silence.
  Rendered renderNext(std::span<float> destination);

  uint64_t generation() const;
  // Render calls waiting for audio right now.
  int waitingRenderCalls() const;
  // Samples published and not yet rendered.
  size_t pendingSamples() const;

 private:
  // A new generation with no samples; wakes every waiting call.
  uint64_t raiseGenerationLocked(bool synthesisInFlight);

  const platform::Duration longestWait_;
  const size_t longestLead_;
  mutable std::mutex mu_;  // the condition's lock: guards everything below
  std::condition_variable cond_;
  std::deque<std::vector<float>> pcm_;  // stretches not yet fully rendered
  size_t cursor_ = 0;                   // into pcm_.front()
  size_t pending_ = 0;                  // samples in pcm_ from the cursor on
  bool synthesisInFlight_ = false;
  bool synthesised_ = false;  // a publish of this generation was synthesised
  bool completed_ = false;    // its last publish came
  uint64_t generation_ = 0;
  int waiting_ = 0;
};

}  // namespace quorrel
