// The binary form of a property list ("bplist00"): read with libplist once
// our own walk has found its shape safe and its values ones libplist reads
// exactly; written by our own code, because libplist (2.2) cannot be given
// two kinds of value the project keeps, and its plist_to_bin writes them as
// others:
//   - an unsigned integer above INT64_MAX: its interface has one 64-bit
//     integer type, written as a signed 8-byte integer, so 2^64 - 1 reads
//     back as -1 and 2^63 as INT64_MIN;
//   - a date before 1932-12-13T20:45:52Z or after 2069-01-19T03:14:07Z, or
//     with a fraction that is no whole number of microseconds: its interface
//     takes 32-bit seconds and microseconds (a third of a second is written
//     as 0.333333).
// Everything else it writes exactly: UIDs up to 32 bits, strings of any
// character (beyond U+FFFF as UTF-16 pairs), data, empty containers, reals
// (to 4 bytes when a float holds them, -0.0 kept), and equal strings shared
// as one object, which every reader, ours among them, takes.
#include <plist/plist.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "base/utf8.h"
#include "platform/property_list_forms.h"

namespace platform::plist_forms {
namespace {

using base::unexpected;

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct MallocFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Malloced = std::unique_ptr<T, MallocFree>;

constexpr char kMagic[] = "bplist00";
constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;

// Object markers: the kind in the high four bits, a size or count in the low.
enum Kind : uint8_t {
  kSimple = 0x0,  // 0x08 false, 0x09 true
  kInteger = 0x1,
  kReal = 0x2,
  kDate = 0x3,
  kData = 0x4,
  kAscii = 0x5,
  kUtf16 = 0x6,
  kUid = 0x8,
  kArray = 0xA,
  kSet = 0xC,
  kDict = 0xD,
};
constexpr uint8_t kDateMarker = 0x33;      // then the big-endian 64-bit float
constexpr uint8_t kUnsignedMarker = 0x14;  // then 16 big-endian bytes
constexpr uint8_t kCountFollows = 0x0F;    // the count follows as an integer object

uint64_t bigEndian(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// libplist (2.2) keeps more than its interface shows, and its binary form
// carries it: a date as a 64-bit float (its interface takes and gives 32-bit
// seconds only, which cannot hold a date after January 2069), and whether an
// integer is unsigned (its interface has one integer type). Such values are
// read back from the node's one-object binary form: the bytes of that
// object, empty when there are none.
std::string binaryObject(plist_t node, size_t size) {
  char* raw = nullptr;
  uint32_t length = 0;
  plist_to_bin(node, &raw, &length);
  const std::unique_ptr<char, decltype(&plist_to_bin_free)> bytes(raw, plist_to_bin_free);
  if (raw == nullptr || length < kHeaderSize + size) return {};
  return std::string(raw + kHeaderSize, size);
}

std::optional<double> dateSeconds(plist_t node) {
  const std::string object = binaryObject(node, 9);
  if (object.empty() || static_cast<uint8_t>(object[0]) != kDateMarker) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(object.data());
  return std::bit_cast<double>(bigEndian(bytes + 1, 8));
}

// Whether the integer `node` was read as unsigned.
bool isUnsigned(plist_t node) {
  const std::string object = binaryObject(node, 1);
  return !object.empty() && static_cast<uint8_t>(object[0]) == kUnsignedMarker;
}

// The value of `node` and everything in it.
Read convert(plist_t node, int depth, int maxDepth) {
  if (node == nullptr) return unexpected(std::string(kNotAList));
  if (depth > maxDepth) return unexpected(nestedTooDeep(maxDepth));
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return PropertyValue(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      if (static_cast<int64_t>(u) < 0 && isUnsigned(node)) return PropertyValue(u);
      return PropertyValue(static_cast<int64_t>(u));  // the stored bit pattern
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return PropertyValue(d);
    }
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* s = plist_get_string_ptr(node, &length);
      return PropertyValue(std::string(s ? s : "", s ? length : 0));
    }
    case PLIST_DATA: {
      char* raw = nullptr;
      uint64_t len = 0;
      plist_get_data_val(node, &raw, &len);
      Malloced<char> d(raw);
      const auto* p = reinterpret_cast<const uint8_t*>(d.get());
      return PropertyValue(PropertyValue::Data(p, p + (p ? len : 0)));
    }
    case PLIST_DATE: {
      const std::optional<double> seconds = dateSeconds(node);
      if (!seconds) return unexpected(std::string(kNotAList));
      if (!PropertyValue::Date::inRange(*seconds)) return unexpected(std::string(kDateOutside));
      return PropertyValue(PropertyValue::Date{*seconds});
    }
    case PLIST_UID: {
      uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return PropertyValue(PropertyValue::Uid{u});
    }
    case PLIST_ARRAY: {
      PropertyValue::Array out;
      const uint32_t n = plist_array_get_size(node);
      out.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        Read item = convert(plist_array_get_item(node, i), depth + 1, maxDepth);
        if (!item) return item;
        out.push_back(std::move(*item));
      }
      return PropertyValue(std::move(out));
    }
    case PLIST_DICT: {
      PropertyValue::Dict out;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      Malloced<void> iter(it);
      for (;;) {
        char* rawKey = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &rawKey, &value);
        Malloced<char> key(rawKey);
        if (value == nullptr) break;
        Read item = convert(value, depth + 1, maxDepth);
        if (!item) return item;
        out.insert_or_assign(key ? key.get() : "", std::move(*item));
      }
      return PropertyValue(std::move(out));
    }
    default:
      return unexpected(std::string(kNotAList));
  }
}

// libplist (2.2) trusts more of its input than it should. It follows the
// references of a binary property list recursively, compares each object
// with every object above it and copies a shared container once per
// reference, so deeply nested or widely shared containers would exhaust the
// stack, take time quadratic in the depth, or expand without bound before
// any limit of ours applies; it aborts the process on a dictionary key that
// holds a NUL character; it refuses a whole list for one UID above 32 bits;
// and it takes the low half of a 16-byte integer for its value. This walk
// measures the object graph first, with a stack of its own and each object
// visited once: the nesting must stay within `maxDepth` (the top level is
// depth 0), the expanded tree may hold no more objects than the input has
// bytes (which every list without shared containers satisfies), no string
// may hold a NUL character, no UID may be above 32 bits and no 16-byte
// integer above 64. Anything the walk cannot follow is refused. Nothing when
// the list may be read, else why not.
std::optional<std::string> binaryShapeRefusal(std::span<const uint8_t> bytes, int maxDepth) {
  const auto malformed = [] { return std::optional<std::string>(kNotAList); };
  const auto tooDeep = [&] { return std::optional<std::string>(nestedTooDeep(maxDepth)); };
  const auto expands = [] { return std::optional<std::string>(kExpandsPastSize); };
  if (bytes.size() < kHeaderSize + kTrailerSize) return malformed();
  const uint8_t* data = bytes.data();
  const uint8_t* trailer = data + bytes.size() - kTrailerSize;
  const size_t offsetSize = trailer[6];
  const size_t refSize = trailer[7];
  const uint64_t objects = bigEndian(trailer + 8, 8);
  const uint64_t root = bigEndian(trailer + 16, 8);
  const uint64_t table = bigEndian(trailer + 24, 8);
  const uint64_t tableEnd = bytes.size() - kTrailerSize;
  if (offsetSize == 0 || offsetSize > 8 || refSize == 0 || refSize > 8 || table < kHeaderSize ||
      table > tableEnd || objects > (tableEnd - table) / offsetSize || root >= objects) {
    return malformed();
  }

  // An object being measured: its references not yet followed, its height
  // (0 for a scalar or an empty container) and its expanded size so far.
  struct Frame {
    uint64_t object;
    uint64_t next;  // offset of the next reference
    uint64_t left;  // references not yet followed
    int height = 0;
    uint64_t expanded = 1;
  };
  using Measured = base::Expected<Frame, std::string>;
  // The frame of `object`, or why it cannot be read.
  const auto frameOf = [&](uint64_t object) -> Measured {
    const auto refused = [](const char* reason) { return unexpected(std::string(reason)); };
    const uint64_t at = bigEndian(data + table + object * offsetSize, offsetSize);
    if (at < kHeaderSize || at >= table) return refused(kNotAList);
    const uint8_t kind = data[at] >> 4;
    const uint8_t low = data[at] & 0x0F;
    if (kind == kUid || data[at] == kUnsignedMarker) {
      // Read only up to the lowest 32 (UID) or 64 (integer) bits.
      const size_t width = kind == kUid ? size_t{low} + 1 : 16;
      const size_t kept = kind == kUid ? 4 : 8;
      if (table - at - 1 < width) return refused(kNotAList);
      for (size_t i = 0; i + kept < width; ++i) {
        if (data[at + 1 + i] != 0) return refused(kind == kUid ? kUidOutside : kIntegerWide);
      }
      return Frame{object, 0, 0};
    }
    const bool isDict = kind == kDict;
    const bool isContainer = kind == kArray || kind == kSet || isDict;
    const bool isString = kind == kAscii || kind == kUtf16;
    if (!isContainer && !isString) return Frame{object, 0, 0};
    uint64_t count = low;
    uint64_t pos = at + 1;
    if (count == kCountFollows) {  // an integer object of 1, 2, 4 or 8 bytes
      if (pos >= table || data[pos] >> 4 != kInteger || (data[pos] & 0x0F) > 3) {
        return refused(kNotAList);
      }
      const size_t width = size_t{1} << (data[pos] & 0x0F);
      if (table - pos - 1 < width) return refused(kNotAList);
      count = bigEndian(data + pos + 1, width);
      pos += 1 + width;
    }
    if (isString) {
      const size_t unit = kind == kUtf16 ? 2 : 1;
      if (count > (table - pos) / unit) return refused(kNotAList);
      for (uint64_t i = 0; i < count; ++i) {
        if (bigEndian(data + pos + i * unit, unit) == 0) return refused(kNotAList);
      }
      return Frame{object, 0, 0};
    }
    const uint64_t refs = isDict ? 2 : 1;  // a dictionary holds its keys, then its values
    if (count > (table - pos) / refSize / refs) return refused(kNotAList);
    return Frame{object, pos, count * refs};
  };

  enum : uint8_t { kUnseen, kOpen, kDone };
  std::vector<uint8_t> state(objects, kUnseen);
  std::vector<uint8_t> heights(objects, 0);
  std::vector<uint32_t> sizes(objects, 0);
  const uint64_t maxExpanded = bytes.size();
  std::vector<Frame> stack;
  // Opens `object`; why it cannot be read, when it cannot.
  const auto open = [&](uint64_t object) -> std::optional<std::string> {
    Measured frame = frameOf(object);
    if (!frame) return std::move(frame).error();
    state[object] = kOpen;
    stack.push_back(*frame);
    return std::nullopt;
  };
  // Adds a measured child to the frame on top of the stack.
  const auto addChild = [&](int height, uint64_t expanded) {
    Frame& parent = stack.back();
    parent.height = std::max(parent.height, height + 1);
    parent.expanded += expanded;
    return parent.expanded <= maxExpanded;
  };

  if (std::optional<std::string> refused = open(root)) return refused;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.left == 0) {
      const Frame done = top;
      stack.pop_back();
      state[done.object] = kDone;
      heights[done.object] = static_cast<uint8_t>(done.height);
      sizes[done.object] = static_cast<uint32_t>(done.expanded);
      if (!stack.empty() && !addChild(done.height, done.expanded)) return expands();
      continue;
    }
    const uint64_t child = bigEndian(data + top.next, refSize);
    top.next += refSize;
    --top.left;
    const int depth = static_cast<int>(stack.size());  // the child's depth
    if (child >= objects || state[child] == kOpen) return malformed();
    if (depth > maxDepth) return tooDeep();
    if (state[child] == kDone) {
      if (depth + heights[child] > maxDepth) return tooDeep();
      if (!addChild(heights[child], sizes[child])) return expands();
    } else if (std::optional<std::string> refused = open(child)) {
      return refused;
    }
  }
  return std::nullopt;
}

// Writes a value's objects, each container's items after it, and the
// tables that find them.
class BinaryWriter {
 public:
  Written document(const PropertyValue& value) {
    refSize_ = widthOf(objectCount(value) - 1);
    objects_.clear();
    RETURN_IF_ERROR(add(value));
    std::string out = kMagic;
    std::vector<uint64_t> offsets;
    for (const std::string& object : objects_) {
      offsets.push_back(out.size());
      out += object;
    }
    const uint64_t table = out.size();
    const size_t offsetSize = widthOf(offsets.back());
    for (const uint64_t offset : offsets) appendBigEndian(out, offset, offsetSize);
    out.append(6, '\0');
    out += static_cast<char>(offsetSize);
    out += static_cast<char>(refSize_);
    appendBigEndian(out, objects_.size(), 8);
    appendBigEndian(out, 0, 8);  // the top object
    appendBigEndian(out, table, 8);
    return out;
  }

 private:
  using Added = base::Expected<uint64_t, std::string>;

  static size_t widthOf(uint64_t largest) {
    if (largest <= 0xFF) return 1;
    if (largest <= 0xFFFF) return 2;
    if (largest <= 0xFFFFFFFF) return 4;
    return 8;
  }
  static void appendBigEndian(std::string& out, uint64_t v, size_t width) {
    for (size_t i = width; i-- > 0;) out += static_cast<char>(v >> (8 * i));
  }
  // A non-negative integer object: 1, 2 or 4 bytes read unsigned, 8 signed.
  static void appendInteger(std::string& out, uint64_t v) {
    const size_t width = widthOf(v);
    out += static_cast<char>(kInteger << 4 | std::countr_zero(width));
    appendBigEndian(out, v, width);
  }
  static void appendHead(std::string& out, Kind kind, uint64_t count) {
    if (count < kCountFollows) {
      out += static_cast<char>(kind << 4 | count);
      return;
    }
    out += static_cast<char>(kind << 4 | kCountFollows);
    appendInteger(out, count);
  }

  static uint64_t objectCount(const PropertyValue& v) {
    uint64_t n = 1;
    if (const auto* array = v.get<PropertyValue::Array>()) {
      for (const PropertyValue& item : *array) n += objectCount(item);
    } else if (const auto* dict = v.get<PropertyValue::Dict>()) {
      for (const auto& entry : *dict) n += 1 + objectCount(entry.second);
    }
    return n;
  }

  // An ASCII string, else UTF-16; refused when not UTF-8 or holding a NUL,
  // which no reader takes.
  static base::Expected<std::string, std::string> string(const std::string& s) {
    if (std::all_of(s.begin(), s.end(), [](char c) { return c > 0 && static_cast<uint8_t>(c) < 0x80; })) {
      std::string out;
      appendHead(out, kAscii, s.size());
      return out + s;
    }
    std::string units;
    for (size_t i = 0; i < s.size();) {
      char32_t c = 0;
      const size_t n = base::utf8::decode(s, i, &c);
      if (n == 0 || c == 0) return unexpected(std::string(kBinaryCannotHold));
      i += n;
      if (c >= 0x10000) {
        appendBigEndian(units, 0xD800 + ((c - 0x10000) >> 10), 2);
        appendBigEndian(units, 0xDC00 + ((c - 0x10000) & 0x3FF), 2);
      } else {
        appendBigEndian(units, c, 2);
      }
    }
    std::string out;
    appendHead(out, kUtf16, units.size() / 2);
    return out + units;
  }

  // Adds `v` and everything in it; the number of its object.
  Added add(const PropertyValue& v) {
    const uint64_t index = objects_.size();
    objects_.emplace_back();
    std::string object;
    if (const auto* b = v.get<bool>()) {
      object += static_cast<char>(*b ? 0x09 : 0x08);
    } else if (const auto* i = v.get<int64_t>()) {
      if (*i >= 0) {
        appendInteger(object, static_cast<uint64_t>(*i));
      } else {
        object = static_cast<char>(kInteger << 4 | 3);
        appendBigEndian(object, static_cast<uint64_t>(*i), 8);
      }
    } else if (const auto* u = v.get<uint64_t>()) {
      object = static_cast<char>(kUnsignedMarker);
      appendBigEndian(object, 0, 8);
      appendBigEndian(object, *u, 8);
    } else if (const auto* d = v.get<double>()) {
      object = static_cast<char>(kReal << 4 | 3);
      appendBigEndian(object, std::bit_cast<uint64_t>(*d), 8);
    } else if (const auto* s = v.get<std::string>()) {
      ASSIGN_OR_RETURN(object, string(*s));
    } else if (const auto* data = v.get<PropertyValue::Data>()) {
      appendHead(object, kData, data->size());
      object.append(data->begin(), data->end());
    } else if (const auto* date = v.get<PropertyValue::Date>()) {
      if (!PropertyValue::Date::inRange(date->secondsSince2001)) {
        return unexpected(std::string(kDateOutside));
      }
      object = static_cast<char>(kDateMarker);
      appendBigEndian(object, std::bit_cast<uint64_t>(date->secondsSince2001), 8);
    } else if (const auto* uid = v.get<PropertyValue::Uid>()) {
      if (uid->index > std::numeric_limits<uint32_t>::max()) {
        return unexpected(std::string(kUidOutside));
      }
      const size_t width = widthOf(uid->index);
      object = static_cast<char>(kUid << 4 | (width - 1));
      appendBigEndian(object, uid->index, width);
    } else if (const auto* array = v.get<PropertyValue::Array>()) {
      appendHead(object, kArray, array->size());
      for (const PropertyValue& item : *array) {
        ASSIGN_OR_RETURN(const uint64_t ref, add(item));
        appendBigEndian(object, ref, refSize_);
      }
    } else if (const auto* dict = v.get<PropertyValue::Dict>()) {
      appendHead(object, kDict, dict->size());
      std::string values;
      for (const auto& [key, item] : *dict) {
        ASSIGN_OR_RETURN(const uint64_t keyRef, add(PropertyValue(key)));
        ASSIGN_OR_RETURN(const uint64_t valueRef, add(item));
        appendBigEndian(object, keyRef, refSize_);
        appendBigEndian(values, valueRef, refSize_);
      }
      object += values;
    }
    objects_[index] = std::move(object);
    return index;
  }

  size_t refSize_ = 1;
  std::vector<std::string> objects_;
};

}  // namespace

std::string nestedTooDeep(int maxDepth) {
  return "not a property list nested at most " + std::to_string(maxDepth) + " deep";
}

bool isBinary(std::span<const uint8_t> bytes) {
  constexpr size_t kLength = sizeof kMagic - 1;
  return bytes.size() >= kLength && std::memcmp(bytes.data(), kMagic, kLength) == 0;
}

Read readBinary(std::span<const uint8_t> bytes, int maxDepth) {
  maxDepth = std::min(maxDepth, kDeepestNesting);
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return unexpected(std::string(kNotAList));
  if (std::optional<std::string> refused = binaryShapeRefusal(bytes, maxDepth)) {
    return unexpected(std::move(*refused));
  }
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()),
                 &root);
  PlistPtr owned(root);
  return convert(root, 0, maxDepth);
}

Written writeBinary(const PropertyValue& value) { return BinaryWriter().document(value); }

}  // namespace platform::plist_forms
