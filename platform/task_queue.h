// Queues of work: the hosts' serial queues, the main loop, the shared
// background queue, and timers on any of them.
//
//   platform::SerialQueue synth("com.example.synth");
//   synth.post([] { work(); });                                   // FIFO
//   auto later = synth.postAfter(platform::seconds(3.0), [] { idleStop(); });
//   later->cancel();                                              // never runs
//   auto tick = main.repeat(platform::seconds(0.35), platform::seconds(0.35), [] { poll(); });
//
// Work posted to one queue runs one task at a time in the order of its due
// times (posting order among equal ones). Every queue is safe to post to from
// any thread. Tests use the queues of VirtualTime, which run only when the
// test advances virtual time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/time.h"

namespace platform {

using Task = std::function<void()>;

// A handle on delayed or repeating work. Cancelling keeps the work from
// running (again); a run already in progress finishes.
class Scheduled {
 public:
  void cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelled_{false};
};
using ScheduledHandle = std::shared_ptr<Scheduled>;

class TaskQueue {
 public:
  virtual ~TaskQueue() = default;

  // Runs `task` as soon as the queue gets to it.
  virtual void post(Task task) = 0;
  // Runs `task` once, `delay` from now, unless cancelled first.
  virtual ScheduledHandle postAfter(Duration delay, Task task) = 0;
  // Runs `task` first `first` from now, then every `interval` after the
  // previous due time, until cancelled. A run that comes late is not repeated
  // to catch up.
  virtual ScheduledHandle repeat(Duration first, Duration interval, Task task) = 0;
  // Whether the calling thread is running this queue's work right now.
  virtual bool isCurrent() const = 0;
};

// The queue of the process's main thread. Besides queued work it can be
// pumped: a thread that must wait while keeping the main thread's timers and
// callbacks alive runs the loop in steps.
class MainLoop : public TaskQueue {
 public:
  // Runs due work on the calling thread, which must be the main thread, for
  // `duration`, then returns. Nested calls are allowed. A pump delivers no
  // user input: the caller may be inside a handler of a window the user
  // would otherwise close meanwhile.
  virtual void pump(Duration duration) = 0;
  // Runs work until quit() is called.
  virtual void run() = 0;
  virtual void quit() = 0;
};

}  // namespace platform
