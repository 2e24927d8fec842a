// How an operation that blocks its thread waits: on the main thread it keeps
// the main loop turning (timers and callbacks run meanwhile), on any other
// thread it sleeps.
//
//   platform::BlockingWait wait(mainLoop);
//   wait.wait(platform::seconds(0.25));   // pumps or sleeps
//   wait.sleep(platform::seconds(0.15));  // always a plain sleep
#pragma once

#include <functional>
#include <thread>

#include "platform/task_queue.h"

namespace platform {

class BlockingWait {
 public:
  using Sleep = std::function<void(Duration)>;

  // `sleep` blocks the calling thread; tests pass one that advances virtual
  // time.
  explicit BlockingWait(MainLoop& mainLoop, Sleep sleep = threadSleep)
      : mainLoop_(&mainLoop), sleep_(std::move(sleep)) {}

  void wait(Duration d) const {
    if (mainLoop_->isCurrent()) {
      mainLoop_->pump(d);
    } else {
      sleep_(d);
    }
  }
  void sleep(Duration d) const { sleep_(d); }

  static void threadSleep(Duration d) { std::this_thread::sleep_for(d); }

 private:
  MainLoop* mainLoop_;
  Sleep sleep_;
};

}  // namespace platform
