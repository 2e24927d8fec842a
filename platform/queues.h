// The real queues: a serial queue on a thread of its own, a concurrent queue
// on a few threads, and the main thread's event loop.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/task_list.h"
#include "platform/task_queue.h"

namespace platform {

// Queues whose work waits in a TaskList.
namespace detail {

template <class Queue>
class ListedQueue : public Queue {
 public:
  void post(Task task) override { tasks_.add(std::chrono::steady_clock::now(), std::move(task)); }
  ScheduledHandle postAfter(Duration delay, Task task) override {
    return later(delay, std::move(task), Duration::zero());
  }
  ScheduledHandle repeat(Duration first, Duration interval, Task task) override {
    return later(first, std::move(task), interval);
  }

 protected:
  TaskList tasks_;

 private:
  ScheduledHandle later(Duration delay, Task task, Duration interval) {
    auto handle = std::make_shared<Scheduled>();
    tasks_.add(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<MonoTime::duration>(std::max(delay, Duration::zero())),
               std::move(task), handle, interval);
    return handle;
  }
};

// Threads of its own taking the list's work in turn. Destruction runs the
// work that is already due, drops delayed work and joins the threads.
class ThreadedQueue : public ListedQueue<TaskQueue> {
 public:
  ThreadedQueue(std::string label, int threads);
  ~ThreadedQueue() override;
  ThreadedQueue(const ThreadedQueue&) = delete;
  ThreadedQueue& operator=(const ThreadedQueue&) = delete;

  bool isCurrent() const override;
  const std::string& label() const { return label_; }

 private:
  std::string label_;
  std::vector<std::thread> threads_;
};

}  // namespace detail

// One thread, one task at a time, FIFO among tasks due at once.
class SerialQueue final : public detail::ThreadedQueue {
 public:
  explicit SerialQueue(std::string label) : ThreadedQueue(std::move(label), 1) {}
};

// Several threads: tasks may run at the same time. For long work that must
// not hold up a serial queue.
class ConcurrentQueue final : public detail::ThreadedQueue {
 public:
  ConcurrentQueue(std::string label, int threads) : ThreadedQueue(std::move(label), threads) {}
};

// The event loop of the thread that creates it (the main thread of a
// process without a window toolkit). Work runs only inside run() and pump().
class EventLoop final : public detail::ListedQueue<MainLoop> {
 public:
  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool isCurrent() const override;
  void pump(Duration duration) override;
  void run() override;
  void quit() override;

 private:
  std::thread::id owner_;
  std::atomic<bool> quit_{false};
};

// The process's shared background queue for long work (a few threads);
// created on first use, never destroyed.
TaskQueue& backgroundQueue();

}  // namespace platform
