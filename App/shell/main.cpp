// The process entry of Quorrel: the one-shot command line first, which ends
// the process when its arguments ask for work; otherwise the application.
#include "App/shell/application.h"
#include "App/shell/command_line.h"

int main(int argc, char** argv) {
  quorrel::runOneShotCLIAndExitIfRequested(argc, argv);
  return quorrel::runApplication(argc, argv);
}
