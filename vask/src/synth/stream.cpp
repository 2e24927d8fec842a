/*
 * Passes one generation's audio items from its queue to the caller and ends the worker threads
 * with the stream. An error item, the queue's end and a release all join the workers; whichever
 * comes first empties workers_, so the others join nothing.
 */
#include <string>
#include <utility>

#include "vask/src/synth/synth.h"

namespace vask::synth {

SpeechStream::SpeechStream(Receiver<AudioItem> receiver, std::vector<WorkerHandle> workers,
                           uint32_t sample_rate)
    : receiver_(std::move(receiver)), workers_(std::move(workers)), sample_rate_(sample_rate) {}

// A moved-from optional stays engaged, so the exchange is what leaves `other` with no workers to
// join.
SpeechStream::SpeechStream(SpeechStream&& other) noexcept
    : receiver_(std::move(other.receiver_)),
      workers_(std::exchange(other.workers_, std::nullopt)),
      sample_rate_(other.sample_rate_),
      finished_(other.finished_) {}

SpeechStream& SpeechStream::operator=(SpeechStream&& other) noexcept {
  if (this != &other) {
    // Must come before the members are overwritten: destroying a std::thread that is still
    // joinable calls std::terminate.
    release();
    receiver_ = std::move(other.receiver_);
    workers_ = std::exchange(other.workers_, std::nullopt);
    sample_rate_ = other.sample_rate_;
    finished_ = other.finished_;
  }
  return *this;
}

SpeechStream::~SpeechStream() { release(); }

void SpeechStream::release() {
  // Closing the queue first makes every worker blocked on it (or sending to
  // it later) fail, so the joins below cannot wait for this reader.
  receiver_.reset();
  (void)join_workers();
}

std::optional<AudioItem> SpeechStream::next() {
  if (finished_ || !receiver_.held()) return std::nullopt;
  std::optional<AudioItem> item = receiver_.recv();
  if (item) {
    if (item->ok()) return item;
    finished_ = true;
    receiver_.reset();
    (void)join_workers();
    return item;
  }
  finished_ = true;
  // A worker's failure also shows up here as a plain end of queue; only the flags tell the two
  // apart.
  if (workers_ && join_workers()) {
    return AudioItem(base::unexpected(
        Error::tensor_library(tensor::Error::msg(std::string(kWorkerPanicked)))));
  }
  return std::nullopt;
}

bool SpeechStream::join_workers() {
  if (!workers_) return false;
  std::vector<WorkerHandle> workers = std::move(*workers_);
  workers_.reset();
  bool panicked = false;
  for (WorkerHandle& w : workers) {
    // Joined before its flag is read, so the value is final.
    if (w.thread.joinable()) w.thread.join();
    if (w.panicked && w.panicked->load()) panicked = true;
  }
  return panicked;
}

}  // namespace vask::synth
