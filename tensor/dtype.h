// Element types of stored tensors, numbered as in GGUF files. These numbers
// reach files: never renumber them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tensor {

enum class DType : uint32_t {
  kF32 = 0,
  kF16 = 1,
  kQ4_0 = 2,
  kQ4_1 = 3,
  // 4, 5: retired
  kQ5_0 = 6,
  kQ5_1 = 7,
  kQ8_0 = 8,
  kQ8_1 = 9,
  kQ2_K = 10,  // readable only as a size; no kernels
  kQ3_K = 11,  // readable only as a size; no kernels
  kQ4_K = 12,
  kQ5_K = 13,
  kQ6_K = 14,
  kQ8_K = 15,
  kI8 = 24,
  kI16 = 25,
  kI32 = 26,
  kI64 = 27,
  kF64 = 28,
  kBF16 = 30,
};

struct DTypeInfo {
  DType type;
  std::string_view name;   // "f32", "q8_0", ...
  int block_elems;         // values per block (1 for scalar types)
  int block_bytes;         // bytes per block
};

// The size row of a type id, or nullopt for an id this library does not know.
std::optional<DTypeInfo> dtype_info(uint32_t id);
inline std::optional<DTypeInfo> dtype_info(DType t) { return dtype_info(static_cast<uint32_t>(t)); }

}  // namespace tensor
