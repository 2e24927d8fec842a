// The binary form's writer ("bplist00"; its reader is
// property_list_binary_reader.cpp). It writes every value exactly as the
// binary form holds it: an unsigned integer above INT64_MAX as a 16-byte
// integer, a date as its 64-bit float, strings of ASCII characters as ASCII
// and others as UTF-16 (beyond U+FFFF as pairs), every value and key an
// object of its own, with the narrowest offsets and references that reach
// them.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "base/utf8.h"
#include "platform/property_list_binary_layout.h"
#include "platform/property_list_forms.h"

namespace platform::plist_forms {
namespace {

using base::unexpected;
using namespace binary;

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
      object += static_cast<char>(*b ? kTrue : kFalse);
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

Written writeBinary(const PropertyValue& value) { return BinaryWriter().document(value); }

}  // namespace platform::plist_forms
