// The real queues: a serial queue on a thread of its own, a concurrent queue
// on a few threads, and the main thread's event loop.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "platform/task_list.h"
#include "platform/task_queue.h"

namespace platform {

// One thread, one task at a time, FIFO among tasks due at once.
// Destruction runs the work that is already due, drops delayed work and
// joins the thread.
class SerialQueue final : public TaskQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(Task task) override;
  ScheduledHandle postAfter(Duration delay, Task task) override;
  ScheduledHandle repeat(Duration first, Duration interval, Task task) override;
  bool isCurrent() const override;

  const std::string& label() const { return label_; }

 private:
  std::string label_;
  detail::TaskList tasks_;
  std::thread thread_;
};

// Several threads taking tasks from one list: tasks may run at the same
// time. For long work that must not hold up a serial queue.
class ConcurrentQueue final : public TaskQueue {
 public:
  ConcurrentQueue(std::string label, int threads);
  ~ConcurrentQueue() override;
  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

  void post(Task task) override;
  ScheduledHandle postAfter(Duration delay, Task task) override;
  ScheduledHandle repeat(Duration first, Duration interval, Task task) override;
  bool isCurrent() const override;

 private:
  std::string label_;
  detail::TaskList tasks_;
  std::vector<std::thread> threads_;
};

// The event loop of the thread that creates it (the main thread of a
// process without a window toolkit). Work runs only inside run() and pump().
class EventLoop final : public MainLoop {
 public:
  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void post(Task task) override;
  ScheduledHandle postAfter(Duration delay, Task task) override;
  ScheduledHandle repeat(Duration first, Duration interval, Task task) override;
  bool isCurrent() const override;
  void pump(Duration duration) override;
  void run() override;
  void quit() override;

 private:
  std::thread::id owner_;
  detail::TaskList tasks_;
  std::atomic<bool> quit_{false};
};

// The process's shared background queue for long work (a few threads);
// created on first use, never destroyed.
TaskQueue& backgroundQueue();

}  // namespace platform
