#include "Extension/provider/render_state.h"

#include <algorithm>
#include <chrono>

namespace quorrel {

RenderState::RenderState(platform::Duration longestWait) : longestWait_(longestWait) {}

uint64_t RenderState::beginNewRequest() {
  std::lock_guard lock(mu_);
  return raiseGenerationLocked(true);
}

void RenderState::publishAudio(std::vector<float> samples, uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != generation_) return;
  pcm_ = std::move(samples);
  cursor_ = 0;
  synthesisInFlight_ = false;
  cond_.notify_all();
}

void RenderState::cancel() {
  std::lock_guard lock(mu_);
  raiseGenerationLocked(false);
}

uint64_t RenderState::raiseGenerationLocked(bool synthesisInFlight) {
  ++generation_;
  pcm_.clear();
  cursor_ = 0;
  synthesisInFlight_ = synthesisInFlight;
  cond_.notify_all();
  return generation_;
}

bool RenderState::renderNext(std::span<float> destination) {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(longestWait_);
  ++waiting_;
  while (synthesisInFlight_ && cursor_ >= pcm_.size()) {
    if (cond_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  --waiting_;
  const size_t n = std::min(pcm_.size() - cursor_, destination.size());
  std::copy_n(pcm_.begin() + static_cast<std::ptrdiff_t>(cursor_), n, destination.begin());
  std::fill(destination.begin() + static_cast<std::ptrdiff_t>(n), destination.end(), 0.0f);
  cursor_ += n;
  return !synthesisInFlight_ && cursor_ == pcm_.size();
}

uint64_t RenderState::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

int RenderState::waitingRenderCalls() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace quorrel
