// The background alerts mode ("--monitor-alerts"), which the launch agent
// starts at login: no window and no window toolkit, so that it runs before
// any desktop exists, over SSH and as a user service; the process's own
// event loop drives the alerts monitor.
#pragma once

namespace quorrel {

// Runs the background mode until the process is ended; returns its exit
// status.
int runBackgroundApplication();

}  // namespace quorrel
