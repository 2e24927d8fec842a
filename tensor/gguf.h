// GGUF weight files (versions 2 and 3, little-endian): reader and writer.
//
// A GGUF file is a header, typed metadata entries, a table of tensor
// descriptions and an aligned data section. The reader parses everything but
// the tensor data, checking every count, length, offset and size against the
// file size before it allocates, so a hostile or truncated file gives an
// Error, never a crash or a huge allocation:
//
//   ASSIGN_OR_RETURN(auto file, ReadOnlyFile::open(path));
//   ASSIGN_OR_RETURN(gguf::Header h, gguf::read_header(*file));
//   const gguf::Value* arch = h.find("general.architecture");
//   for (const gguf::TensorInfo& t : h.tensors)
//     ... file->read_at(h.data_start + t.offset, buf, t.nbytes) ...
//
// Shapes are exposed outermost-first (row-major, as PyTorch writes them): a
// file dimension list ne = [4, 2] (ne[0] fastest) becomes Shape{2, 4}.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor/dtype.h"
#include "tensor/error.h"
#include "tensor/tensor.h"

namespace tensor {
class ReadOnlyFile;
}

namespace tensor::gguf {

// Metadata value type tags. These numbers reach files: never renumber them.
enum class ValueType : uint32_t {
  kU8 = 0,
  kI8 = 1,
  kU16 = 2,
  kI16 = 3,
  kU32 = 4,
  kI32 = 5,
  kF32 = 6,
  kBool = 7,
  kString = 8,
  kArray = 9,
  kU64 = 10,
  kI64 = 11,
  kF64 = 12,
};

// "u8", "string", "array", ...
std::string_view value_type_name(ValueType t);

// Largest number of dimensions of a tensor in a GGUF file.
inline constexpr int kMaxGgufDims = 4;
// Deepest nesting of arrays inside arrays the reader accepts.
inline constexpr int kMaxArrayDepth = 4;
// Default data alignment when "general.alignment" is absent.
inline constexpr uint32_t kDefaultAlignment = 32;

// One metadata value: a scalar, a string, or an array of one element type.
// Numeric arrays are kept packed (little-endian, as in the file).
class Value {
 public:
  static Value u8(uint8_t v);
  static Value i8(int8_t v);
  static Value u16(uint16_t v);
  static Value i16(int16_t v);
  static Value u32(uint32_t v);
  static Value i32(int32_t v);
  static Value f32(float v);
  static Value boolean(bool v);
  static Value string(std::string v);
  static Value u64(uint64_t v);
  static Value i64(int64_t v);
  static Value f64(double v);
  static Value strings(std::vector<std::string> v);
  static Value f32s(std::span<const float> v);
  static Value i32s(std::span<const int32_t> v);
  static Value u32s(std::span<const uint32_t> v);
  static Value i64s(std::span<const int64_t> v);
  static Value u64s(std::span<const uint64_t> v);
  // Any array: every item must have type `element` (for nested arrays every
  // item is itself an array). Fails on a mismatch.
  static Result<Value> array(ValueType element, std::vector<Value> items);

  ValueType type() const { return type_; }

  // Scalar views; nullopt when the value does not fit the request.
  // Any integer type (not bool) that fits in the target.
  std::optional<uint64_t> as_u64() const;
  std::optional<int64_t> as_i64() const;
  // f32 or f64 (integers are not floats here).
  std::optional<double> as_f64() const;
  std::optional<bool> as_bool() const;
  // The string of a kString value, else nullptr.
  const std::string* as_string() const;

  // Arrays. element_type() is meaningful for kArray only.
  ValueType element_type() const { return element_; }
  // Element count of an array; 0 for scalars.
  uint64_t array_size() const;
  // The elements of a string array, else nullptr.
  const std::vector<std::string>* as_strings() const;
  // The elements of an integer array widened (nullopt when the array is not
  // of an integer type or an element does not fit).
  std::optional<std::vector<int64_t>> as_i64s() const;
  // The elements of an f32 or f64 array.
  std::optional<std::vector<double>> as_f64s() const;
  // The elements of an array of arrays, else nullptr.
  const std::vector<Value>* as_arrays() const;

  // Raw contents: the little-endian bytes of a scalar (zero-extended), and
  // the packed elements of a numeric or bool array.
  uint64_t raw_bits() const { return bits_; }
  std::span<const uint8_t> packed() const { return packed_; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class Parser;
  ValueType type_ = ValueType::kU8;
  ValueType element_ = ValueType::kU8;
  uint64_t bits_ = 0;                 // scalars: the little-endian bytes, zero-extended
  std::string string_;                // kString
  std::vector<uint8_t> packed_;       // numeric and bool arrays
  std::vector<std::string> strings_;  // string arrays
  std::vector<Value> arrays_;         // arrays of arrays
};

struct TensorInfo {
  std::string name;
  DType type;
  Shape shape;      // outermost first (the file's dimension list reversed)
  uint64_t offset;  // byte offset of the data from Header::data_start
  uint64_t nbytes;  // byte size of the data
};

struct Header {
  uint32_t version = 0;
  uint64_t alignment = kDefaultAlignment;
  uint64_t data_start = 0;  // absolute file position of the data section
  std::vector<std::pair<std::string, Value>> metadata;  // in file order
  std::vector<TensorInfo> tensors;                      // in file order

  // The value of a metadata key, or nullptr.
  const Value* find(std::string_view key) const;
};

// Parses a whole GGUF file held in memory. Checks that every tensor's data
// lies inside `bytes`.
Result<Header> parse(std::span<const uint8_t> bytes);
// Parses the header, metadata and tensor table of an open file through an
// 8192-byte buffer; tensor data is not read. Checks that every tensor's data
// lies inside the file.
Result<Header> read_header(const ReadOnlyFile& file);

// Builds a GGUF version 3 file. Output is deterministic: metadata in the
// order first set, tensors in the order added, zero padding.
//
// The data alignment is the u32 value of "general.alignment" when that key is
// set (a power of two), else 32.
class Writer {
 public:
  // Adds a metadata entry, or replaces the value of an existing key in place.
  void set(std::string key, Value value);
  // Adds an f32 tensor of a row-major shape (at most 4 dimensions).
  Status add_f32(std::string name, const Shape& shape, std::span<const float> data);
  // Adds a tensor of any known type from its stored bytes (for block formats
  // the packed blocks, rows along the last dimension of `shape`).
  Status add_raw(std::string name, DType type, const Shape& shape,
                 std::span<const uint8_t> bytes);

  Result<std::vector<uint8_t>> serialize() const;
  Status write(const std::string& path) const;

 private:
  struct Entry {
    std::string name;
    DType type;
    Shape shape;
    std::vector<uint8_t> bytes;
  };
  std::vector<std::pair<std::string, Value>> metadata_;
  std::vector<Entry> tensors_;
};

}  // namespace tensor::gguf
