/*
 * Prints a failed confinement check to stderr with its call site, then aborts the process.
 */
#include "platform/confinement.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

void confinementBroken(const char* confinedTo, const CallSite& where) {
  std::fprintf(stderr, "%s:%d: %s runs off %s\n", where.file, where.line, where.function,
               confinedTo);
  std::abort();
}

}  // namespace platform
