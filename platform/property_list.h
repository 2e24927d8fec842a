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
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace platform {

class PropertyValue {
 public:
  using Array = std::vector<PropertyValue>;
  using Dict = std::map<std::string, PropertyValue>;
  using Data = std::vector<uint8_t>;
  struct Date {
    double secondsSince2001;
    bool operator==(const Date&) const = default;
  };
  // A reference into a keyed archive's object table.
  struct Uid {
    uint64_t index;
    bool operator==(const Uid&) const = default;
  };
  using Value = std::variant<bool, int64_t, double, std::string, Data, Date, Uid, Array, Dict>;

  PropertyValue() : v_(Dict{}) {}
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  PropertyValue(T&& v) : v_(std::forward<T>(v)) {}
  PropertyValue(const char* s) : v_(std::string(s)) {}
  PropertyValue(int v) : v_(int64_t{v}) {}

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

// Reads a binary ("bplist00") or XML property list. Nothing when the bytes
// are over the size limit, malformed, or nested deeper than the limit.
std::optional<PropertyValue> parsePropertyList(std::span<const uint8_t> bytes,
                                               const PropertyListLimits& limits = {});

// The XML form of `value`.
std::string toXmlPropertyList(const PropertyValue& value);

}  // namespace platform
