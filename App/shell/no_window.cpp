// The application of a build without the window: it says so and fails.
#include <cstdio>

#include "App/shell/application.h"

namespace quorrel {

int runApplication(int /*argc*/, char** /*argv*/) {
  std::fputs("Quorrel: the window is not built\n", stderr);
  return 1;
}

}  // namespace quorrel
