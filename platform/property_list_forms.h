// The two forms of a property list, each read and written exactly: what
// property_list.cpp builds its reading and writing on. Reading takes input
// already within the size limit; writing refuses a value that the form
// cannot hold as it is, or that would pass the size limit. Every failure
// is one of the reasons below (or nestedTooDeep, largerThan), as
// property_list.h lists them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "platform/property_list.h"

namespace platform::plist_forms {

using Read = base::Expected<PropertyValue, std::string>;
using Written = base::Expected<std::string, std::string>;

inline constexpr char kNotAList[] = "not a property list";
inline constexpr char kExpandsPastSize[] =
    "a property list whose shared containers expand past its size";
inline constexpr char kTextExpandsPastSize[] =
    "a property list whose shared strings and data expand past 64 MiB";
inline constexpr char kDateOutside[] = "a date is outside the years 1 to 9999";
inline constexpr char kDateForm[] = "a date is not a day and time of the form YYYY-MM-DDTHH:MM:SSZ";
inline constexpr char kDateFraction[] =
    "a date holds a fraction of a second, which the XML form cannot hold";
inline constexpr char kIntegerForm[] = "an integer is not a whole number in decimal or hexadecimal";
inline constexpr char kIntegerOutside[] =
    "an integer is outside -9223372036854775808 to 18446744073709551615";
inline constexpr char kIntegerWide[] = "an integer is wider than 64 bits";
inline constexpr char kRealForm[] = "a real number is not a 64-bit floating-point number";
inline constexpr char kDataForm[] = "data is not in base64";
inline constexpr char kUidOutside[] = "a UID is larger than 4294967295";
inline constexpr char kUnpairedSurrogate[] =
    "a string holds a UTF-16 surrogate that is not part of a pair";
inline constexpr char kAsciiAbove127[] = "an ASCII string holds a byte above 127";
inline constexpr char kSetWrittenAsArray[] = "a value is a set, which would be written back as an array";
inline constexpr char kXmlCannotHold[] = "a string holds a character the XML form cannot hold";
inline constexpr char kBinaryCannotHold[] = "a string is not UTF-8 without NUL characters";
std::string nestedTooDeep(int maxDepth);
// A list a writer refuses because it would be larger than `maxBytes`.
std::string largerThan(size_t maxBytes);
inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// The deepest nesting either reader follows, whatever the limits ask.
inline constexpr int kDeepestNesting = 255;

bool isBinary(std::span<const uint8_t> bytes);

// `bytes` in the binary form ("bplist00"), nested at most limits.maxDepth
// deep (the top level is depth 0). When limits.neverWrittenBack, what the
// binary writer could not write back as it is read as near as it can be
// instead of refused; when limits.writtenBackWithin, a dictionary that
// could never be written back within it is refused with largerThan (see
// PropertyListLimits). limits.maxBytes is not looked at.
Read readBinary(std::span<const uint8_t> bytes, const PropertyListLimits& limits);
// The top-level dictionary of the binary list `bytes`, measured whole and
// refused as readBinary refuses it, with none of its values built: each key
// with the object that holds its value (the last of a key given twice);
// nothing when the top level is no dictionary.
using BinaryEntries = std::map<std::string, uint64_t>;
base::Expected<std::optional<BinaryEntries>, std::string> readBinaryEntries(
    std::span<const uint8_t> bytes, const PropertyListLimits& limits);
// The value of `object`, which readBinaryEntries gave for `bytes` read with
// limits.neverWrittenBack as `neverWrittenBack`: what readBinary gives for
// it, at the cost of what it holds. `references` is room for a count of
// each of the list's objects, kept between the values built from one list:
// empty at first, and left as the next call takes it.
Read buildBinaryValue(std::span<const uint8_t> bytes, bool neverWrittenBack, uint64_t object,
                      std::vector<uint32_t>& references);
// `text` in the XML form (UTF-8), nested at most `maxDepth` deep.
Read readXml(std::string_view text, int maxDepth);

// `value` (or the dictionary `dict`) in the binary form, or the XML form.
// Writing stops as soon as the list passes `maxBytes`: it is then refused
// with largerThan(maxBytes), having written no more than that and a few
// KiB, whatever the size of the rest of the value.
Written writeBinary(const PropertyValue& value, size_t maxBytes = kNoLimit);
Written writeBinary(const PropertyValue::Dict& dict, size_t maxBytes);
Written writeXml(const PropertyValue& value, size_t maxBytes = kNoLimit);
Written writeXml(const PropertyValue::Dict& dict, size_t maxBytes);

}  // namespace platform::plist_forms
