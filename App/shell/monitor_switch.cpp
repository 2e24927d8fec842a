/*
 * Wraps one monitor's start and stop in closures holding a reference, so the monitor must outlive
 * their use.
 */
#include "App/shell/monitor_switch.h"

#include "App/alerts/spoken_alerts_monitor.h"

namespace quorrel {

AlertsMonitorSwitch AlertsMonitorSwitch::of(SpokenAlertsMonitor& monitor) {
  return {[&monitor] { monitor.start(); }, [&monitor] { monitor.stop(); }};
}

}  // namespace quorrel
