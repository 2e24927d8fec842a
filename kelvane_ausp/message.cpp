/*
 * Turns text of any length into a C string that fits the caller's buffer, cutting it where needed.
 */
#include "kelvane_ausp/message.h"

#include <algorithm>

namespace kelvane_ausp {

void write_err(std::string_view message, char* err, size_t err_len) noexcept {
  if (err == nullptr || err_len == 0) return;
  const size_t n = std::min(err_len - 1, message.size());
  for (size_t i = 0; i < n; ++i) err[i] = message[i] == '\0' ? ' ' : message[i];
  err[n] = '\0';
}

}  // namespace kelvane_ausp
