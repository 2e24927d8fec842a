// Property lists: a value tree, read from and written to the binary or the
// XML form.
//
//   auto value = platform::parsePropertyList(bytes);        // nothing if bad
//   if (value && value->isDict())
//     if (const auto* title = value->find("titl")) ...
//
// Reading treats its input as hostile: the size and the nesting depth are
// bounded, a binary list whose shared objects would expand to more objects
// than it has bytes, or to more than 64 MiB of text and data, is
// refused, so is an XML list that declares an entity (none is read
// from outside), and anything malformed gives nothing. Reading takes time
// and memory linear in the input's size. Every value is read whole and
// exactly or the list is refused: a date, number or data that does not
// parse to its last character is never taken as something near it, and
// nothing is read that the form it came in could not write back as it was.
// Writing is exact the other way: a value the form cannot hold as it is is
// refused, never written as another.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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
  // A point in time, in seconds since 2001-01-01T00:00:00Z, from
  // 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z. The binary form holds a
  // 64-bit float, the XML form whole seconds only.
  struct Date {
    static constexpr double kEarliest = -63113904000.0;  // 0001-01-01T00:00:00Z
    static constexpr double kLatest = 252423993599.0;    // 9999-12-31T23:59:59Z
    static bool inRange(double seconds) { return seconds >= kEarliest && seconds < kLatest + 1; }

    double secondsSince2001;
    bool operator==(const Date&) const = default;
  };
  // A reference into a keyed archive's object table. The XML form writes
  // it as a dictionary whose one key "CF$UID" holds the index, and such a
  // dictionary (with a whole number from 0 up) reads back as a Uid. The
  // binary form holds an index of up to 32 bits.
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
  template <class T>
  T* get() { return std::get_if<T>(&v_); }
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
  int maxDepth = 32;  // at most 255 is followed
  // For a list that is only read, never written back (text to show or
  // speak): what a binary list holds that could not be written back as it
  // is, is read as near as it can be instead of refused: in a string, a
  // UTF-16 surrogate that is not part of a pair, or a byte above 127 in an
  // ASCII string, as U+FFFD; a set as an array.
  bool neverWrittenBack = false;
  // For a dictionary read in order to be written back in the form it is in,
  // within this many bytes (0: it is not written back), its top-level
  // entries for which `replaced` holds (when given) first replaced or
  // removed: a binary list whose other entries could never be written
  // within it is refused as the writer would refuse it ("it would be larger
  // than N bytes") before any value is built. The binary form writes a
  // value shared between many places once for each, so such a list may
  // expand to far more than a file of that size; the XML form shares
  // nothing.
  size_t writtenBackWithin = 0;
  std::function<bool(const std::string& key)> replaced = nullptr;
};

// The two forms: binary ("bplist00"), and XML (UTF-8).
enum class PropertyListForm { kXml, kBinary };

// The form `bytes` are in, were they a property list.
PropertyListForm propertyListFormOf(std::span<const uint8_t> bytes);

// Reads a binary or XML property list. On failure, why:
//   "larger than N bytes"                          over limits.maxBytes
//   "not a property list"                          malformed, or XML that
//                                                  declares an entity
//   "not a property list nested at most N deep"    nested deeper than
//                                                  limits.maxDepth
//   "a property list whose shared containers expand past its size"
//   "a property list whose shared strings and data expand past 64 MiB"
//   "a date is outside the years 1 to 9999"        outside the range of Date
//   "a date is not a day and time of the form YYYY-MM-DDTHH:MM:SSZ"
//   "an integer is not a whole number in decimal or hexadecimal"
//   "an integer is outside -9223372036854775808 to 18446744073709551615"
//   "an integer is wider than 64 bits"             binary, 16 bytes
//   "a real number is not a 64-bit floating-point number"
//   "data is not in base64"
//   "a UID is larger than 4294967295"              binary
//   "a string holds a UTF-16 surrogate that is not part of a pair"   binary
//   "an ASCII string holds a byte above 127"       binary
//   "a value is a set, which would be written back as an array"      binary
//   "it would be larger than N bytes"       binary, never to be written back
//                                           within limits.writtenBackWithin
// The three before it are read as near as they can be instead when
// limits.neverWrittenBack. The XML form is read as UTF-8, whatever encoding
// it declares. Its date, integer, real and data texts may have white space
// around them; an integer may be written "0x" and hexadecimal digits.
base::Expected<PropertyValue, std::string> readPropertyList(std::span<const uint8_t> bytes,
                                                            const PropertyListLimits& limits = {});

// The same, nothing on failure.
std::optional<PropertyValue> parsePropertyList(std::span<const uint8_t> bytes,
                                               const PropertyListLimits& limits = {});

// `value` in `form`, which every standard reader reads back as it is. On
// failure, what the form cannot hold:
//   "a date is outside the years 1 to 9999"
//   "a date holds a fraction of a second, which the XML form cannot hold"
//   "a string holds a character the XML form cannot hold"   not UTF-8, or a
//                                          character XML 1.0 excludes (U+0001)
//   "a string is not UTF-8 without NUL characters"          binary
//   "a UID is larger than 4294967295"                       binary
base::Expected<std::string, std::string> encodePropertyList(const PropertyValue& value,
                                                            PropertyListForm form);
// The XML form of `value`; nothing when it cannot hold it.
std::optional<std::string> toXmlPropertyList(const PropertyValue& value);

// A property-list file's dictionary and the form it is stored in.
struct PropertyListFile {
  PropertyValue::Dict values;
  PropertyListForm form = PropertyListForm::kXml;  // XML where no file is
};

// The property-list file at `path`: empty when no file is there; an error
// naming the file (action "read") when anything else stands there, or it
// cannot be read, or is not a dictionary within `limits` (with the reason
// readPropertyList gives, or "not a dictionary"). A dictionary that could
// never be written back within limits.writtenBackWithin is the error of
// the write it stops, action "save" ("could not save PATH: it would be
// larger than N bytes"). Never waits on a FIFO or reads past the size
// limit.
base::Expected<PropertyListFile, SaveError> readPropertyListFile(
    const std::filesystem::path& path, const PropertyListLimits& limits = {});

// A property-list file's top-level dictionary whose values are built only
// when first asked for. A binary file may share one value between many
// places, each of which holds a copy of its own once built, so that its
// values may take far more memory than the file: such a file is kept as
// its bytes (within the size limit it was read with), and a key's value is
// built from them when it is first looked up, or when the whole dictionary
// is taken. The values of an XML file, which shares nothing, are built as
// it is read. Each value is the one readPropertyListFile gives for its key.
struct LazyPropertyListFile;
class LazyPropertyDict {
 public:
  LazyPropertyDict() = default;
  explicit LazyPropertyDict(PropertyValue::Dict values) : built_(std::move(values)) {}

  // The value of `key`, built if it is not yet; nullptr when there is none.
  const PropertyValue* find(const std::string& key);
  // Sets `key` to `value`, or removes it for nothing. What the file held
  // for it is never built.
  void put(const std::string& key, std::optional<PropertyValue> value);
  // Every value, built. An error is the reason a value could not be built,
  // which a file readLazyPropertyListFile accepted never gives.
  base::Expected<PropertyValue::Dict, std::string> take() &&;

 private:
  friend base::Expected<LazyPropertyListFile, SaveError> readLazyPropertyListFile(
      const std::filesystem::path& path, const PropertyListLimits& limits);

  // Drops what building the values takes, once all are built.
  void release();

  // A binary file's bytes while any of its values is not built, each such
  // key with the object that holds its value.
  std::string bytes_;
  bool neverWrittenBack_ = false;  // as the file was read
  std::map<std::string, uint64_t> unbuilt_;
  std::vector<uint32_t> references_;  // room the building of a value takes
  PropertyValue::Dict built_;
};

// A property-list file's dictionary, its values built when first asked
// for, and the form it is stored in.
struct LazyPropertyListFile {
  LazyPropertyDict values;
  PropertyListForm form = PropertyListForm::kXml;  // XML where no file is
};

// The file readPropertyListFile reads, its values built when first asked
// for: the file is read and measured whole at once, and refused then with
// the errors readPropertyListFile gives.
base::Expected<LazyPropertyListFile, SaveError> readLazyPropertyListFile(
    const std::filesystem::path& path, const PropertyListLimits& limits = {});

// Writes `dict` to `path` in `form` (the form the file was read in, so
// that it stays readable to every reader it was written for), replacing it
// atomically (see writeFileAtomically). Refused, writing nothing, with what
// encodePropertyList gives, or when the file would be one that
// readPropertyListFile with `limits` refuses ("it would be larger than N
// bytes" past limits.maxBytes). Writing stops where the file would pass
// limits.maxBytes: a refused write takes no more time and memory than a
// file of that size, however far the value would pass it.
SaveResult writePropertyListFile(const std::filesystem::path& path,
                                 const PropertyValue::Dict& dict, PropertyListForm form,
                                 const PropertyListLimits& limits = {});

}  // namespace platform
