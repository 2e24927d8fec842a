/*
 * Turns the bytes of a weight file into a list of named tensors with checked byte ranges, and
 * builds such files from float data. Reading has two stages: a hand-written parser fills a Header
 * from the JSON text, then parse() compares shapes and offsets with the file length, so a Header
 * reaches the caller after both have passed. Writing gathers converted payloads in a Writer;
 * serialize() sorts them, assigns offsets while it emits the JSON, and copies the payloads in that
 * same order. Both directions take type names and widths from one table. Errors travel as Status
 * or Result values through early returns.
 */
#include "tensor/safetensors.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>

#include "base/strings.h"
#include "base/utf8.h"
#include "tensor/file.h"
#include "tensor/format_util.h"
#include "tensor/quant.h"

// The length prefix and the payloads are moved with memcpy and no byte swap, in reader and writer
// alike. A big-endian build would take a header length of 64 for 2^62.
static_assert(std::endian::native == std::endian::little,
              "safetensors files are read as little-endian");

namespace tensor::safetensors {

namespace {

// Width is kept in bits because F4 and the F6 types do not fill a byte.
struct ElemRow {
  ElemType type;
  std::string_view name;
  int bits;
};

// Both lookups scan this table, so a new ElemType needs a row here; without one its name cannot be
// parsed and row_of() would report it as the first row.
constexpr ElemRow kElemTable[] = {
    {ElemType::kBool, "BOOL", 8},        {ElemType::kU8, "U8", 8},
    {ElemType::kI8, "I8", 8},            {ElemType::kI16, "I16", 16},
    {ElemType::kU16, "U16", 16},         {ElemType::kF16, "F16", 16},
    {ElemType::kBF16, "BF16", 16},       {ElemType::kI32, "I32", 32},
    {ElemType::kU32, "U32", 32},         {ElemType::kF32, "F32", 32},
    {ElemType::kF64, "F64", 64},         {ElemType::kI64, "I64", 64},
    {ElemType::kU64, "U64", 64},         {ElemType::kF8_E5M2, "F8_E5M2", 8},
    {ElemType::kF8_E4M3, "F8_E4M3", 8},  {ElemType::kF8_E8M0, "F8_E8M0", 8},
    {ElemType::kF4, "F4", 4},            {ElemType::kF6_E2M3, "F6_E2M3", 6},
    {ElemType::kF6_E3M2, "F6_E3M2", 6},  {ElemType::kC64, "C64", 64},
};

const ElemRow& row_of(ElemType t) {
  for (const ElemRow& r : kElemTable)
    if (r.type == t) return r;
  // Reached only for a value without a row; the reference result has to refer to something.
  return kElemTable[0];
}

// The match is exact and case-sensitive, so "f32" gives nullptr, which the parser reports as an
// unknown dtype.
const ElemRow* row_named(std::string_view name) {
  for (const ElemRow& r : kElemTable)
    if (r.name == name) return &r;
  return nullptr;
}

using format::dims_fit;
using format::quoted;

// A strict reader for exactly the JSON a safetensors header holds: one object
// of objects whose values are strings and arrays of non-negative integers.
// The grammar is fixed, so nesting is bounded by construction; every string
// and array is bounded by the header text.
class HeaderParser {
 public:
  // Keeps a view, not a copy: the text must outlive the parser.
  explicit HeaderParser(std::string_view text) : s_(text) {}

  // Fills `h` as it goes, so after an error it holds the entries read so far; parse() then drops
  // it.
  Status run(Header& h) {
    RETURN_IF_ERROR(expect('{'));
    std::unordered_set<std::string> seen;
    if (!consume('}')) {
      for (;;) {
        ASSIGN_OR_RETURN(std::string key, string());
        if (!seen.insert(key).second) return error("duplicate key " + quoted(key));
        RETURN_IF_ERROR(expect(':'));
        if (key == "__metadata__") {
          RETURN_IF_ERROR(metadata(h.metadata));
        } else {
          TensorInfo t;
          // The name is set before tensor() runs because its error messages quote it.
          t.name = std::move(key);
          RETURN_IF_ERROR(tensor(t));
          h.tensors.push_back(std::move(t));
        }
        // After a comma the loop goes straight back to string(), so a trailing comma fails for
        // want of an opening quote.
        if (consume(',')) continue;
        RETURN_IF_ERROR(expect('}'));
        break;
      }
    }
    // Trailing whitespace has to be accepted, since the writer pads the header with spaces.
    skip_ws();
    if (pos_ != s_.size()) return error("unexpected text after the header object");
    return {};
  }

 private:
  // The reported position counts from the start of the JSON text; add 8 for the position in the
  // file.
  base::Unexpected<Error> error(const std::string& what) const {
    return fail("invalid safetensors header: " + what + " at byte " + std::to_string(pos_));
  }
  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  // Skips whitespace even when the character does not match. expect() relies on this to tell a
  // header that ended from a wrong character.
  bool consume(char c) {
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  Status expect(char c) {
    if (consume(c)) return {};
    if (pos_ >= s_.size()) return error(std::string("expected '") + c + "' but the header ended");
    return error(std::string("expected '") + c + "'");
  }

  // Reads four digits, most significant first, in either case: "00e9" gives 14 * 16 + 9 = 233. The
  // result is a UTF-16 unit, not yet a code point.
  Result<int> hex4() {
    if (s_.size() - pos_ < 4) return error("truncated \\u escape");
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return error("bad \\u escape");
      v = v * 16 + d;
    }
    return v;
  }

  // Returns the unescaped text as UTF-8. Bytes outside escapes are copied unchanged, which keeps
  // the result valid because parse() has already checked the whole header.
  Result<std::string> string() {
    RETURN_IF_ERROR(expect('"'));
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) return error("unterminated string");
      char c = s_[pos_++];
      if (c == '"') return out;
      // Where char is signed, bytes of multi-byte characters are negative and would pass for
      // control characters without the cast.
      if (static_cast<unsigned char>(c) < 0x20) return error("control character in a string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return error("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          ASSIGN_OR_RETURN(int hi, hex4());
          uint32_t cp = static_cast<uint32_t>(hi);
          // A low surrogate is consumed only together with the high one before it; alone it has no
          // UTF-8 form.
          if (hi >= 0xDC00 && hi <= 0xDFFF) return error("lone low surrogate");
          if (hi >= 0xD800 && hi <= 0xDBFF) {
            // The length test comes first so that both index reads stay inside the text; pos_
            // never exceeds the size, so the subtraction cannot wrap.
            if (s_.size() - pos_ < 2 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              return error("unpaired high surrogate");
            pos_ += 2;
            ASSIGN_OR_RETURN(int lo, hex4());
            if (lo < 0xDC00 || lo > 0xDFFF) return error("unpaired high surrogate");
            cp = 0x10000 + ((static_cast<uint32_t>(hi) - 0xD800) << 10) +
                 (static_cast<uint32_t>(lo) - 0xDC00);
          }
          base::utf8::append(out, cp);
          break;
        }
        default: return error("bad escape in a string");
      }
    }
  }

  Result<uint64_t> integer() {
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '-') return error("negative number");
    size_t start = pos_;
    uint64_t v = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      // Fires at the second digit, so "0" is accepted and "01" is not.
      if (pos_ > start && s_[start] == '0') return error("number with a leading zero");
      uint64_t d = static_cast<uint64_t>(s_[pos_] - '0');
      // Tests before multiplying, because unsigned overflow would wrap. With v =
      // 1844674407370955161, a next digit of 5 just reaches UINT64_MAX and 6 is refused.
      if (v > (UINT64_MAX - d) / 10) return error("number too large");
      v = v * 10 + d;
      ++pos_;
    }
    if (pos_ == start) return error("expected a number");
    // Without this, "1.0" would yield 1 and the caller would then complain about a missing bracket
    // or comma instead.
    if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E'))
      return error("expected an integer");
    return v;
  }

  Status metadata(std::vector<std::pair<std::string, std::string>>& out) {
    RETURN_IF_ERROR(expect('{'));
    if (consume('}')) return {};
    std::unordered_set<std::string> seen;
    for (;;) {
      ASSIGN_OR_RETURN(std::string key, string());
      if (!seen.insert(key).second) return error("duplicate metadata key " + quoted(key));
      RETURN_IF_ERROR(expect(':'));
      skip_ws();
      // Looks at the next character before calling string() so that the error can name the key
      // whose value has the wrong type.
      if (pos_ >= s_.size() || s_[pos_] != '"')
        return error("metadata value of " + quoted(key) + " is not a string");
      ASSIGN_OR_RETURN(std::string value, string());
      out.emplace_back(std::move(key), std::move(value));
      if (consume(',')) continue;
      return expect('}');
    }
  }

  // Accepts the three fields in any order, each exactly once. A repeated field fails its have_
  // test and falls through to the "unexpected field" branch.
  Status tensor(TensorInfo& t) {
    RETURN_IF_ERROR(expect('{'));
    bool have_type = false, have_shape = false, have_offsets = false;
    if (!consume('}')) {
      for (;;) {
        ASSIGN_OR_RETURN(std::string field, string());
        RETURN_IF_ERROR(expect(':'));
        if (field == "dtype" && !have_type) {
          ASSIGN_OR_RETURN(std::string name, string());
          const ElemRow* row = row_named(name);
          if (!row) return error("unknown dtype " + quoted(name) + " of tensor " + quoted(t.name));
          t.type = row->type;
          have_type = true;
        } else if (field == "shape" && !have_shape) {
          RETURN_IF_ERROR(expect('['));
          // An empty array leaves the rank at 0, which is a scalar with one element.
          if (!consume(']')) {
            for (;;) {
              ASSIGN_OR_RETURN(uint64_t d, integer());
              // Shape holds signed 64-bit dimensions, so a value of 2^63 or more would turn
              // negative in the cast below.
              if (d > static_cast<uint64_t>(INT64_MAX)) return error("dimension too large");
              if (t.shape.rank() == kMaxDims)
                return error("tensor " + quoted(t.name) + " has more than " +
                             std::to_string(kMaxDims) + " dimensions");
              t.shape.push_back(static_cast<int64_t>(d));
              if (consume(',')) continue;
              RETURN_IF_ERROR(expect(']'));
              break;
            }
          }
          have_shape = true;
        } else if (field == "data_offsets" && !have_offsets) {
          RETURN_IF_ERROR(expect('['));
          // Only the syntax of the offsets is settled here; parse() checks their order, span and
          // position.
          ASSIGN_OR_RETURN(t.begin, integer());
          RETURN_IF_ERROR(expect(','));
          ASSIGN_OR_RETURN(t.end, integer());
          RETURN_IF_ERROR(expect(']'));
          have_offsets = true;
        } else {
          return error("unexpected field " + quoted(field) + " in tensor " + quoted(t.name));
        }
        if (consume(',')) continue;
        RETURN_IF_ERROR(expect('}'));
        break;
      }
    }
    // Also catches an empty object. TensorInfo gives type, begin and end no default values, so a
    // tensor lacking a field must not get past this point.
    if (!have_type || !have_shape || !have_offsets)
      return error("tensor " + quoted(t.name) + " lacks one of dtype, shape and data_offsets");
    return {};
  }

  std::string_view s_;
  // Index of the next unread byte, at most s_.size(); the subtractions in hex4() and string()
  // depend on that bound.
  size_t pos_ = 0;
};

}  // namespace

std::string_view elem_type_name(ElemType t) { return row_of(t).name; }
int elem_type_bits(ElemType t) { return row_of(t).bits; }

// Types without a library counterpart, such as BOOL, U8 and F4, still parse; they just give
// nullopt here.
std::optional<DType> to_dtype(ElemType t) {
  switch (t) {
    case ElemType::kF32: return DType::kF32;
    case ElemType::kF16: return DType::kF16;
    case ElemType::kBF16: return DType::kBF16;
    case ElemType::kF64: return DType::kF64;
    case ElemType::kI8: return DType::kI8;
    case ElemType::kI16: return DType::kI16;
    case ElemType::kI32: return DType::kI32;
    case ElemType::kI64: return DType::kI64;
    default: return std::nullopt;
  }
}

Result<Header> parse(std::span<const uint8_t> file) {
  if (file.size() < 8)
    return fail("safetensors file is too short (" + std::to_string(file.size()) + " bytes)");
  uint64_t n;
  std::memcpy(&n, file.data(), 8);
  // The limit is tested before the file size, so a length that breaks both rules gets this
  // message.
  if (n > kMaxHeaderBytes)
    return fail("safetensors header length " + std::to_string(n) + " exceeds the limit of " +
                std::to_string(kMaxHeaderBytes) + " bytes");
  // Subtracts instead of computing 8 + n, which could wrap for a huge n; the size is known to be
  // at least 8 by now.
  if (n > file.size() - 8)
    return fail("safetensors header length " + std::to_string(n) +
                " runs past the end of the file (" + std::to_string(file.size()) + " bytes)");
  std::string_view text(reinterpret_cast<const char*>(file.data() + 8), static_cast<size_t>(n));
  if (!base::utf8::is_valid(text)) return fail("safetensors header is not valid UTF-8");

  Header h;
  h.data_start = 8 + n;
  RETURN_IF_ERROR(HeaderParser(text).run(h));

  uint64_t buffer = file.size() - h.data_start;
  for (const TensorInfo& t : h.tensors) {
    auto numel = t.shape.checked_numel();
    int64_t bits;
    // The order matters: *numel may be read only once numel.ok() holds, and `bits` is used only if
    // the multiplication fitted. A 2^31 by 2^31 F32 tensor has 2^62 elements, and 2^67 bits do not
    // fit in int64_t.
    if (!numel.ok() || !dims_fit(t.shape) || !checked_mul(*numel, elem_type_bits(t.type), &bits))
      return fail("safetensors tensor " + quoted(t.name) + " has a size that overflows: " +
                  t.shape.to_string());
    // Three F4 elements make 12 bits and are refused; four make 16 bits, or 2 bytes.
    if (bits % 8 != 0)
      return fail("safetensors tensor " + quoted(t.name) + " does not fill a whole byte count");
    // Must precede the span check, whose unsigned subtraction would wrap if end were smaller.
    if (t.end < t.begin)
      return fail("safetensors tensor " + quoted(t.name) +
                  " has data_offsets that end before they begin");
    if (t.end - t.begin != static_cast<uint64_t>(bits / 8))
      return fail("safetensors tensor " + quoted(t.name) + " of shape " + t.shape.to_string() +
                  " and dtype " + std::string(elem_type_name(t.type)) + " needs " +
                  std::to_string(bits / 8) + " bytes but its data_offsets span " +
                  std::to_string(t.end - t.begin));
  }
  // The byte ranges must tile the data section exactly.
  std::vector<const TensorInfo*> order;
  // The pointers refer into h.tensors, which keeps its file order and must not grow while they are
  // in use.
  order.reserve(h.tensors.size());
  for (const TensorInfo& t : h.tensors) order.push_back(&t);
  // The tie on `end` puts an empty tensor before a filled one at the same start. For [4,4] and
  // [4,8], the reverse order would move `expected` to 8 and make the empty one look like an
  // overlap.
  std::sort(order.begin(), order.end(), [](const TensorInfo* a, const TensorInfo* b) {
    return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
  });
  // Each range must start where the previous one ended. Since no range runs backwards and the last
  // end must equal the data size, every range then lies inside the file.
  uint64_t expected = 0;
  for (const TensorInfo* t : order) {
    if (t->begin != expected)
      return fail("safetensors tensor " + quoted(t->name) + " starts at byte " +
                  std::to_string(t->begin) + " of the data, expected " +
                  std::to_string(expected) + " (gap or overlap)");
    expected = t->end;
  }
  // With no tensors `expected` stays 0, so the data section must be empty.
  if (expected != buffer)
    return fail("safetensors data section is " + std::to_string(buffer) +
                " bytes but the tensors cover " + std::to_string(expected));
  return h;
}

// ---------------------------------------------------------------- Writer

namespace {

// Escapes only what JSON requires. Other bytes, including multi-byte UTF-8, are copied as they
// are, so callers must pass valid UTF-8.
void put_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out += "\\u00";
      base::append_hex(out, u);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace

// A replaced key keeps its original position in the output. UTF-8 is not checked until
// serialize(), which can return an error.
void Writer::set_metadata(std::string key, std::string value) {
  for (auto& [k, v] : metadata_)
    if (k == key) {
      v = std::move(value);
      return;
    }
  metadata_.emplace_back(std::move(key), std::move(value));
}

// Every check comes before the entry is appended, so a failed call leaves the writer unchanged.
Status Writer::add_f32(std::string name, const Shape& shape, std::span<const float> data,
                       ElemType type) {
  if (type != ElemType::kF32 && type != ElemType::kF16 && type != ElemType::kBF16)
    return fail("safetensors writer stores only F32, F16 and BF16 tensors");
  // As a tensor name this key would be read back as the metadata object.
  if (name == "__metadata__") return fail("'__metadata__' is not a valid tensor name");
  if (!base::utf8::is_valid(name)) return fail("safetensors tensor names must be UTF-8");
  for (const Entry& e : tensors_)
    if (e.name == name) return fail("duplicate safetensors tensor name " + quoted(name));
  ASSIGN_OR_RETURN(int64_t numel, shape.checked_numel());
  if (!dims_fit(shape)) return fail("safetensors tensor " + quoted(name) + " has too large dimensions");
  // A rank-0 shape needs one value, and a shape with a zero dimension needs none.
  if (static_cast<uint64_t>(numel) != data.size())
    return fail("safetensors tensor " + quoted(name) + " of shape " + shape.to_string() +
                " got " + std::to_string(data.size()) + " values");
  Entry e{std::move(name), type, shape, {}};
  if (type == ElemType::kF32) {
    e.bytes.resize(data.size_bytes());
    // An empty span or vector may have a null data pointer, which memcpy must not be given.
    if (!data.empty()) std::memcpy(e.bytes.data(), data.data(), data.size_bytes());
  } else {
    e.bytes.resize(data.size() * 2);
    for (size_t i = 0; i < data.size(); ++i) {
      uint16_t h = type == ElemType::kF16 ? f32_to_f16(data[i]) : f32_to_bf16(data[i]);
      std::memcpy(e.bytes.data() + 2 * i, &h, 2);
    }
  }
  tensors_.push_back(std::move(e));
  return {};
}

// Changes no member, so it can be called again, and more tensors can be added afterwards.
Result<std::vector<uint8_t>> Writer::serialize() const {
  for (const auto& [k, v] : metadata_)
    if (!base::utf8::is_valid(k) || !base::utf8::is_valid(v))
      return fail("safetensors metadata must be UTF-8");
  std::vector<const Entry*> order;
  for (const Entry& e : tensors_) order.push_back(&e);
  // Every payload is a multiple of its own width, so going from wide to narrow keeps each start
  // aligned without gaps, which parse() would reject. Names are unique, so ties cannot occur and
  // the order is fully determined.
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
    int wa = elem_type_bits(a->type), wb = elem_type_bits(b->type);
    return wa != wb ? wa > wb : a->name < b->name;
  });

  std::string json = "{";
  if (!metadata_.empty()) {
    json += "\"__metadata__\":{";
    for (size_t i = 0; i < metadata_.size(); ++i) {
      if (i) json.push_back(',');
      put_json_string(json, metadata_[i].first);
      json.push_back(':');
      put_json_string(json, metadata_[i].second);
    }
    json += "}";
    if (!order.empty()) json.push_back(',');
  }
  uint64_t offset = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const Entry& e = *order[i];
    if (i) json.push_back(',');
    put_json_string(json, e.name);
    json += ":{\"dtype\":\"";
    json += elem_type_name(e.type);
    json += "\",\"shape\":[";
    for (int d = 0; d < e.shape.rank(); ++d) {
      if (d) json.push_back(',');
      json += std::to_string(e.shape[d]);
    }
    json += "],\"data_offsets\":[" + std::to_string(offset) + ",";
    // `offset` is this tensor's begin before the addition and its end after it. An F32 tensor of 2
    // values gets [0,8], and an F16 tensor of 3 values after it gets [8,14].
    offset += e.bytes.size();
    json += std::to_string(offset) + "]}";
  }
  json.push_back('}');
  // Rounds up to a multiple of 8: 54 bytes become 61 / 8 * 8 = 56. The length field is taken
  // afterwards, so it includes the padding.
  json.resize((json.size() + 7) / 8 * 8, ' ');

  std::vector<uint8_t> out(8 + json.size() + offset);
  uint64_t n = json.size();
  std::memcpy(out.data(), &n, 8);
  std::memcpy(out.data() + 8, json.data(), json.size());
  size_t at = 8 + json.size();
  // Must follow the same order as the loop that assigned the offsets.
  for (const Entry* e : order) {
    if (!e->bytes.empty()) std::memcpy(out.data() + at, e->bytes.data(), e->bytes.size());
    at += e->bytes.size();
  }
  return out;
}

Status Writer::write(const std::string& path) const {
  ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, serialize());
  auto st = write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Adds the path to a failed write; errors from serialize() are returned without it.
  if (!st.ok()) return base::unexpected(Error::with_path(path, std::move(st).error()));
  return {};
}

}  // namespace tensor::safetensors
