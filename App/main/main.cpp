// The process entry of Quorrel: the one-shot command line first, which ends
// the process when its arguments ask for work; then the background alerts
// mode ("--monitor-alerts"), which runs without any window toolkit, or the
// window.
#include <algorithm>
#include <vector>

#include "App/shell/app_delegate.h"
#include "App/shell/background_mode.h"
#include "App/shell/command_line.h"
#include "App/ui/window_application.h"

int main(int argc, char** argv) {
  quorrel::runOneShotCLIAndExitIfRequested(argc, argv);
  const std::vector<const char*> args(argv + std::min(argc, 1), argv + argc);
  if (quorrel::isBackgroundLaunch(args)) return quorrel::runBackgroundApplication();
  return quorrel::runWindowApplication(argc, argv);
}
