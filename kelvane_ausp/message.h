// Copies a message into a C caller's buffer, the one way every exported
// function reports text.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvane_ausp {

// Writes `message` into `err` (`err_len` bytes): nothing when `err` is null
// or `err_len` is 0; otherwise the first min(err_len - 1, size) bytes with
// every zero byte turned into a space, then a NUL byte. Cuts by bytes. Never
// fails and allocates nothing.
void write_err(std::string_view message, char* err, size_t err_len) noexcept;

}  // namespace kelvane_ausp
