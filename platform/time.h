// Time as the hosts see it: a monotonic clock for windows of time (repeat
// windows, grace times, retries) and a wall clock for what is stored or shown
// (file modification times). Durations are seconds in doubles, the unit every
// delay of the hosts is written in.
#pragma once

#include <chrono>

namespace platform {

using Duration = std::chrono::duration<double>;
using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

constexpr Duration seconds(double s) { return Duration(s); }

// A wait of `s` seconds that any clock can hold: not-a-number and negative
// values are no wait, and no wait is longer than 10^7 seconds (about 115
// days).
constexpr Duration boundedSeconds(double s) {
  return Duration(s > 0 ? (s < 1e7 ? s : 1e7) : 0.0);
}

// A source of both times. The real one reads the system's clocks; tests use
// VirtualTime, whose clocks move only when the test advances them.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual WallTime wallNow() const = 0;
};

// The system's clocks; lives as long as the process.
Clock& systemClock();

}  // namespace platform
