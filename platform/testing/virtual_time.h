// Virtual time for tests: a clock that moves only when the test says so, and
// queues whose work runs only then, in order of due time (posting order among
// equal ones) across all of them, on the test's thread.
//
//   platform::VirtualTime time;
//   auto queue = time.newQueue();
//   queue->postAfter(platform::seconds(3.0), [&] { stopped = true; });
//   time.advance(platform::seconds(2.9));   // not yet
//   time.advance(platform::seconds(0.1));   // runs, with time.now() at 3.0 s
//
// Work may be posted from any thread; it runs only inside advance(),
// runUntilIdle() and the main loop's pump() and run().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/task_queue.h"

namespace platform {

class VirtualTime final : public Clock {
 public:
  VirtualTime();
  ~VirtualTime() override;
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;

  MonoTime now() const override;
  WallTime wallNow() const override;

  // A new serial queue on this virtual time. It must not outlive it.
  std::unique_ptr<TaskQueue> newQueue();
  // The main loop on this virtual time: pump(d) is advance(d).
  MainLoop& mainLoop();

  // Moves time forward by `d`, running every piece of work that falls due on
  // the way at its due time, including work that this work schedules.
  void advance(Duration d);
  // Runs the work due now, including what it posts for now.
  void runUntilIdle() { advance(Duration::zero()); }
  // Runs work, moving time to each due time in turn, until none is left or
  // `limit` has passed; returns whether none is left.
  bool runUntilEmpty(Duration limit = seconds(3600));
  // Work scheduled and not cancelled.
  size_t pending() const;

 private:
  template <class Base>
  friend class VirtualQueue;
  class Queue;
  class Loop;
  struct Entry {
    const TaskQueue* queue;
    Task task;
    ScheduledHandle handle;
    Duration interval;
  };
  using Key = std::pair<MonoTime, uint64_t>;

  ScheduledHandle add(const TaskQueue* queue, Duration delay, Task task, Duration interval);
  // Runs the first entry due at or before `until`; false when there is none.
  bool runNext(MonoTime until);

  mutable std::mutex mu_;
  MonoTime now_;
  const WallTime wallStart_;
  const MonoTime monoStart_;
  std::map<Key, Entry> entries_;
  uint64_t seq_ = 0;
  std::unique_ptr<Loop> loop_;
};

}  // namespace platform
