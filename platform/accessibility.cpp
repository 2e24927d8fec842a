/*
 * Gives each request a new element that carries no data.
 */
#include "platform/accessibility.h"

namespace platform {

AXElementPtr UnavailableAccessibility::applicationElement(int32_t) {
  return std::make_shared<AXElement>();
}

}  // namespace platform
