// The window mode of the application: Qt's application object, the main
// window and the delegate's decisions over Qt's event loop. A launch while
// the user's window process runs only asks that process to show its window.
#pragma once

namespace quorrel {

// Runs the window mode with the process's arguments until it quits;
// returns the process's exit status.
int runWindowApplication(int argc, char** argv);

}  // namespace quorrel
