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
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "platform/property_list_binary_layout.h"
#include "platform/property_list_forms.h"

namespace platform::plist_forms {
namespace {

using base::unexpected;
using namespace binary;

// Writes a value's objects in the order of their numbers, each container
// before its items, then the table that finds them and the trailer. A
// container's references are written as soon as its items have numbers.
// Writing stops as soon as the list would pass its size limit.
class BinaryWriter {
 public:
  explicit BinaryWriter(size_t maxBytes) : maxBytes_(maxBytes) {}

  template <class Top>
  Written document(const Top& top) {
    // Each object takes a byte at least, and so do its offset and the
    // reference to it: a list of more than a third of the limit in objects
    // is refused before it is counted to its end.
    const uint64_t most = maxBytes_ / 3;
    uint64_t objects = 0;
    count(top, most, objects);
    if (objects > most) return unexpected(largerThan(maxBytes_));
    refSize_ = widthOf(objects - 1);
    out_ = kMagic;
    RETURN_IF_ERROR(add(top));
    const uint64_t table = out_.size();
    const size_t offsetSize = widthOf(offsets_.back());
    RETURN_IF_ERROR(room(offsets_.size() * offsetSize + kTrailerSize));
    for (const uint64_t offset : offsets_) appendBigEndian(out_, offset, offsetSize);
    out_.append(6, '\0');
    out_ += static_cast<char>(offsetSize);
    out_ += static_cast<char>(refSize_);
    appendBigEndian(out_, offsets_.size(), 8);
    appendBigEndian(out_, 0, 8);  // the top object
    appendBigEndian(out_, table, 8);
    return std::move(out_);
  }

 private:
  using Step = base::Expected<void, std::string>;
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
  static void putBigEndian(char* at, uint64_t v, size_t width) {
    for (size_t i = width; i-- > 0; v >>= 8) at[i] = static_cast<char>(v);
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

  // Adds the number of objects of a value to `n`, counting no further once
  // it passes `most`.
  static void count(const PropertyValue::Dict& dict, uint64_t most, uint64_t& n) {
    ++n;
    for (const auto& entry : dict) {
      if (n > most) return;
      ++n;
      count(entry.second, most, n);
    }
  }
  static void count(const PropertyValue& v, uint64_t most, uint64_t& n) {
    if (const auto* dict = v.get<PropertyValue::Dict>()) return count(*dict, most, n);
    ++n;
    if (const auto* array = v.get<PropertyValue::Array>()) {
      for (const PropertyValue& item : *array) {
        if (n > most) return;
        count(item, most, n);
      }
    }
  }

  // Whether `n` more bytes keep the list within its limit; refused when not.
  Step room(uint64_t n) const {
    if (n > maxBytes_ - std::min<uint64_t>(maxBytes_, out_.size())) {
      return unexpected(largerThan(maxBytes_));
    }
    return {};
  }
  // Begins the next object; its number.
  uint64_t begin() {
    offsets_.push_back(out_.size());
    return offsets_.size() - 1;
  }
  // Appends `bytes` to the object begun.
  Step put(std::string_view bytes) {
    RETURN_IF_ERROR(room(bytes.size()));
    out_ += bytes;
    return {};
  }

  // An ASCII string, else UTF-16; refused when not UTF-8 or holding a NUL,
  // which no reader takes.
  Added addString(const std::string& s) {
    const uint64_t index = begin();
    std::string head;
    if (std::all_of(s.begin(), s.end(), [](char c) { return c > 0 && static_cast<uint8_t>(c) < 0x80; })) {
      appendHead(head, kAscii, s.size());
      RETURN_IF_ERROR(room(head.size() + s.size()));
      out_ += head;
      out_ += s;
      return index;
    }
    uint64_t units = 0;
    for (size_t i = 0; i < s.size();) {
      char32_t c = 0;
      const size_t n = base::utf8::decode(s, i, &c);
      if (n == 0 || c == 0) return unexpected(std::string(kBinaryCannotHold));
      i += n;
      units += c >= 0x10000 ? 2 : 1;
    }
    appendHead(head, kUtf16, units);
    RETURN_IF_ERROR(room(head.size() + 2 * units));
    out_ += head;
    for (size_t i = 0; i < s.size();) {
      char32_t c = 0;
      i += base::utf8::decode(s, i, &c);
      if (c >= 0x10000) {
        appendBigEndian(out_, 0xD800 + ((c - 0x10000) >> 10), 2);
        appendBigEndian(out_, 0xDC00 + ((c - 0x10000) & 0x3FF), 2);
      } else {
        appendBigEndian(out_, c, 2);
      }
    }
    return index;
  }

  // A container's head, then room for `refs` references; where they go.
  base::Expected<size_t, std::string> beginContainer(Kind kind, uint64_t count, uint64_t refs) {
    std::string head;
    appendHead(head, kind, count);
    RETURN_IF_ERROR(room(head.size() + refs * refSize_));
    out_ += head;
    const size_t at = out_.size();
    out_.append(refs * refSize_, '\0');
    return at;
  }
  void putRef(size_t at, uint64_t slot, uint64_t ref) {
    putBigEndian(out_.data() + at + slot * refSize_, ref, refSize_);
  }

  Added add(const PropertyValue::Dict& dict) {
    const uint64_t index = begin();
    ASSIGN_OR_RETURN(const size_t refs, beginContainer(kDict, dict.size(), 2 * dict.size()));
    uint64_t slot = 0;
    for (const auto& [key, item] : dict) {
      ASSIGN_OR_RETURN(const uint64_t keyRef, addString(key));
      putRef(refs, slot, keyRef);
      ASSIGN_OR_RETURN(const uint64_t valueRef, add(item));
      putRef(refs, dict.size() + slot, valueRef);
      ++slot;
    }
    return index;
  }

  // Adds `v` and everything in it; the number of its object.
  Added add(const PropertyValue& v) {
    if (const auto* s = v.get<std::string>()) return addString(*s);
    if (const auto* dict = v.get<PropertyValue::Dict>()) return add(*dict);
    const uint64_t index = begin();
    if (const auto* array = v.get<PropertyValue::Array>()) {
      ASSIGN_OR_RETURN(const size_t refs, beginContainer(kArray, array->size(), array->size()));
      for (size_t i = 0; i < array->size(); ++i) {
        ASSIGN_OR_RETURN(const uint64_t ref, add((*array)[i]));
        putRef(refs, i, ref);
      }
      return index;
    }
    if (const auto* data = v.get<PropertyValue::Data>()) {
      std::string head;
      appendHead(head, kData, data->size());
      RETURN_IF_ERROR(room(head.size() + data->size()));
      out_ += head;
      out_.append(data->begin(), data->end());
      return index;
    }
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
    }
    RETURN_IF_ERROR(put(object));
    return index;
  }

  const size_t maxBytes_;
  size_t refSize_ = 1;
  std::string out_;
  std::vector<uint64_t> offsets_;  // of each object, by its number
};

}  // namespace

std::string nestedTooDeep(int maxDepth) {
  return "not a property list nested at most " + std::to_string(maxDepth) + " deep";
}

bool isBinary(std::span<const uint8_t> bytes) {
  constexpr size_t kLength = sizeof kMagic - 1;
  return bytes.size() >= kLength && std::memcmp(bytes.data(), kMagic, kLength) == 0;
}

std::string largerThan(size_t maxBytes) {
  return "it would be larger than " + std::to_string(maxBytes) + " bytes";
}

Written writeBinary(const PropertyValue& value, size_t maxBytes) {
  return BinaryWriter(maxBytes).document(value);
}

Written writeBinary(const PropertyValue::Dict& dict, size_t maxBytes) {
  return BinaryWriter(maxBytes).document(dict);
}

}  // namespace platform::plist_forms
