// Property lists: a value tree, read from the binary or XML form, written in
// the XML form.
//
//   auto value = platform::parsePropertyList(bytes);        // nothing if bad
//   if (value && value->isDict())
//     if (const auto* title = value->find("titl")) ...
//
// Reading treats its input as hostile: the size and the nesting depth are
// bounded, a binary list whose shared containers would expand to more objects
// than it has bytes is refused, and anything malformed gives nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "platform/atomic_file.h"

namespace platform {

class PropertyValue {
 public:
  using Array = std::vector<PropertyValue>;
  using Dict = std::map<std::string, PropertyValue>;
  using Data = std::vector<uint8_t>;
  // A point in time, in seconds since 2001-01-01T00:00:00Z. The XML form
  // holds whole seconds from 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
  struct Date {
    static constexpr double kEarliest = -63113904000.0;  // 0001-01-01T00:00:00Z
    static constexpr double kLatest = 252423993599.0;    // 9999-12-31T23:59:59Z
    static bool inRange(double seconds) { return seconds >= kEarliest && seconds < kLatest + 1; }

    double secondsSince2001;
    bool operator==(const Date&) const = default;
  };
  // A reference into a keyed archive's object table. The XML form writes
  // it as a dictionary whose one key "CF$UID" holds the index, and such a
  // dictionary reads back as a Uid.
  struct Uid {
    uint64_t index;
    bool operator==(const Uid&) const = default;
  };
  // Integers: int64_t, or uint64_t for one above INT64_MAX (an unsigned
  // integer of the binary form, or a larger number in the XML form).
  using Value = std::variant<bool, int64_t, uint64_t, double, std::string, Data, Date, Uid, Array, Dict>;

  PropertyValue() : v_(Dict{}) {}
  template <class T>
    requires(std::is_constructible_v<Value, T &&> && !std::is_same_v<std::decay_t<T>, uint64_t>)
  PropertyValue(T&& v) : v_(std::forward<T>(v)) {}
  PropertyValue(const char* s) : v_(std::string(s)) {}
  PropertyValue(int v) : v_(int64_t{v}) {}
  // Held as int64_t when it fits, as the reader gives it.
  PropertyValue(uint64_t v);

  const Value& value() const { return v_; }
  template <class T>
  const T* get() const { return std::get_if<T>(&v_); }
  bool isDict() const { return std::holds_alternative<Dict>(v_); }
  bool isArray() const { return std::holds_alternative<Array>(v_); }
  // The member `key` of a dictionary; nothing for other values.
  const PropertyValue* find(const std::string& key) const;

  bool operator==(const PropertyValue&) const = default;

 private:
  Value v_;
};

struct PropertyListLimits {
  size_t maxBytes = 1 << 20;
  int maxDepth = 32;
};

// Reads a binary ("bplist00") or XML property list. On failure, why:
//   "larger than N bytes"                          over limits.maxBytes
//   "not a property list"                          malformed
//   "not a property list nested at most N deep"    nested deeper than
//                                                  limits.maxDepth
//   "a property list whose shared containers expand past its size"
//   "a date is outside the years 1 to 9999"        outside the range of Date
base::Expected<PropertyValue, std::string> readPropertyList(std::span<const uint8_t> bytes,
                                                            const PropertyListLimits& limits = {});

// The same, nothing on failure.
std::optional<PropertyValue> parsePropertyList(std::span<const uint8_t> bytes,
                                               const PropertyListLimits& limits = {});

// The XML form of `value`; nothing when it holds a date outside the range
// of Date. Dates are written in whole seconds (rounded down), with
// four-digit years.
std::optional<std::string> toXmlPropertyList(const PropertyValue& value);

// The dictionary kept in the property-list file at `path`: empty when no
// file is there; an error naming the file when anything else stands there,
// or it cannot be read, or is not a dictionary within `limits` (with the
// reason readPropertyList gives, or "not a dictionary"). Never waits
// on a FIFO or reads past the size limit.
base::Expected<PropertyValue::Dict, SaveError> readPropertyListFile(
    const std::filesystem::path& path, const PropertyListLimits& limits = {});

// Writes `dict` to `path` in the XML form, replacing it atomically (see
// writeFileAtomically). Refused, writing nothing, when the file would be one
// that readPropertyListFile with `limits` refuses.
SaveResult writePropertyListFile(const std::filesystem::path& path,
                                 const PropertyValue::Dict& dict,
                                 const PropertyListLimits& limits = {});

}  // namespace platform
