/*
 * Gives the process one shared clock, with steady time for intervals and adjustable system time
 * for dates.
 */
#include "platform/time.h"

namespace platform {
namespace {

class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace platform
