// Small helpers shared by the weight-file readers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "tensor/tensor.h"

namespace tensor::format {

// True when the product of the dimensions, counting zeros as ones, fits in
// int64: even an empty tensor's strides must be computable.
inline bool dims_fit(const Shape& s) {
  int64_t acc = 1;
  for (int64_t d : s)
    if (!checked_mul(acc, std::max<int64_t>(d, 1), &acc)) return false;
  return true;
}

// The text between single quotes, for messages.
inline std::string quoted(std::string_view s) {
  std::string out(1, '\'');
  out.append(s);
  out.push_back('\'');
  return out;
}

}  // namespace tensor::format
