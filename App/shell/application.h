// The desktop application: the window mode, or with "--monitor-alerts" the
// background mode that watches alerts without a window.
#pragma once

namespace quorrel {

// Runs the application with the process's arguments until it quits;
// returns the process's exit status.
int runApplication(int argc, char** argv);

}  // namespace quorrel
