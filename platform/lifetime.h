// The lifetime of an object that posts work to a queue: the work holds a
// watch on it and does nothing once the object is gone. For objects whose
// work runs on the thread that destroys them (the main loop's objects), so
// that the object cannot go while the work runs.
//
//   class Model {
//     void refreshLater() { loop_.post(lifetime_.guard([this] { refresh(); })); }
//     ...
//     platform::Lifetime lifetime_;
//   };
//
//   loop.post([this, alive = lifetime_.watch(), result] { if (alive) publish(result); });
#pragma once

#include <memory>

#include "platform/task_queue.h"

namespace platform {

class Lifetime {
 public:
  // Whether the object is still there.
  class Watch {
   public:
    explicit operator bool() const { return !token_.expired(); }

   private:
    friend class Lifetime;
    explicit Watch(std::weak_ptr<const void> token) : token_(std::move(token)) {}
    std::weak_ptr<const void> token_;
  };

  Lifetime() = default;
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  Watch watch() const { return Watch(token_); }
  // `work`, run only while the object is there.
  Task guard(Task work) const {
    return [alive = watch(), work = std::move(work)] {
      if (alive) work();
    };
  }

 private:
  std::shared_ptr<const void> token_ = std::make_shared<const char>(0);
};

}  // namespace platform
