/*
 * Runs queued work on a simulated clock. The queues and the main loop put their work into one map
 * through add(), keyed by due time and then by a sequence number; runNext() takes the earliest
 * entry, moves the clock to it and runs it on the calling thread. The mutex guards the clock, the
 * map and the sequence number, and is released while a task runs, so a task can post more work or
 * pump the loop.
 */
#include "platform/testing/virtual_time.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/task_list.h"

namespace platform {
namespace {

// The virtual queue whose work the calling thread is running.
thread_local const TaskQueue* tlsRunning = nullptr;

}  // namespace

// post, postAfter, repeat and isCurrent of a queue on virtual time.
template <class Base>
class VirtualQueue : public Base {
 public:
  explicit VirtualQueue(VirtualTime& time) : time_(time) {}
  void post(Task task) override { time_.add(this, Duration::zero(), std::move(task), {}); }
  ScheduledHandle postAfter(Duration delay, Task task) override {
    return time_.add(this, delay, std::move(task), {});
  }
  ScheduledHandle repeat(Duration first, Duration interval, Task task) override {
    return time_.add(this, first, std::move(task), interval);
  }
  bool isCurrent() const override { return tlsRunning == this; }

 protected:
  VirtualTime& time_;
};

class VirtualTime::Queue final : public VirtualQueue<TaskQueue> {
 public:
  using VirtualQueue::VirtualQueue;
};

class VirtualTime::Loop final : public VirtualQueue<MainLoop> {
 public:
  using VirtualQueue::VirtualQueue;
  void pump(Duration duration) override { time_.advance(duration); }
  void run() override {
    // The exchange uses up the quit request, so a later run() starts afresh; a quit() made before
    // run() makes it return without running anything.
    while (!quit_.exchange(false)) {
      if (!time_.runNext(MonoTime::max())) return;
    }
  }
  void quit() override { quit_.store(true); }

 private:
  std::atomic<bool> quit_{false};
};

VirtualTime::VirtualTime()
    : now_(MonoTime() + std::chrono::hours(1)),
      wallStart_(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)),
      monoStart_(now_),
      loop_(std::make_unique<Loop>(*this)) {}

VirtualTime::~VirtualTime() = default;

MonoTime VirtualTime::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

WallTime VirtualTime::wallNow() const {
  std::lock_guard lock(mu_);
  return wallStart_ + std::chrono::duration_cast<WallTime::duration>(now_ - monoStart_);
}

std::unique_ptr<TaskQueue> VirtualTime::newQueue() { return std::make_unique<Queue>(*this); }

MainLoop& VirtualTime::mainLoop() { return *loop_; }

ScheduledHandle VirtualTime::add(const TaskQueue* queue, Duration delay, Task task,
                                 Duration interval) {
  auto handle = std::make_shared<Scheduled>();
  std::lock_guard lock(mu_);
  const MonoTime due = now_ + std::chrono::duration_cast<MonoTime::duration>(
                                  std::max(delay, Duration::zero()));
  entries_.emplace(Key{due, seq_++}, Entry{queue, std::move(task), handle, interval});
  return handle;
}

bool VirtualTime::runNext(MonoTime until) {
  Entry entry;
  {
    std::lock_guard lock(mu_);
    for (;;) {
      if (entries_.empty() || entries_.begin()->first.first > until) return false;
      auto node = entries_.extract(entries_.begin());
      // Cancelled entries are dropped without moving the clock to their due time.
      if (node.mapped().handle->cancelled()) continue;
      now_ = std::max(now_, node.key().first);
      entry = std::move(node.mapped());
      // The next repeat goes in before the task runs, so a task that pumps the loop still gets its
      // ticks. It shares the handle, so one cancel() stops the whole series.
      if (entry.interval > Duration::zero()) {
        entries_.emplace(Key{detail::nextRepeat(node.key().first, entry.interval, now_), seq_++},
                         entry);
      }
      break;
    }
  }
  // Calls nest when a task pumps the loop, so the outer queue is put back, not null, and
  // isCurrent() holds again for the rest of the outer task.
  const TaskQueue* outer = std::exchange(tlsRunning, entry.queue);
  entry.task();
  tlsRunning = outer;
  return true;
}

void VirtualTime::advance(Duration d) {
  const MonoTime until = now() + std::chrono::duration_cast<MonoTime::duration>(d);
  while (runNext(until)) {
  }
  std::lock_guard lock(mu_);
  // Time reaches `until` even when no work was due. A task that pumped may already have gone past
  // it, and the clock must not go back.
  now_ = std::max(now_, until);
}

bool VirtualTime::runUntilEmpty(Duration limit) {
  const MonoTime until = now() + std::chrono::duration_cast<MonoTime::duration>(limit);
  while (runNext(until)) {
  }
  // A repeating timer keeps an entry here until it is cancelled, so with one active the answer is
  // false.
  return pending() == 0;
}

size_t VirtualTime::pending() const {
  std::lock_guard lock(mu_);
  return std::count_if(entries_.begin(), entries_.end(),
                       [](const auto& kv) { return !kv.second.handle->cancelled(); });
}


}  // namespace platform
