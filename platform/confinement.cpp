#include "platform/confinement.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

void confinementBroken(const char* confinedTo, const std::source_location& where) {
  std::fprintf(stderr, "%s:%u: %s runs off %s\n", where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name(), confinedTo);
  std::abort();
}

}  // namespace platform
