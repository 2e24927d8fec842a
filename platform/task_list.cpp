#include "platform/task_list.h"

#include <algorithm>

namespace platform::detail {

MonoTime nextRepeat(MonoTime due, Duration interval, MonoTime now) {
  return std::max(due + std::chrono::duration_cast<MonoTime::duration>(interval), now);
}

// Every change notifies while it holds the lock: a posted task may run, and
// its poster's caller destroy the queue, as soon as the lock is released.
void TaskList::add(MonoTime due, Task task, ScheduledHandle handle, Duration interval) {
  std::lock_guard lock(mu_);
  entries_.emplace(Key{due, seq_++}, Entry{std::move(task), std::move(handle), interval});
  changed_.notify_all();
}

std::optional<Task> TaskList::next(std::optional<MonoTime> deadline) {
  std::unique_lock lock(mu_);
  for (;;) {
    const MonoTime now = std::chrono::steady_clock::now();
    if (!entries_.empty() && entries_.begin()->first.first <= now) {
      auto node = entries_.extract(entries_.begin());
      Entry& e = node.mapped();
      if (e.handle && e.handle->cancelled()) continue;
      if (e.interval > Duration::zero()) {
        // The list keeps one copy of a repeating task; the caller runs another.
        entries_.emplace(Key{nextRepeat(node.key().first, e.interval, now), seq_++}, e);
      }
      return std::move(e.task);
    }
    if (interrupted_) {
      interrupted_ = false;
      return std::nullopt;
    }
    if (stopped_ || (deadline && now >= *deadline)) return std::nullopt;

    std::optional<MonoTime> wake = deadline;
    if (!entries_.empty()) {
      const MonoTime due = entries_.begin()->first.first;
      wake = wake ? std::min(*wake, due) : due;
    }
    if (wake) {
      changed_.wait_until(lock, *wake);
    } else {
      changed_.wait(lock);
    }
  }
}

void TaskList::interrupt() {
  std::lock_guard lock(mu_);
  interrupted_ = true;
  changed_.notify_all();
}

void TaskList::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  changed_.notify_all();
}

}  // namespace platform::detail
