#include "platform/queues.h"

#include <pthread.h>

#include <algorithm>

namespace platform {
namespace {

MonoTime dueIn(Duration delay) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<MonoTime::duration>(std::max(delay, Duration::zero()));
}

// The queue whose work the calling thread is running, for isCurrent().
thread_local const TaskQueue* tlsRunning = nullptr;

void runAs(const TaskQueue* queue, Task& task) {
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

ScheduledHandle addLater(detail::TaskList& tasks, Duration delay, Task task, Duration interval) {
  auto handle = std::make_shared<Scheduled>();
  tasks.add(dueIn(delay), std::move(task), handle, interval);
  return handle;
}

}  // namespace

// SerialQueue

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] {
    nameThread(label_);
    while (auto task = tasks_.next(std::nullopt)) runAs(this, *task);
  });
}

SerialQueue::~SerialQueue() {
  tasks_.stop();
  thread_.join();
}

void SerialQueue::post(Task task) { tasks_.add(std::chrono::steady_clock::now(), std::move(task)); }

ScheduledHandle SerialQueue::postAfter(Duration delay, Task task) {
  return addLater(tasks_, delay, std::move(task), Duration::zero());
}

ScheduledHandle SerialQueue::repeat(Duration first, Duration interval, Task task) {
  return addLater(tasks_, first, std::move(task), interval);
}

bool SerialQueue::isCurrent() const { return tlsRunning == this; }

// ConcurrentQueue

ConcurrentQueue::ConcurrentQueue(std::string label, int threads) : label_(std::move(label)) {
  for (int i = 0; i < std::max(1, threads); ++i) {
    threads_.emplace_back([this] {
      nameThread(label_);
      while (auto task = tasks_.next(std::nullopt)) runAs(this, *task);
    });
  }
}

ConcurrentQueue::~ConcurrentQueue() {
  tasks_.stop();
  for (std::thread& t : threads_) t.join();
}

void ConcurrentQueue::post(Task task) {
  tasks_.add(std::chrono::steady_clock::now(), std::move(task));
}

ScheduledHandle ConcurrentQueue::postAfter(Duration delay, Task task) {
  return addLater(tasks_, delay, std::move(task), Duration::zero());
}

ScheduledHandle ConcurrentQueue::repeat(Duration first, Duration interval, Task task) {
  return addLater(tasks_, first, std::move(task), interval);
}

bool ConcurrentQueue::isCurrent() const { return tlsRunning == this; }

TaskQueue& backgroundQueue() {
  static auto* queue = new ConcurrentQueue("platform.background", 4);
  return *queue;
}

// EventLoop

EventLoop::EventLoop() : owner_(std::this_thread::get_id()) {}

void EventLoop::post(Task task) { tasks_.add(std::chrono::steady_clock::now(), std::move(task)); }

ScheduledHandle EventLoop::postAfter(Duration delay, Task task) {
  return addLater(tasks_, delay, std::move(task), Duration::zero());
}

ScheduledHandle EventLoop::repeat(Duration first, Duration interval, Task task) {
  return addLater(tasks_, first, std::move(task), interval);
}

bool EventLoop::isCurrent() const { return std::this_thread::get_id() == owner_; }

void EventLoop::pump(Duration duration) {
  const MonoTime deadline = dueIn(duration);
  while (auto task = tasks_.next(deadline)) runAs(this, *task);
}

void EventLoop::run() {
  while (!quit_.load()) {
    if (auto task = tasks_.next(std::nullopt)) runAs(this, *task);
  }
  quit_.store(false);
}

void EventLoop::quit() {
  quit_.store(true);
  tasks_.interrupt();
}

}  // namespace platform
