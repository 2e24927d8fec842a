/*
 * Reads the header, metadata and tensor table of GGUF files, and builds such files in memory
 * before writing them out. parse and read_header wrap their input in a Source, from which
 * Parser::run takes the records strictly in file order; metadata comes before the tensor table,
 * whose offsets are checked against the alignment found there. A Value keeps its content in the
 * one member that its type_ and element_ select, and the accessors return nothing when asked for
 * another kind. Writer collects entries, and serialize lays them out in the order the parser
 * expects.
 */
#include "tensor/gguf.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>

#include "tensor/file.h"
#include "tensor/format_util.h"

// Numbers are copied byte for byte between file and memory, and load_bits relies on the first byte
// being the lowest, so a big-endian host would get wrong values.
static_assert(std::endian::native == std::endian::little, "GGUF files are read as little-endian");

namespace tensor::gguf {

namespace {

// The file starts with the bytes 47 47 55 46, which read as a little-endian u32 give this number.
constexpr uint32_t kMagic = 0x46554747;  // "GGUF"
constexpr uint64_t kMaxKeyBytes = 65535;
constexpr uint64_t kMaxNameBytes = 65535;
// Limits one string value or one string inside an array, on top of the check against the bytes
// left in the file.
constexpr uint64_t kMaxStringBytes = uint64_t{1} << 30;
constexpr uint64_t kMaxArrayElems = uint64_t{1} << 30;
constexpr size_t kBufferBytes = 8192;
// Most records reserved ahead of reading them.
constexpr size_t kReserveLimit = 4096;

// Has to pass before a number from the file is cast to ValueType, because the functions below
// switch on the enumerators.
bool valid_type(uint32_t t) { return t <= static_cast<uint32_t>(ValueType::kF64); }

// Bytes of one scalar of type t; 0 for strings and arrays.
int scalar_bytes(ValueType t) {
  switch (t) {
    case ValueType::kU8: case ValueType::kI8: case ValueType::kBool: return 1;
    case ValueType::kU16: case ValueType::kI16: return 2;
    case ValueType::kU32: case ValueType::kI32: case ValueType::kF32: return 4;
    case ValueType::kU64: case ValueType::kI64: case ValueType::kF64: return 8;
    case ValueType::kString: case ValueType::kArray: return 0;
  }
  return 0;
}

// Least number of file bytes one array element of type t occupies.
uint64_t min_element_bytes(ValueType t) {
  if (t == ValueType::kString) return 8;                 // length
  if (t == ValueType::kArray) return 12;                 // type + count
  // Strings and arrays were handled above, so the result is 1 to 8 and never 0, and read_array can
  // divide by it.
  return static_cast<uint64_t>(scalar_bytes(t));
}

bool is_signed_int(ValueType t) {
  return t == ValueType::kI8 || t == ValueType::kI16 || t == ValueType::kI32 ||
         t == ValueType::kI64;
}
bool is_unsigned_int(ValueType t) {
  return t == ValueType::kU8 || t == ValueType::kU16 || t == ValueType::kU32 ||
         t == ValueType::kU64;
}

// Moves the value's top bit up to bit 63 and shifts back arithmetically, which copies the sign
// into the upper bits. For one byte the shift is 56, so 0xFF becomes -1 and 0x7F stays 127.
int64_t sign_extend(uint64_t bits, int bytes) {
  if (bytes == 8) return static_cast<int64_t>(bits);
  int shift = 64 - 8 * bytes;
  return static_cast<int64_t>(bits << shift) >> shift;
}

// Fills the low bytes of a zeroed u64, so a value of less than 8 bytes has zeros above it. `p`
// needs no alignment, and `bytes` must not be more than 8.
uint64_t load_bits(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  std::memcpy(&v, p, static_cast<size_t>(bytes));
  return v;
}

using format::dims_fit;
using format::quoted;

// Sequential little-endian input with a known total size. Reads never go past
// the end: callers compare lengths with remaining() first, and read() refuses
// anything longer.
class Source {
 public:
  explicit Source(uint64_t size) : size_(size) {}
  virtual ~Source() = default;
  uint64_t size() const { return size_; }
  uint64_t pos() const { return pos_; }
  uint64_t remaining() const { return size_ - pos_; }

  // pos_ moves only after fill succeeds, so fill finds the start of its range in pos_ and a failed
  // read leaves the position where it was.
  Status read(void* dst, uint64_t n) {
    if (n > remaining())
      return fail("GGUF file is truncated: " + std::to_string(n) + " bytes needed at byte " +
                  std::to_string(pos_) + " of " + std::to_string(size_));
    RETURN_IF_ERROR(fill(dst, static_cast<size_t>(n)));
    pos_ += n;
    return {};
  }
  // Takes the raw bytes as a T, so T has to be a plain number type as wide as the field in the
  // file.
  template <class T>
  Result<T> get() {
    T v;
    RETURN_IF_ERROR(read(&v, sizeof v));
    return v;
  }

 protected:
  // Copies n bytes at pos_ (known to lie inside the input) to dst.
  virtual Status fill(void* dst, size_t n) = 0;
  uint64_t size_;
  uint64_t pos_ = 0;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : Source(bytes.size()), p_(bytes.data()) {}

 private:
  Status fill(void* dst, size_t n) override {
    // An empty span may have a null pointer, which memcpy must not be given even for 0 bytes.
    if (n) std::memcpy(dst, p_ + pos_, n);
    return {};
  }
  const uint8_t* p_;
};

// Serves small reads from a window of the file, buf_start_ up to buf_start_ + buf_len_. It keeps
// only a reference to the file, which must outlive it.
class BufferedFileSource : public Source {
 public:
  explicit BufferedFileSource(const ReadOnlyFile& file) : Source(file.size()), file_(file) {}

 private:
  // Copies what the window holds and refills it at the first byte it lacks. With a window of 0 to
  // 8192, 8 bytes at 8190 are served as 2 from the old window and 6 from a new one starting at
  // 8192.
  Status fill(void* dst, size_t n) override {
    auto* out = static_cast<uint8_t*>(dst);
    uint64_t at = pos_;
    while (n > 0) {
      if (at < buf_start_ || at >= buf_start_ + buf_len_) {
        // The window stays as it was, so a later small read either still falls inside it or
        // refills it.
        if (n >= kBufferBytes) {  // large reads bypass the buffer
          RETURN_IF_ERROR(file_.read_at(at, out, n));
          return {};
        }
        // Near the end the window is cut to the bytes that exist, because read_at fails on a range
        // past the end of the file. read() has already checked the request, so `at` is below size_
        // and len is at least 1.
        uint64_t len = std::min<uint64_t>(kBufferBytes, size_ - at);
        RETURN_IF_ERROR(file_.read_at(at, buf_, static_cast<size_t>(len)));
        buf_start_ = at;
        buf_len_ = len;
      }
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, buf_start_ + buf_len_ - at));
      std::memcpy(out, buf_ + (at - buf_start_), take);
      out += take;
      at += take;
      n -= take;
    }
    return {};
  }
  const ReadOnlyFile& file_;
  uint8_t buf_[kBufferBytes];
  uint64_t buf_start_ = 0;
  uint64_t buf_len_ = 0;
};

}  // namespace

// Reads the header and tables from a Source; friend of Value.
class Parser {
 public:
  explicit Parser(Source& s) : s_(s) {}
  Result<Header> run();

 private:
  Result<std::string> read_string(uint64_t max_len, std::string_view what);
  Status read_value(Value& v, ValueType type, int depth, const std::string& key);
  Status read_array(Value& v, int depth, const std::string& key);
  Source& s_;
};

// Reads a u64 length and then that many bytes, with no terminator. `what` only names the string in
// error messages.
Result<std::string> Parser::read_string(uint64_t max_len, std::string_view what) {
  // Taken before the length is read, so messages point at the length field and not at the text.
  uint64_t at = s_.pos();
  ASSIGN_OR_RETURN(uint64_t len, s_.get<uint64_t>());
  if (len > max_len)
    return fail("GGUF " + std::string(what) + " at byte " + std::to_string(at) + " has length " +
                std::to_string(len) + ", more than the limit of " + std::to_string(max_len));
  // Both length checks come before the allocation, so a false length cannot ask for more memory
  // than the file has bytes left.
  if (len > s_.remaining())
    return fail("GGUF " + std::string(what) + " at byte " + std::to_string(at) + " has length " +
                std::to_string(len) + ", past the end of the file");
  std::string out(static_cast<size_t>(len), '\0');
  RETURN_IF_ERROR(s_.read(out.data(), len));
  return out;
}

// `type` must have passed valid_type. `depth` is 0 for a metadata value and matters only to
// arrays; `key` is used in messages.
Status Parser::read_value(Value& v, ValueType type, int depth, const std::string& key) {
  v.type_ = type;
  if (type == ValueType::kString) {
    ASSIGN_OR_RETURN(v.string_, read_string(kMaxStringBytes, "string value of key " + quoted(key)));
    return {};
  }
  if (type == ValueType::kArray) return read_array(v, depth, key);
  int n = scalar_bytes(type);
  // Eight bytes hold the widest scalar, and load_bits takes only the first n of them.
  uint8_t buf[8] = {};
  RETURN_IF_ERROR(s_.read(buf, static_cast<uint64_t>(n)));
  v.bits_ = load_bits(buf, n);
  if (type == ValueType::kBool && v.bits_ > 1)
    return fail("GGUF key " + quoted(key) + " has the invalid bool value " +
                std::to_string(v.bits_));
  return {};
}

// Reads the element type, the count and the elements. It calls itself for nested arrays, which
// have no type tag of their own because the outer array's element type already says what they are.
Status Parser::read_array(Value& v, int depth, const std::string& key) {
  v.type_ = ValueType::kArray;
  ASSIGN_OR_RETURN(uint32_t elem, s_.get<uint32_t>());
  if (!valid_type(elem))
    return fail("GGUF key " + quoted(key) + " has an array of unknown value type " +
                std::to_string(elem));
  v.element_ = static_cast<ValueType>(elem);
  // The outermost array has depth 0, so kMaxArrayDepth further levels may lie inside it. Testing
  // before the recursion bounds the stack that a file can make it use.
  if (v.element_ == ValueType::kArray && depth + 1 > kMaxArrayDepth)
    return fail("GGUF key " + quoted(key) + " nests arrays more than " +
                std::to_string(kMaxArrayDepth) + " deep");
  ASSIGN_OR_RETURN(uint64_t count, s_.get<uint64_t>());
  // Dividing the bytes left avoids a product that could overflow. With 100 bytes left, at most 12
  // strings fit, since each needs 8 bytes for its length alone.
  if (count > kMaxArrayElems || count > s_.remaining() / min_element_bytes(v.element_))
    return fail("GGUF key " + quoted(key) + " has an array of " + std::to_string(count) +
                " elements, more than the file can hold");
  size_t n = static_cast<size_t>(count);
  switch (v.element_) {
    // Element lists grow as elements are read, so memory follows the bytes
    // actually present rather than the count claimed.
    case ValueType::kString: {
      const std::string what = "string in array " + quoted(key);
      v.strings_.reserve(std::min<size_t>(n, kReserveLimit));
      for (size_t i = 0; i < n; ++i) {
        ASSIGN_OR_RETURN(std::string s, read_string(kMaxStringBytes, what));
        v.strings_.push_back(std::move(s));
      }
      return {};
    }
    case ValueType::kArray:
      v.arrays_.reserve(std::min<size_t>(n, kReserveLimit));
      for (size_t i = 0; i < n; ++i) {
        // The recursion adds to the new element's own lists and not to this one, so the reference
        // from back() stays valid until it returns.
        v.arrays_.emplace_back();
        RETURN_IF_ERROR(read_array(v.arrays_.back(), depth + 1, key));
      }
      return {};
    default: {
      // Cannot overflow: count is at most 2^30 and a scalar has at most 8 bytes. The count check
      // also proved that this many bytes are left, so the resize stays within the size of the
      // file.
      uint64_t bytes = count * static_cast<uint64_t>(scalar_bytes(v.element_));
      v.packed_.resize(static_cast<size_t>(bytes));
      RETURN_IF_ERROR(s_.read(v.packed_.data(), bytes));
      if (v.element_ == ValueType::kBool)
        for (uint8_t b : v.packed_)
          if (b > 1)
            return fail("GGUF key " + quoted(key) + " has the invalid bool value " +
                        std::to_string(b));
      return {};
    }
  }
}

// Reads the fixed header, the metadata and the tensor table, then checks where the tensor data
// would lie. The data itself is not read. The first broken rule ends the parse with an error, so a
// returned Header has passed every check here.
Result<Header> Parser::run() {
  Header h;
  ASSIGN_OR_RETURN(uint32_t magic, s_.get<uint32_t>());
  if (magic != kMagic) return fail("not a GGUF file (bad magic)");
  ASSIGN_OR_RETURN(h.version, s_.get<uint32_t>());
  // Version 3 stored big-endian reads as 0x03000000, whose low 16 bits are zero. Version 0 is left
  // for the next check, which reports it as unsupported.
  if (h.version != 0 && (h.version & 0xFFFF) == 0)
    return fail("big-endian GGUF files are not supported");
  if (h.version != 2 && h.version != 3)
    return fail("unsupported GGUF version " + std::to_string(h.version) +
                " (versions 2 and 3 are supported)");
  ASSIGN_OR_RETURN(uint64_t tensor_count, s_.get<uint64_t>());
  ASSIGN_OR_RETURN(uint64_t kv_count, s_.get<uint64_t>());
  // Smallest records: key length + type + 1 byte; name length + n_dims + type + offset.
  if (kv_count > s_.remaining() / 13)
    return fail("GGUF metadata count " + std::to_string(kv_count) + " exceeds the file size");
  if (tensor_count > s_.remaining() / 24)
    return fail("GGUF tensor count " + std::to_string(tensor_count) + " exceeds the file size");

  // The reservation is capped, so a large count alone does not claim memory; the vector grows as
  // records are really read.
  h.metadata.reserve(std::min<size_t>(kv_count, kReserveLimit));
  std::unordered_set<std::string> keys;
  for (uint64_t i = 0; i < kv_count; ++i) {
    ASSIGN_OR_RETURN(std::string key, read_string(kMaxKeyBytes, "metadata key"));
    if (key.empty()) return fail("GGUF metadata key " + std::to_string(i) + " is empty");
    // The set keeps its own copy, because the key itself is moved into the metadata below.
    if (!keys.insert(key).second) return fail("duplicate GGUF metadata key " + quoted(key));
    ASSIGN_OR_RETURN(uint32_t type, s_.get<uint32_t>());
    if (!valid_type(type))
      return fail("GGUF key " + quoted(key) + " has unknown value type " + std::to_string(type));
    Value v;
    RETURN_IF_ERROR(read_value(v, static_cast<ValueType>(type), 0, key));
    h.metadata.emplace_back(std::move(key), std::move(v));
  }

  // Looked up after all metadata is in, since the key may stand anywhere in it. Without the key,
  // h.alignment keeps its default.
  if (const Value* a = h.find("general.alignment")) {
    if (a->type() != ValueType::kU32)
      return fail("GGUF key 'general.alignment' must be a u32, found " +
                  std::string(value_type_name(a->type())));
    // The dereference is valid because as_u64 always has a value for a u32.
    uint64_t align = *a->as_u64();
    if (align == 0 || !std::has_single_bit(align))
      return fail("GGUF alignment " + std::to_string(align) + " is not a power of two");
    h.alignment = align;
  }

  h.tensors.reserve(std::min<size_t>(tensor_count, kReserveLimit));
  std::unordered_set<std::string> names;
  for (uint64_t i = 0; i < tensor_count; ++i) {
    TensorInfo t;
    ASSIGN_OR_RETURN(t.name, read_string(kMaxNameBytes, "tensor name"));
    if (t.name.empty()) return fail("GGUF tensor " + std::to_string(i) + " has an empty name");
    if (!names.insert(t.name).second) return fail("duplicate GGUF tensor name " + quoted(t.name));
    ASSIGN_OR_RETURN(uint32_t n_dims, s_.get<uint32_t>());
    if (n_dims > static_cast<uint32_t>(kMaxGgufDims))
      return fail("GGUF tensor " + quoted(t.name) + " has " + std::to_string(n_dims) +
                  " dimensions, at most " + std::to_string(kMaxGgufDims) + " are allowed");
    // Dimensions come innermost first, so ne[0] is the row length.
    uint64_t ne[kMaxGgufDims] = {};
    for (uint32_t d = 0; d < n_dims; ++d) {
      ASSIGN_OR_RETURN(ne[d], s_.get<uint64_t>());
      // Shapes use int64, so a larger number would turn negative in the cast below.
      if (ne[d] > static_cast<uint64_t>(INT64_MAX))
        return fail("GGUF tensor " + quoted(t.name) + " has the invalid dimension " +
                    std::to_string(ne[d]));
    }
    // Shape wants the outermost dimension first, so the order is turned round: ne = {3, 2} becomes
    // the shape 2 x 3. With no dimensions the shape stays empty and describes a single value.
    for (int d = static_cast<int>(n_dims) - 1; d >= 0; --d)
      t.shape.push_back(static_cast<int64_t>(ne[d]));
    ASSIGN_OR_RETURN(uint32_t type_id, s_.get<uint32_t>());
    std::optional<DTypeInfo> info = dtype_info(type_id);
    if (!info)
      return fail("GGUF tensor " + quoted(t.name) + " has the unknown type id " +
                  std::to_string(type_id));
    t.type = info->type;
    ASSIGN_OR_RETURN(t.offset, s_.get<uint64_t>());

    auto numel = t.shape.checked_numel();
    // dims_fit also refuses some empty tensors: 0 x 2^62 x 4 has no elements, but counting the
    // zero as one gives 2^64, which does not fit.
    if (!numel.ok() || !dims_fit(t.shape))
      return fail("GGUF tensor " + quoted(t.name) + " has an element count that overflows: " +
                  t.shape.to_string());
    int64_t row = n_dims > 0 ? static_cast<int64_t>(ne[0]) : 1;
    // Blocks do not run across rows, so each row has to fill whole blocks. This also makes the
    // division below exact.
    if (row % info->block_elems != 0)
      return fail("GGUF tensor " + quoted(t.name) + " has rows of " + std::to_string(row) +
                  " values, not a multiple of the " + std::string(info->name) +
                  " block size " + std::to_string(info->block_elems));
    int64_t nbytes;
    // For a type that packs 32 values into 18 bytes, a 2 x 64 tensor has 128 / 32 = 4 blocks and
    // so 72 bytes.
    if (!checked_mul(*numel / info->block_elems, info->block_bytes, &nbytes))
      return fail("GGUF tensor " + quoted(t.name) + " has a byte size that overflows");
    t.nbytes = static_cast<uint64_t>(nbytes);
    if (t.offset % h.alignment != 0)
      return fail("GGUF tensor " + quoted(t.name) + " has the data offset " +
                  std::to_string(t.offset) + ", not a multiple of the alignment " +
                  std::to_string(h.alignment));
    h.tensors.push_back(std::move(t));
  }

  uint64_t end = s_.pos();
  h.data_start = end;
  if (!h.tensors.empty()) {
    // The outer modulo gives 0 when the table already ends on a boundary. With alignment 32, an
    // end of 100 needs 28 bytes and the data starts at 128, while an end of 96 needs none.
    uint64_t pad = (h.alignment - end % h.alignment) % h.alignment;
    h.data_start = end + pad;  // end < 2^63 and alignment < 2^32: no overflow
  }
  for (const TensorInfo& t : h.tensors) {
    // Offsets count from data_start. The sum of offset, start and size is tested by subtracting
    // one part at a time, and each test keeps the next subtraction from going below zero.
    if (t.offset > s_.size() || h.data_start > s_.size() - t.offset ||
        t.nbytes > s_.size() - t.offset - h.data_start)
      return fail("data of GGUF tensor " + quoted(t.name) + " (offset " +
                  std::to_string(t.offset) + ", " + std::to_string(t.nbytes) +
                  " bytes) lies past the end of the file");
  }
  // No two tensors may share bytes.
  std::vector<const TensorInfo*> order;
  // Empty tensors own no bytes and may share an offset with another, so they are left out.
  for (const TensorInfo& t : h.tensors)
    if (t.nbytes > 0) order.push_back(&t);
  std::sort(order.begin(), order.end(),
            [](const TensorInfo* a, const TensorInfo* b) { return a->offset < b->offset; });
  // Once sorted by offset, any overlap shows up between some pair of neighbours, so comparing
  // those is enough. The sum cannot wrap because the range check above passed.
  for (size_t i = 1; i < order.size(); ++i)
    if (order[i - 1]->offset + order[i - 1]->nbytes > order[i]->offset)
      return fail("data of GGUF tensors " + quoted(order[i - 1]->name) + " and " +
                  quoted(order[i]->name) + " overlap");
  return h;
}

// The bytes must be the whole file, since the tensor data ranges are checked against their size.
// They need to stay valid only during the call.
Result<Header> parse(std::span<const uint8_t> bytes) {
  MemorySource src(bytes);
  return Parser(src).run();
}

// Allocating the source keeps its 8 KiB buffer off the stack. Read errors come back as the file
// reports them, without a path.
Result<Header> read_header(const ReadOnlyFile& file) {
  auto src = std::make_unique<BufferedFileSource>(file);
  return Parser(*src).run();
}

// Searches from the front. The pointer refers into `metadata` and is no longer valid once that
// list changes or is destroyed.
const Value* Header::find(std::string_view key) const {
  for (const auto& [k, v] : metadata)
    if (k == key) return &v;
  return nullptr;
}

// ---------------------------------------------------------------- Value

std::string_view value_type_name(ValueType t) {
  switch (t) {
    case ValueType::kU8: return "u8";
    case ValueType::kI8: return "i8";
    case ValueType::kU16: return "u16";
    case ValueType::kI16: return "i16";
    case ValueType::kU32: return "u32";
    case ValueType::kI32: return "i32";
    case ValueType::kF32: return "f32";
    case ValueType::kBool: return "bool";
    case ValueType::kString: return "string";
    case ValueType::kArray: return "array";
    case ValueType::kU64: return "u64";
    case ValueType::kI64: return "i64";
    case ValueType::kF64: return "f64";
  }
  // Reached only by a number that is no enumerator.
  return "unknown";
}

namespace {

template <class T>
void pack(std::vector<uint8_t>& out, std::span<const T> v) {
  out.resize(v.size_bytes());
  // Empty input is skipped because its pointer may be null.
  if (!v.empty()) std::memcpy(out.data(), v.data(), v.size_bytes());
}

}  // namespace

// Stores the number's own bytes at the low end of bits_ without converting it: 1.0f is kept as
// 0x3F800000, and an i8 of -1 as the single byte 0xFF. The accessors widen or reinterpret it
// later.
#define GGUF_SCALAR(fn, T, tag)             \
  Value Value::fn(T v) {                    \
    Value out;                              \
    out.type_ = ValueType::tag;             \
    std::memcpy(&out.bits_, &v, sizeof v);  \
    return out;                             \
  }
GGUF_SCALAR(u8, uint8_t, kU8)
GGUF_SCALAR(i8, int8_t, kI8)
GGUF_SCALAR(u16, uint16_t, kU16)
GGUF_SCALAR(i16, int16_t, kI16)
GGUF_SCALAR(u32, uint32_t, kU32)
GGUF_SCALAR(i32, int32_t, kI32)
GGUF_SCALAR(f32, float, kF32)
GGUF_SCALAR(u64, uint64_t, kU64)
GGUF_SCALAR(i64, int64_t, kI64)
GGUF_SCALAR(f64, double, kF64)
#undef GGUF_SCALAR

Value Value::boolean(bool v) {
  Value out;
  out.type_ = ValueType::kBool;
  // Only 0 and 1 are stored, the same two values read_value accepts from a file.
  out.bits_ = v ? 1 : 0;
  return out;
}

Value Value::string(std::string v) {
  Value out;
  out.type_ = ValueType::kString;
  out.string_ = std::move(v);
  return out;
}

Value Value::strings(std::vector<std::string> v) {
  Value out;
  out.type_ = ValueType::kArray;
  out.element_ = ValueType::kString;
  out.strings_ = std::move(v);
  return out;
}

// Keeps the elements in packed_ as one run of bytes, laid out as in the file, so reading and
// writing them is a single copy.
#define GGUF_ARRAY(fn, T, tag)         \
  Value Value::fn(std::span<const T> v) { \
    Value out;                         \
    out.type_ = ValueType::kArray;     \
    out.element_ = ValueType::tag;     \
    pack(out.packed_, v);              \
    return out;                        \
  }
GGUF_ARRAY(f32s, float, kF32)
GGUF_ARRAY(i32s, int32_t, kI32)
GGUF_ARRAY(u32s, uint32_t, kU32)
GGUF_ARRAY(i64s, int64_t, kI64)
GGUF_ARRAY(u64s, uint64_t, kU64)
#undef GGUF_ARRAY

namespace {
// Counts the levels of arrays that hold arrays. An array of scalars or strings gives 0, an array
// of those gives 1, and an empty array of arrays also gives 1.
int nesting(const Value& v) {
  const std::vector<Value>* items = v.as_arrays();
  if (!items) return 0;
  int deepest = 0;
  for (const Value& item : *items) deepest = std::max(deepest, nesting(item));
  return 1 + deepest;
}
}  // namespace

// Builds an array from separate values, each of which must have exactly the type `element`;
// nothing is converted. An empty list is allowed and still records the element type.
Result<Value> Value::array(ValueType element, std::vector<Value> items) {
  if (!valid_type(static_cast<uint32_t>(element))) return fail("unknown GGUF value type");
  Value out;
  out.type_ = ValueType::kArray;
  out.element_ = element;
  for (const Value& item : items)
    if (item.type_ != element)
      return fail("GGUF array of " + std::string(value_type_name(element)) + " holds a " +
                  std::string(value_type_name(item.type_)));
  if (element == ValueType::kString) {
    for (Value& item : items) out.strings_.push_back(std::move(item.string_));
  } else if (element == ValueType::kArray) {
    out.arrays_ = std::move(items);
    if (nesting(out) - 1 > kMaxArrayDepth) return fail("GGUF arrays nested too deep");
  } else {
    // Each item gives the low n bytes of its bits_, so three i16 values fill 6 bytes, just as they
    // would stand in a file.
    int n = scalar_bytes(element);
    out.packed_.resize(items.size() * static_cast<size_t>(n));
    for (size_t i = 0; i < items.size(); ++i)
      std::memcpy(out.packed_.data() + i * n, &items[i].bits_, static_cast<size_t>(n));
  }
  return out;
}

// Takes any integer type that fits. A u64 above INT64_MAX gives nullopt instead of a negative
// number, and so do bools, floats, strings and arrays.
std::optional<int64_t> Value::as_i64() const {
  if (is_signed_int(type_)) return sign_extend(bits_, scalar_bytes(type_));
  if (is_unsigned_int(type_) && bits_ <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(bits_);
  return std::nullopt;
}

std::optional<uint64_t> Value::as_u64() const {
  if (is_unsigned_int(type_)) return bits_;
  if (is_signed_int(type_)) {
    // A signed value is widened first, because bits_ holds only its own bytes: an i8 of -1 is
    // stored as 0xFF and would otherwise pass as 255.
    int64_t v = sign_extend(bits_, scalar_bytes(type_));
    if (v >= 0) return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

// Only floating-point values are accepted; an integer gives nullopt and is not converted. An f32
// is rebuilt from the low four bytes and then widened.
std::optional<double> Value::as_f64() const {
  if (type_ == ValueType::kF32) {
    float f;
    uint32_t b = static_cast<uint32_t>(bits_);
    std::memcpy(&f, &b, sizeof f);
    return f;
  }
  if (type_ == ValueType::kF64) {
    double d;
    std::memcpy(&d, &bits_, sizeof d);
    return d;
  }
  return std::nullopt;
}

std::optional<bool> Value::as_bool() const {
  if (type_ != ValueType::kBool) return std::nullopt;
  return bits_ != 0;
}

const std::string* Value::as_string() const {
  return type_ == ValueType::kString ? &string_ : nullptr;
}

uint64_t Value::array_size() const {
  if (type_ != ValueType::kArray) return 0;
  if (element_ == ValueType::kString) return strings_.size();
  if (element_ == ValueType::kArray) return arrays_.size();
  // Strings and arrays have returned by now, so the element size is not 0.
  return packed_.size() / static_cast<size_t>(scalar_bytes(element_));
}

const std::vector<std::string>* Value::as_strings() const {
  return type_ == ValueType::kArray && element_ == ValueType::kString ? &strings_ : nullptr;
}

const std::vector<Value>* Value::as_arrays() const {
  return type_ == ValueType::kArray && element_ == ValueType::kArray ? &arrays_ : nullptr;
}

// All or nothing: one u64 element above INT64_MAX makes the whole result nullopt. An empty integer
// array gives an empty vector, so callers can tell it from a wrong type.
std::optional<std::vector<int64_t>> Value::as_i64s() const {
  if (type_ != ValueType::kArray) return std::nullopt;
  bool is_signed = is_signed_int(element_);
  if (!is_signed && !is_unsigned_int(element_)) return std::nullopt;
  int n = scalar_bytes(element_);
  std::vector<int64_t> out(packed_.size() / static_cast<size_t>(n));
  for (size_t i = 0; i < out.size(); ++i) {
    uint64_t bits = load_bits(packed_.data() + i * n, n);
    if (is_signed) {
      out[i] = sign_extend(bits, n);
    } else {
      if (bits > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      out[i] = static_cast<int64_t>(bits);
    }
  }
  return out;
}

std::optional<std::vector<double>> Value::as_f64s() const {
  if (type_ != ValueType::kArray) return std::nullopt;
  if (element_ == ValueType::kF32) {
    std::vector<double> out(packed_.size() / 4);
    for (size_t i = 0; i < out.size(); ++i) {
      float f;
      // packed_ is a plain byte buffer, so floats are copied out and not read through a cast
      // pointer.
      std::memcpy(&f, packed_.data() + 4 * i, 4);
      out[i] = f;
    }
    return out;
  }
  if (element_ == ValueType::kF64) {
    std::vector<double> out(packed_.size() / 8);
    // Elements already have the layout of double, so one copy does. An empty array is skipped
    // because its pointers may be null.
    if (!out.empty()) std::memcpy(out.data(), packed_.data(), packed_.size());
    return out;
  }
  return std::nullopt;
}

// Scalars compare by bit pattern and not by number: a NaN equals the same NaN, 0.0 differs from
// -0.0, and a u8 of 1 differs from a u32 of 1. element_ counts only for arrays.
bool operator==(const Value& a, const Value& b) {
  return a.type_ == b.type_ && (a.type_ != ValueType::kArray || a.element_ == b.element_) &&
         a.bits_ == b.bits_ && a.string_ == b.string_ && a.packed_ == b.packed_ &&
         a.strings_ == b.strings_ && a.arrays_ == b.arrays_;
}

// ---------------------------------------------------------------- Writer

namespace {

void put_bytes(std::vector<uint8_t>& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}
// Callers name T explicitly, because it fixes the width of the field in the file.
template <class T>
void put(std::vector<uint8_t>& out, T v) {
  put_bytes(out, &v, sizeof v);
}
// Writes the form that Parser::read_string reads: a u64 length, then the bytes.
void put_string(std::vector<uint8_t>& out, std::string_view s) {
  put<uint64_t>(out, s.size());
  put_bytes(out, s.data(), s.size());
}
// Pads the whole output so far with zeros up to a multiple of `align`: with 32, a size of 100
// grows to 128 and a size of 128 stays. `align` must not be 0.
void pad_to(std::vector<uint8_t>& out, uint64_t align) {
  out.resize(out.size() + (align - out.size() % align) % align, 0);
}

}  // namespace

// A replaced value keeps its key's old place in the output, and no key is stored twice. Keys are
// checked only in serialize, as this call cannot report an error.
void Writer::set(std::string key, Value value) {
  for (auto& [k, v] : metadata_)
    if (k == key) {
      v = std::move(value);
      return;
    }
  metadata_.emplace_back(std::move(key), std::move(value));
}

// Passes the floats on as bytes. Whether their number suits the shape is settled by the byte count
// in add_raw.
Status Writer::add_f32(std::string name, const Shape& shape, std::span<const float> data) {
  return add_raw(std::move(name), DType::kF32, shape,
                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()),
                                          data.size_bytes()));
}

// Applies the parser's rules for names, dimensions and block sizes, and requires exactly the bytes
// the shape needs. The entry is added only after every check, so a failed call leaves the writer
// unchanged.
Status Writer::add_raw(std::string name, DType type, const Shape& shape,
                       std::span<const uint8_t> bytes) {
  std::optional<DTypeInfo> info = dtype_info(type);
  if (!info) return fail("unknown tensor type for GGUF tensor " + quoted(name));
  if (name.empty()) return fail("GGUF tensor names must not be empty");
  if (name.size() > kMaxNameBytes) return fail("GGUF tensor name is too long");
  for (const Entry& e : tensors_)
    if (e.name == name) return fail("duplicate GGUF tensor name " + quoted(name));
  if (shape.rank() > kMaxGgufDims)
    return fail("GGUF tensor " + quoted(name) + " has more than " +
                std::to_string(kMaxGgufDims) + " dimensions");
  ASSIGN_OR_RETURN(int64_t numel, shape.checked_numel());
  if (!dims_fit(shape)) return fail("GGUF tensor " + quoted(name) + " has too large dimensions");
  // The last dimension is the row and must fill whole blocks; a tensor without dimensions counts
  // as a row of one value.
  int64_t row = shape.rank() > 0 ? shape[shape.rank() - 1] : 1;
  if (row % info->block_elems != 0)
    return fail("GGUF tensor " + quoted(name) + " has rows of " + std::to_string(row) +
                " values, not a multiple of the block size " +
                std::to_string(info->block_elems));
  int64_t nbytes;
  if (!checked_mul(numel / info->block_elems, info->block_bytes, &nbytes) ||
      static_cast<uint64_t>(nbytes) != bytes.size())
    return fail("GGUF tensor " + quoted(name) + " of shape " + shape.to_string() + " and type " +
                std::string(info->name) + " needs " + std::to_string(nbytes) + " bytes, got " +
                std::to_string(bytes.size()));
  tensors_.push_back(Entry{std::move(name), type, shape, {bytes.begin(), bytes.end()}});
  return {};
}

namespace {

// Writes what follows a value's type tag.
void put_value_body(std::vector<uint8_t>& out, const Value& v) {
  if (v.type() == ValueType::kString) {
    put_string(out, *v.as_string());
  } else if (v.type() != ValueType::kArray) {
    // The value sits in the low bytes, which come first in memory, so copying the first bytes of
    // `bits` writes it at its own width.
    uint64_t bits = v.raw_bits();
    put_bytes(out, &bits, static_cast<size_t>(scalar_bytes(v.type())));
  } else {
    put<uint32_t>(out, static_cast<uint32_t>(v.element_type()));
    put<uint64_t>(out, v.array_size());
    if (const auto* strings = v.as_strings()) {
      for (const std::string& s : *strings) put_string(out, s);
    } else if (const auto* arrays = v.as_arrays()) {
      // Only the body is written for each nested array, since its type tag would repeat the
      // element type written above.
      for (const Value& item : *arrays) put_value_body(out, item);
    } else {
      put_bytes(out, v.packed().data(), v.packed().size());
    }
  }
}

}  // namespace

// Builds the whole file in memory. Metadata is checked in a first pass, which also finds the
// alignment, since every tensor offset depends on it.
Result<std::vector<uint8_t>> Writer::serialize() const {
  uint64_t align = kDefaultAlignment;
  for (const auto& [k, v] : metadata_) {
    if (k.empty()) return fail("GGUF metadata keys must not be empty");
    if (k.size() > kMaxKeyBytes) return fail("GGUF metadata key is too long");
    if (k == "general.alignment") {
      // The type is tested first, so that as_u64 surely has a value when it is dereferenced.
      if (v.type() != ValueType::kU32 || *v.as_u64() == 0 || !std::has_single_bit(*v.as_u64()))
        return fail("'general.alignment' must be a u32 power of two");
      align = *v.as_u64();
    }
  }
  std::vector<uint8_t> out;
  put<uint32_t>(out, kMagic);
  put<uint32_t>(out, 3);
  put<uint64_t>(out, tensors_.size());
  put<uint64_t>(out, metadata_.size());
  for (const auto& [k, v] : metadata_) {
    put_string(out, k);
    put<uint32_t>(out, static_cast<uint32_t>(v.type()));
    put_value_body(out, v);
  }
  uint64_t offset = 0;
  for (const Entry& e : tensors_) {
    put_string(out, e.name);
    put<uint32_t>(out, static_cast<uint32_t>(e.shape.rank()));
    // Innermost dimension first, the reverse of Shape: 2 x 3 is written as 3, 2, and Parser::run
    // turns it back.
    for (int d = e.shape.rank() - 1; d >= 0; --d) put<uint64_t>(out, static_cast<uint64_t>(e.shape[d]));
    put<uint32_t>(out, static_cast<uint32_t>(e.type));
    put<uint64_t>(out, offset);
    offset += e.bytes.size();
    // The next tensor starts on a boundary. With alignment 32, tensors of 40 and 10 bytes get the
    // offsets 0 and 64. This rounding must match the padding in the data loop below, or the
    // offsets would point at the wrong bytes.
    offset += (align - offset % align) % align;
  }
  // The data begins on a boundary, so padding the whole output later gives the same gaps as
  // rounding the offsets did. Without tensors nothing is added, just as the parser then leaves
  // data_start unpadded.
  if (!tensors_.empty()) pad_to(out, align);
  for (const Entry& e : tensors_) {
    put_bytes(out, e.bytes.data(), e.bytes.size());
    // The last tensor is padded too, so a file with tensors ends on a multiple of the alignment.
    pad_to(out, align);
  }
  return out;
}

Status Writer::write(const std::string& path) const {
  // Runs before the file is opened, so an error here leaves an existing file at the path
  // untouched. Such an error carries no path, unlike a failed write.
  ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, serialize());
  auto st = write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!st.ok()) return base::unexpected(Error::with_path(path, std::move(st).error()));
  return {};
}

}  // namespace tensor::gguf
