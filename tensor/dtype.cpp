/*
 * Maps a stored type id to its name and block size through one constant table.
 */
#include "tensor/dtype.h"

namespace tensor {

namespace {
// Sizes are per block, not per value: 64 values of q8_0 are two blocks, 68 bytes.
constexpr DTypeInfo kTable[] = {
    {DType::kF32, "f32", 1, 4},       {DType::kF16, "f16", 1, 2},
    {DType::kQ4_0, "q4_0", 32, 18},   {DType::kQ4_1, "q4_1", 32, 20},
    {DType::kQ5_0, "q5_0", 32, 22},   {DType::kQ5_1, "q5_1", 32, 24},
    {DType::kQ8_0, "q8_0", 32, 34},   {DType::kQ8_1, "q8_1", 32, 36},
    {DType::kQ2_K, "q2_k", 256, 84},  {DType::kQ3_K, "q3_k", 256, 110},
    {DType::kQ4_K, "q4_k", 256, 144}, {DType::kQ5_K, "q5_k", 256, 176},
    {DType::kQ6_K, "q6_k", 256, 210}, {DType::kQ8_K, "q8_k", 256, 292},
    {DType::kI8, "i8", 1, 1},         {DType::kI16, "i16", 1, 2},
    {DType::kI32, "i32", 1, 4},       {DType::kI64, "i64", 1, 8},
    {DType::kF64, "f64", 1, 8},       {DType::kBF16, "bf16", 1, 2},
};
}  // namespace

std::optional<DTypeInfo> dtype_info(uint32_t id) {
  // Ids have gaps, so an id is not a row index: kQ5_0 is 6 but sits in row 4.
  for (const DTypeInfo& row : kTable)
    if (static_cast<uint32_t>(row.type) == id) return row;
  return std::nullopt;
}

}  // namespace tensor
