// Checks that code confined to one queue or one thread runs there. They
// hold in debug builds, where a failure is a programmer's mistake that
// prints where it happened and aborts; a release build (NDEBUG) compiles
// them away.
//
// Names tell the rule of a method the same way everywhere: "...Locked" runs
// with the lock that guards its object's state held by the caller;
// "...On<Queue>" (as "...OnPlaybackQueue") only in that queue's work;
// "...UnderLoopLock" with the sound server client's loop lock held.
//
//   void Speaker::stopOnPlaybackQueue() {
//     platform::checkOnQueue(playbackQueue_);   // only in the queue's own work
//     ...
//   }
//
//   class Monitor {                              // made on the main thread
//     void pollTick() { mainThread_.check(); ... }
//     platform::ThreadChecker mainThread_;
//   };
#pragma once

#include <thread>

#include "platform/task_queue.h"

namespace platform {

// Where a check stands, filled in by the compiler at the call.
struct CallSite {
  const char* file = __builtin_FILE();
  int line = __builtin_LINE();
  const char* function = __builtin_FUNCTION();
};

// Reports code that runs off its queue or thread, and aborts.
[[noreturn]] void confinementBroken(const char* confinedTo, const CallSite& where);

// Checks that the calling thread runs `queue`'s work right now.
inline void checkOnQueue([[maybe_unused]] const TaskQueue& queue,
                         [[maybe_unused]] CallSite where = {}) {
#ifndef NDEBUG
  if (!queue.isCurrent()) confinementBroken("its queue", where);
#endif
}

// The thread that made it: an object's, for code confined to that thread.
class ThreadChecker {
 public:
  ThreadChecker() = default;
  ThreadChecker(const ThreadChecker&) = delete;
  ThreadChecker& operator=(const ThreadChecker&) = delete;

  // Checks that the calling thread is that thread.
  void check([[maybe_unused]] CallSite where = {}) const {
#ifndef NDEBUG
    if (std::this_thread::get_id() != owner_) confinementBroken("the thread that made it", where);
#endif
  }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace platform
