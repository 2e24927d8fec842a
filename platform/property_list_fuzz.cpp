// Arbitrary bytes as a property list: reading either refuses them or gives
// a value that its form writes back, and that reads back as the same value.
// Written within a size limit, the value gives the same bytes, or is refused
// as larger exactly when they pass the limit; read to be written back within
// one, it is refused only when what is written back would pass it. A binary
// list read a top-level key at a time is refused for the same reason, or
// gives the same values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/property_list.h"
#include "platform/property_list_forms.h"

namespace {

using platform::PropertyValue;

// Whether `a` and `b` are the same value, a real that is no number being
// the same as another.
bool same(const PropertyValue& a, const PropertyValue& b) {
  const auto* x = a.get<double>();
  const auto* y = b.get<double>();
  if (x != nullptr && y != nullptr) return std::isnan(*x) ? std::isnan(*y) : *x == *y;
  const auto* arrayA = a.get<PropertyValue::Array>();
  const auto* arrayB = b.get<PropertyValue::Array>();
  if (arrayA != nullptr && arrayB != nullptr) {
    if (arrayA->size() != arrayB->size()) return false;
    for (size_t i = 0; i < arrayA->size(); ++i) {
      if (!same((*arrayA)[i], (*arrayB)[i])) return false;
    }
    return true;
  }
  const auto* dictA = a.get<PropertyValue::Dict>();
  const auto* dictB = b.get<PropertyValue::Dict>();
  if (dictA != nullptr && dictB != nullptr) {
    if (dictA->size() != dictB->size()) return false;
    for (auto i = dictA->begin(), j = dictB->begin(); i != dictA->end(); ++i, ++j) {
      if (i->first != j->first || !same(i->second, j->second)) return false;
    }
    return true;
  }
  return a == b;
}

// Whether the binary list `bytes`, whose whole read is `read`, gives the
// same when read a top-level key at a time.
bool sameByKey(std::span<const uint8_t> bytes,
               const base::Expected<PropertyValue, std::string>& read) {
  namespace forms = platform::plist_forms;
  const auto entries = forms::readBinaryEntries(bytes, {});
  if (!read) return !entries && entries.error() == read.error();
  const auto* dict = read->get<PropertyValue::Dict>();
  if (!entries || entries->has_value() != (dict != nullptr)) return false;
  if (dict == nullptr) return true;
  if ((*entries)->size() != dict->size()) return false;
  std::vector<uint32_t> references;
  for (const auto& [key, object] : **entries) {
    const auto value = forms::buildBinaryValue(bytes, false, object, references);
    const auto it = dict->find(key);
    if (!value || it == dict->end() || !same(*value, it->second)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace forms = platform::plist_forms;
  const std::span<const uint8_t> bytes(data, size);
  const auto read = platform::readPropertyList(bytes);
  if (forms::isBinary(bytes) && !sameByKey(bytes, read)) __builtin_trap();
  if (!read) {
    // Read to be written back, it is refused for the same reason.
    const auto again = platform::readPropertyList(bytes, {.writtenBackWithin = 1});
    if (again || again.error() != read.error()) __builtin_trap();
    return 0;
  }
  const platform::PropertyListForm form = platform::propertyListFormOf(bytes);
  // Read to be written back within a limit, its top-level keys of odd
  // length replaced, it is the same value, or is refused as the writer
  // refuses what is left of it.
  const auto replaced = [](const std::string& key) { return key.size() % 2 == 1; };
  PropertyValue left = *read;
  if (auto* dict = left.get<PropertyValue::Dict>()) {
    std::erase_if(*dict, [&](const auto& entry) { return replaced(entry.first); });
  }
  const auto leftWritten = platform::encodePropertyList(left, form);
  if (!leftWritten) __builtin_trap();
  const size_t leftSize = leftWritten->size();
  for (const size_t limit : {leftSize, leftSize - 1, leftSize / 2}) {
    const auto again =
        platform::readPropertyList(bytes, {.writtenBackWithin = limit, .replaced = replaced});
    if (again ? !same(*again, *read)
              : again.error() != forms::largerThan(limit) || leftSize <= limit) {
      __builtin_trap();
    }
  }
  const auto written = platform::encodePropertyList(*read, form);
  if (!written) __builtin_trap();
  for (const size_t limit : {written->size(), written->size() - 1, written->size() / 2}) {
    const auto limited = form == platform::PropertyListForm::kBinary
                             ? forms::writeBinary(*read, limit)
                             : forms::writeXml(*read, limit);
    if (written->size() <= limit ? !limited || *limited != *written
                                 : limited || limited.error() != forms::largerThan(limit)) {
      __builtin_trap();
    }
  }
  // Shared objects are written once per reference, so the copy may be larger.
  const auto back = platform::readPropertyList(
      std::span(reinterpret_cast<const uint8_t*>(written->data()), written->size()),
      platform::PropertyListLimits{.maxBytes = size_t{1} << 30});
  if (!back || !same(*back, *read)) __builtin_trap();
  return 0;
}
