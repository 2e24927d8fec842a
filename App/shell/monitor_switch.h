// The alerts monitor as the application delegate, the window and its view
// model switch it on and off. Both calls return at once; the monitor does
// its work on the main loop, and starting a running monitor does nothing.
#pragma once

#include <functional>

namespace quorrel {

class SpokenAlertsMonitor;

struct AlertsMonitorSwitch {
  std::function<void()> start;
  std::function<void()> stop;

  static AlertsMonitorSwitch of(SpokenAlertsMonitor& monitor);
};

}  // namespace quorrel
