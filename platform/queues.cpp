/*
 * Runs posted tasks from a TaskList, either on threads a queue owns or on the thread that created
 * the event loop. Both kinds take work with next() and pass it to runAs().
 */
#include "platform/queues.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace platform {
namespace {

// The queue whose work the calling thread is running, for isCurrent().
thread_local const TaskQueue* tlsRunning = nullptr;

void runAs(const TaskQueue* queue, Task& task) {
  // The outer value is put back afterwards, so a task that pumps an event loop still counts as
  // running on its own queue.
  const TaskQueue* outer = std::exchange(tlsRunning, queue);
  task();
  tlsRunning = outer;
}

void nameThread(const std::string& label) {
  // Linux keeps 15 bytes of a thread name; the end of a reverse-DNS label
  // is the telling part.
  const std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

namespace detail {

ThreadedQueue::ThreadedQueue(std::string label, int threads) : label_(std::move(label)) {
  // A count of zero or less still gets one thread, since otherwise posted work would never run.
  for (int i = 0; i < std::max(1, threads); ++i) {
    threads_.emplace_back([this] {
      nameThread(label_);
      while (auto task = tasks_.next(std::nullopt)) runAs(this, *task);
    });
  }
}

ThreadedQueue::~ThreadedQueue() {
  // Idle workers wait in next() without a deadline, so the list must be stopped before the joins.
  tasks_.stop();
  for (std::thread& t : threads_) t.join();
}

bool ThreadedQueue::isCurrent() const { return tlsRunning == this; }

}  // namespace detail

TaskQueue& backgroundQueue() {
  static auto* queue = new ConcurrentQueue("platform.background", 4);
  return *queue;
}

EventLoop::EventLoop() : owner_(std::this_thread::get_id()) {}

bool EventLoop::isCurrent() const { return std::this_thread::get_id() == owner_; }

void EventLoop::pump(Duration duration) {
  const MonoTime deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<MonoTime::duration>(duration);
  while (auto task = tasks_.next(deadline)) runAs(this, *task);
}

void EventLoop::run() {
  // The flag alone ends the loop, so a quit() made before run() makes it return without running a
  // task.
  while (!quit_.load()) {
    if (auto task = tasks_.next(std::nullopt)) runAs(this, *task);
  }
  // Cleared so that run() can be called again.
  quit_.store(false);
}

void EventLoop::quit() {
  quit_.store(true);
  tasks_.interrupt();
}

}  // namespace platform
