// The timed task list behind every real queue: work ordered by due time, then
// by posting order, handed to whichever thread asks for the next due task.
// Internal to the queue implementations.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/task_queue.h"

namespace platform::detail {

class TaskList {
 public:
  // Adds work due at `due`; a positive `interval` makes it repeat.
  void add(MonoTime due, Task task, ScheduledHandle handle = nullptr,
           Duration interval = Duration::zero());

  // Waits for the next due task and returns it, ready to run: a repeating
  // task is already re-armed. Returns nothing at `deadline`, after
  // interrupt(), or once stopped and nothing is due any more.
  std::optional<Task> next(std::optional<MonoTime> deadline);

  // Makes one waiting or the next call of next() return nothing.
  void interrupt();
  // From now on next() returns only work already due, then nothing.
  void stop();

 private:
  struct Entry {
    Task task;
    ScheduledHandle handle;
    Duration interval;
  };
  using Key = std::pair<MonoTime, uint64_t>;

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<Key, Entry> entries_;
  uint64_t seq_ = 0;
  bool interrupted_ = false;
  bool stopped_ = false;
};

// Time of the next repeat of work that was due at `due`: one interval later,
// or now when that has passed already (a late timer fires once, it does not
// catch up).
MonoTime nextRepeat(MonoTime due, Duration interval, MonoTime now);

}  // namespace platform::detail
