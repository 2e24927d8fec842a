/*
 * Queues stretches of samples between a publishing and a rendering thread, with one mutex over the
 * state and one condition variable on which both sides wait. Publishing appends stretches and
 * raises the pending count; rendering copies from the front and lowers it. A new request or a
 * cancel empties the queue and changes the generation, which turns away publishes still holding
 * the old number.
 */
#include "Extension/provider/render_state.h"

#include <algorithm>
#include <chrono>

namespace quorrel {

RenderState::RenderState(platform::Duration longestWait, size_t longestLead)
    : longestWait_(longestWait), longestLead_(longestLead) {}

uint64_t RenderState::beginNewRequest() {
  std::lock_guard lock(mu_);
  return raiseGenerationLocked(true);
}

bool RenderState::publishAudio(std::vector<float> samples, uint64_t generation, bool last, bool synthesised) {
  std::unique_lock lock(mu_);
  // The lead is tested before the stretch is added, so one stretch may overshoot it: with a lead
  // of 4 and 4 pending, 2 more make 6.
  cond_.wait(lock, [&] {
    return generation != generation_ || pending_ <= longestLead_ || waiting_ > 0;
  });
  // The second test refuses a further publish after the last one, whose generation is still
  // current.
  if (generation != generation_ || !synthesisInFlight_) return false;
  pending_ += samples.size();
  if (!samples.empty()) pcm_.push_back(std::move(samples));
  synthesised_ = synthesised_ || synthesised;
  if (last) {
    synthesisInFlight_ = false;
    completed_ = true;
  }
  cond_.notify_all();
  return true;
}

void RenderState::cancel() {
  std::lock_guard lock(mu_);
  raiseGenerationLocked(false);
}

uint64_t RenderState::raiseGenerationLocked(bool synthesisInFlight) {
  ++generation_;
  pcm_.clear();
  cursor_ = 0;
  pending_ = 0;
  synthesisInFlight_ = synthesisInFlight;
  synthesised_ = false;
  completed_ = false;
  cond_.notify_all();
  return generation_;
}

RenderState::Rendered RenderState::renderNext(std::span<float> destination) {
  std::unique_lock lock(mu_);
  // Fixed once, so wake-ups that bring too few samples don't extend the wait.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(longestWait_);
  // Raised before the notify, since a held-back publish rechecks this count when it wakes.
  ++waiting_;
  if (synthesisInFlight_ && pending_ < destination.size()) cond_.notify_all();  // a held-back publish
  while (synthesisInFlight_ && pending_ < destination.size()) {
    if (cond_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  --waiting_;

  Rendered out;
  while (out.samples < destination.size() && !pcm_.empty()) {
    const std::vector<float>& stretch = pcm_.front();
    const size_t n = std::min(stretch.size() - cursor_, destination.size() - out.samples);
    std::copy_n(stretch.begin() + static_cast<std::ptrdiff_t>(cursor_), n,
                destination.begin() + static_cast<std::ptrdiff_t>(out.samples));
    out.samples += n;
    cursor_ += n;
    if (cursor_ == stretch.size()) {
      pcm_.pop_front();
      cursor_ = 0;
    }
  }
  std::fill(destination.begin() + static_cast<std::ptrdiff_t>(out.samples), destination.end(), 0.0f);
  pending_ -= out.samples;
  if (out.samples > 0 && synthesisInFlight_) cond_.notify_all();  // room for the next stretch
  out.finished = !synthesisInFlight_ && pending_ == 0;
  // Stays true on later calls until the generation changes.
  out.unsynthesised = out.finished && completed_ && !synthesised_;
  return out;
}

uint64_t RenderState::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

int RenderState::waitingRenderCalls() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

size_t RenderState::pendingSamples() const {
  std::lock_guard lock(mu_);
  return pending_;
}

}  // namespace quorrel
