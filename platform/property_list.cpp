#include "platform/property_list.h"

#include <cerrno>
#include <limits>

#include "base/file.h"
#include "platform/property_list_forms.h"

namespace platform {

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

PropertyListForm propertyListFormOf(std::span<const uint8_t> bytes) {
  return plist_forms::isBinary(bytes) ? PropertyListForm::kBinary : PropertyListForm::kXml;
}

base::Expected<PropertyValue, std::string> readPropertyList(std::span<const uint8_t> bytes,
                                                            const PropertyListLimits& limits) {
  if (bytes.size() > limits.maxBytes) {
    return base::unexpected("larger than " + std::to_string(limits.maxBytes) + " bytes");
  }
  if (bytes.empty()) return base::unexpected(std::string(plist_forms::kNotAList));
  if (plist_forms::isBinary(bytes)) {
    return plist_forms::readBinary(bytes, limits);
  }
  return plist_forms::readXml(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), limits.maxDepth);
}

std::optional<PropertyValue> parsePropertyList(std::span<const uint8_t> bytes,
                                               const PropertyListLimits& limits) {
  base::Expected<PropertyValue, std::string> read = readPropertyList(bytes, limits);
  if (!read) return std::nullopt;
  return std::move(*read);
}

base::Expected<std::string, std::string> encodePropertyList(const PropertyValue& value,
                                                            PropertyListForm form) {
  return form == PropertyListForm::kBinary ? plist_forms::writeBinary(value)
                                           : plist_forms::writeXml(value);
}

std::optional<std::string> toXmlPropertyList(const PropertyValue& value) {
  auto xml = plist_forms::writeXml(value);
  if (!xml) return std::nullopt;
  return std::move(*xml);
}

base::Expected<PropertyListFile, SaveError> readPropertyListFile(
    const std::filesystem::path& path, const PropertyListLimits& limits) {
  const auto failure = [&](std::string reason) {
    return base::unexpected(SaveError{path, std::move(reason), "read"});
  };
  auto bytes = base::read_file(path, limits.maxBytes);
  if (!bytes) {
    if (bytes.error().kind == base::FileError::Kind::kOpen && bytes.error().code == ENOENT) {
      return PropertyListFile{};
    }
    return failure(bytes.error().message());
  }
  const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes->data()),
                                      bytes->size());
  auto value = readPropertyList(span, limits);
  if (!value && limits.writtenBackWithin > 0 &&
      value.error() == plist_forms::largerThan(limits.writtenBackWithin)) {
    return base::unexpected(SaveError{path, std::move(value).error()});  // the write's error
  }
  if (!value) return failure(std::move(value).error());
  auto* dict = value->get<PropertyValue::Dict>();
  if (dict == nullptr) return failure("not a dictionary");
  return PropertyListFile{std::move(*dict), propertyListFormOf(span)};
}

SaveResult writePropertyListFile(const std::filesystem::path& path,
                                 const PropertyValue::Dict& dict, PropertyListForm form,
                                 const PropertyListLimits& limits) {
  const auto refused = [&](std::string reason) {
    return base::unexpected(SaveError{path, std::move(reason)});
  };
  // The writer stops where the file would pass the limit, so that a value
  // that expands far past it costs no more than the limit.
  auto encoded = form == PropertyListForm::kBinary ? plist_forms::writeBinary(dict, limits.maxBytes)
                                                   : plist_forms::writeXml(dict, limits.maxBytes);
  if (!encoded) return refused(std::move(encoded).error());
  // What the reader would refuse is never written.
  if (!parsePropertyList(
          std::span(reinterpret_cast<const uint8_t*>(encoded->data()), encoded->size()), limits)) {
    return refused("it would not read back within the reader's limits");
  }
  return writeFileAtomically(path, *encoded);
}

}  // namespace platform
