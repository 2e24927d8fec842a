#include "platform/property_list.h"

#include <plist/plist.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "base/file.h"

namespace platform {
namespace {

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct MallocFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Malloced = std::unique_ptr<T, MallocFree>;

// libplist (2.2) keeps more than its interface shows, and its binary form
// carries it: a date as a 64-bit float (its interface takes and gives 32-bit
// seconds only, which cannot hold a date after January 2069), and whether an
// integer is unsigned (its interface has one integer type, which the XML
// form writes signed unless the node was read as unsigned). Such values
// therefore pass through a one-object binary list: the header, the object,
// a one-entry offset table and the trailer.
constexpr uint8_t kDateMarker = 0x33;       // then the big-endian float
constexpr uint8_t kUnsignedMarker = 0x14;   // then 16 big-endian bytes
constexpr size_t kObjectOffset = 8;

// The bytes of the one object of `node`'s binary form; empty when there are
// none.
std::string binaryObject(plist_t node, size_t size) {
  char* raw = nullptr;
  uint32_t length = 0;
  plist_to_bin(node, &raw, &length);
  const std::unique_ptr<char, decltype(&plist_to_bin_free)> bytes(raw, plist_to_bin_free);
  if (raw == nullptr || length < kObjectOffset + size) return {};
  return std::string(raw + kObjectOffset, size);
}

// The node of a one-object binary list holding `object`.
plist_t nodeOf(const std::string& object) {
  std::string list = "bplist00" + object;
  list += static_cast<char>(kObjectOffset);  // the offset table
  list.append(6, '\0');
  list += '\1';  // offsets of one byte
  list += '\1';  // references of one byte
  // The object count, the top object and the offset table's place.
  for (const uint64_t field : {uint64_t{1}, uint64_t{0}, uint64_t{kObjectOffset + object.size()}}) {
    for (int i = 7; i >= 0; --i) list += static_cast<char>(field >> (8 * i));
  }
  plist_t node = nullptr;
  plist_from_bin(list.data(), static_cast<uint32_t>(list.size()), &node);
  return node;
}

std::string bigEndianBytes(uint64_t v) {
  std::string out;
  for (int i = 7; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
  return out;
}

std::optional<double> dateSeconds(plist_t node) {
  const std::string object = binaryObject(node, 9);
  if (object.empty() || static_cast<uint8_t>(object[0]) != kDateMarker) return std::nullopt;
  uint64_t bits = 0;
  for (size_t i = 1; i <= 8; ++i) bits = bits << 8 | static_cast<uint8_t>(object[i]);
  return std::bit_cast<double>(bits);
}

plist_t dateNode(double seconds) {
  return nodeOf(static_cast<char>(kDateMarker) + bigEndianBytes(std::bit_cast<uint64_t>(seconds)));
}

// Whether the integer `node` was read as unsigned.
bool isUnsigned(plist_t node) {
  const std::string object = binaryObject(node, 1);
  return !object.empty() && static_cast<uint8_t>(object[0]) == kUnsignedMarker;
}

plist_t unsignedNode(uint64_t value) {
  return nodeOf(static_cast<char>(kUnsignedMarker) + bigEndianBytes(0) + bigEndianBytes(value));
}

// The reasons a list is refused (see readPropertyList).
constexpr const char* kNotAList = "not a property list";
constexpr const char* kDateOutside = "a date is outside the years 1 to 9999";
constexpr const char* kExpandsPastSize = "a property list whose shared containers expand past its size";
std::string nestedTooDeep(int maxDepth) {
  return "not a property list nested at most " + std::to_string(maxDepth) + " deep";
}

using Converted = base::Expected<PropertyValue, std::string>;

// In the XML form a UID is a dictionary whose one key "CF$UID" holds its
// index: the UID of `dict`, when it is one.
std::optional<PropertyValue::Uid> uidOf(plist_t dict) {
  if (plist_dict_get_size(dict) != 1) return std::nullopt;
  plist_t index = plist_dict_get_item(dict, "CF$UID");
  if (index == nullptr || plist_get_node_type(index) != PLIST_UINT) return std::nullopt;
  uint64_t u = 0;
  plist_get_uint_val(index, &u);
  if (static_cast<int64_t>(u) < 0 && !isUnsigned(index)) return std::nullopt;  // negative
  return PropertyValue::Uid{u};
}

// The value of `node` and everything in it; `xml` when it was read from
// the XML form.
Converted convert(plist_t node, int depth, int maxDepth, bool xml) {
  if (node == nullptr) return base::unexpected(std::string(kNotAList));
  if (depth > maxDepth) return base::unexpected(nestedTooDeep(maxDepth));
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
      if (!seconds) return base::unexpected(std::string(kNotAList));
      if (!PropertyValue::Date::inRange(*seconds)) return base::unexpected(std::string(kDateOutside));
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
        Converted item = convert(plist_array_get_item(node, i), depth + 1, maxDepth, xml);
        if (!item) return item;
        out.push_back(std::move(*item));
      }
      return PropertyValue(std::move(out));
    }
    case PLIST_DICT: {
      if (xml) {
        if (const std::optional<PropertyValue::Uid> uid = uidOf(node)) return PropertyValue(*uid);
      }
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
        Converted item = convert(value, depth + 1, maxDepth, xml);
        if (!item) return item;
        out.insert_or_assign(key ? key.get() : "", std::move(*item));
      }
      return PropertyValue(std::move(out));
    }
    default:
      return base::unexpected(std::string(kNotAList));
  }
}

uint64_t bigEndian(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// libplist (2.2) trusts more of its input than it should. It follows the
// references of a binary property list recursively, compares each object
// with every object above it and copies a shared container once per
// reference, so deeply nested or widely shared containers would exhaust the
// stack, take time quadratic in the depth, or expand without bound before
// any limit of ours applies; and it aborts the process on a dictionary key
// that holds a NUL character. This walk measures the object graph first,
// with a stack of its own and each object visited once: the nesting must
// stay within `maxDepth` (the top level is depth 0), the expanded tree may
// hold no more objects than the input has bytes (which every list without
// shared containers satisfies), and no string may hold a NUL character.
// Anything the walk cannot follow is refused. Nothing when the list may be
// read, else why not (see readPropertyList).
std::optional<std::string> binaryShapeRefusal(std::span<const uint8_t> bytes, int maxDepth) {
  const auto malformed = [] { return std::optional<std::string>(kNotAList); };
  const auto tooDeep = [&] { return std::optional<std::string>(nestedTooDeep(maxDepth)); };
  const auto expands = [] { return std::optional<std::string>(kExpandsPastSize); };
  constexpr size_t kHeaderSize = 8;
  constexpr size_t kTrailerSize = 32;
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
  // The frame of `object`, or nothing when it cannot be read or is refused.
  const auto frameOf = [&](uint64_t object) -> std::optional<Frame> {
    const uint64_t at = bigEndian(data + table + object * offsetSize, offsetSize);
    if (at < kHeaderSize || at >= table) return std::nullopt;
    const uint8_t kind = data[at] >> 4;
    const bool isDict = kind == 0xD;
    const bool isContainer = kind == 0xA || kind == 0xC || isDict;
    const bool isString = kind == 0x5 || kind == 0x6;  // ASCII, UTF-16
    if (!isContainer && !isString) return Frame{object, 0, 0};
    uint64_t count = data[at] & 0x0F;
    uint64_t pos = at + 1;
    if (count == 0x0F) {  // the count follows as an integer object of 1, 2, 4 or 8 bytes
      if (pos >= table || data[pos] >> 4 != 0x1 || (data[pos] & 0x0F) > 3) return std::nullopt;
      const size_t width = size_t{1} << (data[pos] & 0x0F);
      if (table - pos - 1 < width) return std::nullopt;
      count = bigEndian(data + pos + 1, width);
      pos += 1 + width;
    }
    if (isString) {
      const size_t unit = kind == 0x6 ? 2 : 1;
      if (count > (table - pos) / unit) return std::nullopt;
      for (uint64_t i = 0; i < count; ++i) {
        if (bigEndian(data + pos + i * unit, unit) == 0) return std::nullopt;
      }
      return Frame{object, 0, 0};
    }
    const uint64_t refs = isDict ? 2 : 1;  // a dictionary holds its keys, then its values
    if (count > (table - pos) / refSize / refs) return std::nullopt;
    return Frame{object, pos, count * refs};
  };

  enum : uint8_t { kUnseen, kOpen, kDone };
  std::vector<uint8_t> state(objects, kUnseen);
  std::vector<uint8_t> heights(objects, 0);
  std::vector<uint32_t> sizes(objects, 0);
  const uint64_t maxExpanded = bytes.size();
  std::vector<Frame> stack;
  const auto open = [&](uint64_t object) {
    std::optional<Frame> frame = frameOf(object);
    if (!frame) return false;
    state[object] = kOpen;
    stack.push_back(*frame);
    return true;
  };
  // Adds a measured child to the frame on top of the stack.
  const auto addChild = [&](int height, uint64_t expanded) {
    Frame& parent = stack.back();
    parent.height = std::max(parent.height, height + 1);
    parent.expanded += expanded;
    return parent.expanded <= maxExpanded;
  };

  if (!open(root)) return malformed();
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
    } else if (!open(child)) {
      return malformed();
    }
  }
  return std::nullopt;
}

bool isBinaryPropertyList(std::span<const uint8_t> bytes) {
  constexpr char kMagic[] = "bplist00";
  constexpr size_t kLength = sizeof kMagic - 1;
  return bytes.size() >= kLength && std::memcmp(bytes.data(), kMagic, kLength) == 0;
}

// Nothing when libplist may be given `bytes`, else why not: a binary list
// must have a shape within the limits, and text no NUL bytes (which no XML
// document holds, and which would reach a dictionary key).
std::optional<std::string> refusedForLibplist(std::span<const uint8_t> bytes, int maxDepth) {
  if (isBinaryPropertyList(bytes)) return binaryShapeRefusal(bytes, std::min(maxDepth, 255));
  if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr) return std::string(kNotAList);
  return std::nullopt;
}

// Whether `v` and everything in it can be written: every date in range.
bool writable(const PropertyValue& v) {
  if (const auto* date = v.get<PropertyValue::Date>()) {
    return PropertyValue::Date::inRange(date->secondsSince2001);
  }
  if (const auto* array = v.get<PropertyValue::Array>()) {
    return std::all_of(array->begin(), array->end(), writable);
  }
  if (const auto* dict = v.get<PropertyValue::Dict>()) {
    return std::all_of(dict->begin(), dict->end(),
                       [](const auto& entry) { return writable(entry.second); });
  }
  return true;
}

plist_t build(const PropertyValue& v) {
  struct Builder {
    plist_t operator()(bool b) const { return plist_new_bool(b); }
    plist_t operator()(int64_t i) const { return plist_new_uint(static_cast<uint64_t>(i)); }
    plist_t operator()(uint64_t u) const { return unsignedNode(u); }
    plist_t operator()(double d) const { return plist_new_real(d); }
    plist_t operator()(const std::string& s) const { return plist_new_string(s.c_str()); }
    plist_t operator()(const PropertyValue::Data& d) const {
      return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
    }
    plist_t operator()(const PropertyValue::Date& d) const {
      // The XML form holds whole seconds.
      return dateNode(std::floor(d.secondsSince2001));
    }
    plist_t operator()(const PropertyValue::Uid& u) const { return plist_new_uid(u.index); }
    plist_t operator()(const PropertyValue::Array& a) const {
      plist_t node = plist_new_array();
      for (const PropertyValue& item : a) plist_array_append_item(node, build(item));
      return node;
    }
    plist_t operator()(const PropertyValue::Dict& d) const {
      plist_t node = plist_new_dict();
      for (const auto& [key, item] : d) plist_dict_set_item(node, key.c_str(), build(item));
      return node;
    }
  };
  return std::visit(Builder{}, v.value());
}

// libplist writes a date's year with as few digits as it takes ("99-03-04T
// 05:06:07Z"), which standard readers refuse: each year is padded to four
// digits. Text never holds "<date>", which the XML form escapes.
std::string withFourDigitYears(std::string xml) {
  constexpr std::string_view kOpen = "<date>";
  for (size_t at = xml.find(kOpen); at != std::string::npos; at = xml.find(kOpen, at)) {
    at += kOpen.size();
    const size_t dash = xml.find('-', at);
    if (dash != std::string::npos && dash - at < 4) xml.insert(at, 4 - (dash - at), '0');
  }
  return xml;
}

}  // namespace

PropertyValue::PropertyValue(uint64_t v) {
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    v_ = static_cast<int64_t>(v);
  } else {
    v_ = v;
  }
}

const PropertyValue* PropertyValue::find(const std::string& key) const {
  const Dict* d = get<Dict>();
  if (d == nullptr) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

base::Expected<PropertyValue, std::string> readPropertyList(std::span<const uint8_t> bytes,
                                                            const PropertyListLimits& limits) {
  if (bytes.size() > limits.maxBytes || bytes.size() > std::numeric_limits<uint32_t>::max()) {
    return base::unexpected("larger than " + std::to_string(limits.maxBytes) + " bytes");
  }
  if (bytes.empty()) return base::unexpected(std::string(kNotAList));
  if (std::optional<std::string> refused = refusedForLibplist(bytes, limits.maxDepth)) {
    return base::unexpected(std::move(*refused));
  }
  plist_t root = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<uint32_t>(bytes.size()), &root);
  PlistPtr owned(root);
  return convert(root, 0, limits.maxDepth, !isBinaryPropertyList(bytes));
}

std::optional<PropertyValue> parsePropertyList(std::span<const uint8_t> bytes,
                                               const PropertyListLimits& limits) {
  base::Expected<PropertyValue, std::string> read = readPropertyList(bytes, limits);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<std::string> toXmlPropertyList(const PropertyValue& value) {
  if (!writable(value)) return std::nullopt;
  PlistPtr root(build(value));
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(static_cast<plist_t>(root.get()), &xml, &len);
  std::string out(xml ? xml : "", xml ? len : 0);
  plist_to_xml_free(xml);
  return withFourDigitYears(std::move(out));
}

base::Expected<PropertyValue::Dict, SaveError> readPropertyListFile(
    const std::filesystem::path& path, const PropertyListLimits& limits) {
  const auto failure = [&](std::string reason) {
    return base::unexpected(SaveError{path, std::move(reason), "read"});
  };
  auto bytes = base::read_file(path, limits.maxBytes);
  if (!bytes) {
    if (bytes.error().kind == base::FileError::Kind::kOpen && bytes.error().code == ENOENT) {
      return PropertyValue::Dict{};
    }
    return failure(bytes.error().message());
  }
  auto value = readPropertyList(
      std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), limits);
  if (!value) return failure(std::move(value).error());
  const auto* dict = value->get<PropertyValue::Dict>();
  if (dict == nullptr) return failure("not a dictionary");
  return *dict;
}

SaveResult writePropertyListFile(const std::filesystem::path& path,
                                 const PropertyValue::Dict& dict,
                                 const PropertyListLimits& limits) {
  const auto refused = [&](std::string reason) {
    return base::unexpected(SaveError{path, std::move(reason)});
  };
  const std::optional<std::string> xml = toXmlPropertyList(PropertyValue(dict));
  if (!xml) return refused(kDateOutside);
  if (xml->size() > limits.maxBytes) {
    return refused("it would be larger than " + std::to_string(limits.maxBytes) + " bytes");
  }
  // What the reader would refuse is never written.
  if (!parsePropertyList(std::span(reinterpret_cast<const uint8_t*>(xml->data()), xml->size()),
                         limits)) {
    return refused("it would not read back within the reader's limits");
  }
  return writeFileAtomically(path, *xml);
}

}  // namespace platform
