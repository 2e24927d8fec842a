// safetensors weight files: reader and writer.
//
// A safetensors file is a u64 header length N, N bytes of JSON describing
// each tensor (element type, row-major shape, byte range) plus optional
// string metadata, then the tensor bytes. The reader checks the whole header
// against the file: every tensor's byte count must match its shape, and the
// byte ranges must tile the data section exactly (no gaps, no overlaps).
//
//   ASSIGN_OR_RETURN(auto map, MappedFile::open(path));
//   ASSIGN_OR_RETURN(safetensors::Header h,
//                    safetensors::parse({map->data(), map->size()}));
//   for (const safetensors::TensorInfo& t : h.tensors)
//     ... map->data() + h.data_start + t.begin ...   // not necessarily aligned
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor/dtype.h"
#include "tensor/error.h"
#include "tensor/tensor.h"

namespace tensor::safetensors {

// Element types a safetensors header may name.
enum class ElemType {
  kBool, kU8, kI8, kI16, kU16, kF16, kBF16, kI32, kU32, kF32, kF64, kI64, kU64,
  kF8_E5M2, kF8_E4M3, kF8_E8M0, kF4, kF6_E2M3, kF6_E3M2, kC64,
};

// "F32", "BF16", ... as written in headers.
std::string_view elem_type_name(ElemType t);
// Bits per element.
int elem_type_bits(ElemType t);
// The library element type with the same layout (F32, F16, BF16, F64, I8,
// I16, I32, I64), or nullopt.
std::optional<DType> to_dtype(ElemType t);

// Largest accepted header, as in the reference reader.
inline constexpr uint64_t kMaxHeaderBytes = 100'000'000;

struct TensorInfo {
  std::string name;
  ElemType type;
  Shape shape;     // row-major, outermost first
  uint64_t begin;  // byte range relative to Header::data_start
  uint64_t end;
};

struct Header {
  uint64_t data_start = 0;  // absolute file position of the data section (8 + N)
  std::vector<std::pair<std::string, std::string>> metadata;  // "__metadata__", in file order
  std::vector<TensorInfo> tensors;                            // in file order
};

// Parses and validates a whole safetensors file held in memory.
Result<Header> parse(std::span<const uint8_t> file);

// Builds a safetensors file. Output is deterministic: tensors ordered by
// decreasing element width, then by name, so every tensor's data is aligned
// to its element size; the JSON header is compact, starts with
// "__metadata__" when there is any, and is padded with spaces to a multiple
// of 8 bytes.
class Writer {
 public:
  // Adds or replaces a metadata entry.
  void set_metadata(std::string key, std::string value);
  // Adds a tensor of a row-major shape (at most kMaxDims dimensions) from
  // f32 values, stored as `type`: kF32, kF16 or kBF16 (rounded to nearest
  // even).
  Status add_f32(std::string name, const Shape& shape, std::span<const float> data,
                 ElemType type = ElemType::kF32);

  Result<std::vector<uint8_t>> serialize() const;
  Status write(const std::string& path) const;

 private:
  struct Entry {
    std::string name;
    ElemType type;
    Shape shape;
    std::vector<uint8_t> bytes;
  };
  std::vector<std::pair<std::string, std::string>> metadata_;
  std::vector<Entry> tensors_;
};

}  // namespace tensor::safetensors
