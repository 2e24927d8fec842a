// The engine's tokenizer interface: text to token ids and back.
//
// Implementations are read-only after construction and must be safe to call
// from several threads at once. Failures are tensor-library errors; engine
// callers convert them with Error::from_tensor_error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/error.h"

namespace vask {

using TokenId = uint32_t;

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // Token ids of `text`, in text order, without any special tokens added.
  virtual tensor::Result<std::vector<TokenId>> encode(std::string_view text) const = 0;
  // The text of `ids`, special tokens skipped.
  virtual tensor::Result<std::string> decode(const std::vector<TokenId>& ids) const = 0;
};

}  // namespace vask
