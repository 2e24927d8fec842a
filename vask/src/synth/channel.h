// Channels between the threads of one generation.
//
//   auto [tx, rx] = synth::make_channel<int>(16);   // at most 16 items wait
//   std::thread producer([tx = std::move(tx)]() mutable {
//     for (int i = 0; i < 100; ++i)
//       if (!tx.send(i)) return;                     // the receiver is gone
//   });                                              // tx released: the channel ends
//   while (std::optional<int> v = rx.recv()) use(*v); // nothing once it has ended
//   producer.join();
//
// A channel has any number of senders and one receiver. Each end is an owned
// handle: releasing the last sender ends the channel for the receiver once it
// has taken what is queued; releasing the receiver makes every later send
// fail and wakes the senders blocked on a full channel. Both ends may be moved
// to other threads; one handle is used by one thread at a time.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vask::synth {

namespace channel_internal {

template <class T>
struct Core {
  explicit Core(size_t cap) : capacity(cap) {}
  const size_t capacity;  // 0: unbounded
  std::mutex mu;
  std::condition_variable not_empty;  // waited on by the receiver
  std::condition_variable not_full;   // waited on by senders
  std::deque<T> items;                // guarded by mu
  size_t senders = 0;                 // guarded by mu
  bool receiver_alive = true;         // guarded by mu
};

}  // namespace channel_internal

template <class T>
class Sender;
template <class T>
class Receiver;

// A new channel; `capacity` items may wait in it, 0 meaning no limit.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity);

template <class T>
class Sender {
 public:
  // An empty handle: held() is false and send() fails.
  Sender() = default;
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { reset(); }

  // A second sending end of the same channel. REQUIRES: held().
  Sender clone() const {
    assert(core_);
    std::lock_guard lock(core_->mu);
    ++core_->senders;
    return Sender(core_);
  }

  // Queues `item`, waiting while the channel is full. Returns false, with the
  // item dropped, when the receiver is gone (also when it goes while this
  // call waits) or this handle is empty.
  bool send(T item) {
    if (!core_) return false;
    std::unique_lock lock(core_->mu);
    core_->not_full.wait(lock, [&] {
      return !core_->receiver_alive || core_->capacity == 0 ||
             core_->items.size() < core_->capacity;
    });
    if (!core_->receiver_alive) return false;
    core_->items.push_back(std::move(item));
    lock.unlock();
    core_->not_empty.notify_one();
    return true;
  }

  // What a send that does not wait did.
  enum class TrySend { kSent, kFull, kClosed };
  // Queues `item` if the channel has room now, without waiting: kSent, with
  // `item` moved into the channel; kFull, or kClosed when the receiver is
  // gone or this handle is empty, with `item` left as it was. The check and
  // the queueing are one step, whatever other senders do meanwhile.
  TrySend try_send(T& item) {
    if (!core_) return TrySend::kClosed;
    std::unique_lock lock(core_->mu);
    if (!core_->receiver_alive) return TrySend::kClosed;
    if (core_->capacity != 0 && core_->items.size() >= core_->capacity) return TrySend::kFull;
    core_->items.push_back(std::move(item));
    lock.unlock();
    core_->not_empty.notify_one();
    return TrySend::kSent;
  }

  // Releases this sending end; the handle becomes empty.
  void reset() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mu);
      last = --core_->senders == 0;
    }
    if (last) core_->not_empty.notify_all();
    core_.reset();
  }

  bool held() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t);
  explicit Sender(std::shared_ptr<channel_internal::Core<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<channel_internal::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  // The outcome of a receive that does not wait.
  struct Polled {
    std::optional<T> item;  // the next item, when one was waiting
    bool closed = false;    // no item: every sender is gone
  };

  // An empty handle: held() is false; receives report the channel ended.
  Receiver() = default;
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // The next item, waiting while the channel is empty; nothing once every
  // sender is gone and no item is left.
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mu);
    core_->not_empty.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    return take(lock);
  }

  // Waits, taking nothing, until ready(the queued items) holds, every
  // sender is gone or `deadline` has passed. `ready` runs under the
  // channel's lock: it only looks.
  template <class Ready>
  void wait_until(Ready ready, std::chrono::steady_clock::time_point deadline) {
    if (!core_) return;
    std::unique_lock lock(core_->mu);
    const std::deque<T>& items = core_->items;
    core_->not_empty.wait_until(lock, deadline, [&] { return core_->senders == 0 || ready(items); });
  }

  // The next item if one is waiting, else whether the channel has ended.
  Polled try_recv() {
    if (!core_) return Polled{std::nullopt, true};
    std::unique_lock lock(core_->mu);
    if (core_->items.empty()) return Polled{std::nullopt, core_->senders == 0};
    return Polled{take(lock), false};
  }

  // Releases the receiving end: queued items are dropped, senders waiting on
  // a full channel wake up and fail, later sends fail. The handle becomes
  // empty.
  void reset() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mu);
      core_->receiver_alive = false;
      dropped.swap(core_->items);
    }
    core_->not_full.notify_all();
    core_.reset();
    // `dropped` is destroyed here, outside the lock.
  }

  bool held() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t);
  explicit Receiver(std::shared_ptr<channel_internal::Core<T>> core) : core_(std::move(core)) {}

  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> item(std::in_place, std::move(core_->items.front()));
    core_->items.pop_front();
    lock.unlock();
    core_->not_full.notify_one();
    return item;
  }

  std::shared_ptr<channel_internal::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto core = std::make_shared<channel_internal::Core<T>>(capacity);
  core->senders = 1;
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace vask::synth
