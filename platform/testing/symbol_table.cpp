/*
 * Looks up a test's symbols under the mutex; an unknown name gives null.
 */
#include "platform/testing/symbol_table.h"

namespace platform {

void* SymbolTable::symbol(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = symbols_.find(name);
  return it == symbols_.end() ? nullptr : it->second;
}

}  // namespace platform
