/*
 * Tells the two property-list forms apart, hands the bytes to the matching reader or writer in
 * plist_forms, and adds the file layer, where a failure carries the path. Both file readers start
 * from fileBytes; one then builds the whole dictionary, while the lazy one keeps a binary file's
 * bytes and builds each value on demand. In a LazyPropertyDict a key stands in unbuilt_ or in
 * built_, not in both, and bytes_ must stay as long as unbuilt_ has entries. Writing encodes in
 * memory, reads the result back, and only then touches the file.
 */
#include "platform/property_list.h"

#include <cerrno>
#include <limits>

#include "base/file.h"
#include "platform/property_list_forms.h"

namespace platform {

// Gives each whole number one representation, since variants holding different alternatives
// compare unequal: 5 is held as int64_t and equals PropertyValue(5), while 9223372036854775808
// stays uint64_t.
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

// Whatever is not binary counts as XML, even empty or malformed bytes; whether they parse is for
// the reader to find out.
PropertyListForm propertyListFormOf(std::span<const uint8_t> bytes) {
  return plist_forms::isBinary(bytes) ? PropertyListForm::kBinary : PropertyListForm::kXml;
}

base::Expected<PropertyValue, std::string> readPropertyList(std::span<const uint8_t> bytes,
                                                            const PropertyListLimits& limits) {
  // Checked before any parsing. The limit itself is allowed: with the default, 1048576 bytes pass
  // and 1048577 do not.
  if (bytes.size() > limits.maxBytes) {
    return base::unexpected("larger than " + std::to_string(limits.maxBytes) + " bytes");
  }
  if (bytes.empty()) return base::unexpected(std::string(plist_forms::kNotAList));
  if (plist_forms::isBinary(bytes)) {
    return plist_forms::readBinary(bytes, limits);
  }
  // Of the limits only the depth goes on: the size is checked above, and the write-back limits
  // concern binary lists alone.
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

namespace {

// A view, not a copy: the string must outlive the span and stay unchanged while it is in use.
std::span<const uint8_t> asBytes(const std::string& bytes) {
  return std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The bytes of the file at `path`, within limits.maxBytes; nothing when no
// file is there.
base::Expected<std::optional<std::string>, SaveError> fileBytes(const std::filesystem::path& path,
                                                                const PropertyListLimits& limits) {
  auto bytes = base::read_file(path, limits.maxBytes);
  if (bytes) return std::optional(std::move(*bytes));
  // Only a path that leads to nothing counts as no file. Were a file that may not be opened taken
  // for an empty one, a caller that writes the dictionary back could replace its contents.
  if (bytes.error().kind == base::FileError::Kind::kOpen && bytes.error().code == ENOENT) {
    return std::optional<std::string>();
  }
  return base::unexpected(SaveError{path, bytes.error().message(), "read"});
}

// Why the file at `path` is refused, read with `limits`.
SaveError refusal(const std::filesystem::path& path, std::string reason,
                  const PropertyListLimits& limits) {
  // The reason is recognised by its text, so it must match largerThan() word for word. A limit of
  // 0 means no write is planned, and the error stays one of reading.
  if (limits.writtenBackWithin > 0 && reason == plist_forms::largerThan(limits.writtenBackWithin)) {
    return SaveError{path, std::move(reason)};  // the error of the write it stops
  }
  return SaveError{path, std::move(reason), "read"};
}

// The property-list file at `path` that holds `bytes`.
base::Expected<PropertyListFile, SaveError> dictionaryFile(const std::filesystem::path& path,
                                                           const std::string& bytes,
                                                           const PropertyListLimits& limits) {
  auto value = readPropertyList(asBytes(bytes), limits);
  if (!value) return base::unexpected(refusal(path, std::move(value).error(), limits));
  auto* dict = value->get<PropertyValue::Dict>();
  if (dict == nullptr) return base::unexpected(SaveError{path, "not a dictionary", "read"});
  return PropertyListFile{std::move(*dict), propertyListFormOf(asBytes(bytes))};
}

}  // namespace

base::Expected<PropertyListFile, SaveError> readPropertyListFile(
    const std::filesystem::path& path, const PropertyListLimits& limits) {
  ASSIGN_OR_RETURN(const std::optional<std::string> bytes, fileBytes(path, limits));
  // Tests for a missing file, not for an empty one: a file of zero bytes goes on and is refused as
  // not a property list.
  if (!bytes) return PropertyListFile{};
  return dictionaryFile(path, *bytes, limits);
}

// The pointer stays good while other keys are built, as map nodes do not move; put() for the same
// key overwrites or removes what it points to.
const PropertyValue* LazyPropertyDict::find(const std::string& key) {
  if (const auto it = built_.find(key); it != built_.end()) return &it->second;
  const auto unbuilt = unbuilt_.find(key);
  if (unbuilt == unbuilt_.end()) return nullptr;
  auto value = plist_forms::buildBinaryValue(asBytes(bytes_), neverWrittenBack_, unbuilt->second,
                                            references_);
  if (!value) return nullptr;  // and take() fails: what was not read is never written back
  unbuilt_.erase(unbuilt);
  // The built value owns its strings and data, so the bytes can go with the last unbuilt key.
  if (unbuilt_.empty()) release();
  return &built_.insert_or_assign(key, std::move(*value)).first->second;
}

// Call only when unbuilt_ is empty: its object numbers mean nothing without bytes_.
void LazyPropertyDict::release() {
  bytes_ = {};
  references_ = {};
}

void LazyPropertyDict::put(const std::string& key, std::optional<PropertyValue> value) {
  // Replacing or removing the last unbuilt key also ends the need for the bytes.
  if (unbuilt_.erase(key) > 0 && unbuilt_.empty()) release();
  if (value) {
    built_.insert_or_assign(key, std::move(*value));
  } else {
    built_.erase(key);
  }
}

base::Expected<PropertyValue::Dict, std::string> LazyPropertyDict::take() && {
  // The keys are taken in order, and are not among the built ones: each
  // goes in after the last, unless a built key lies between.
  auto at = built_.begin();
  // Each entry leaves unbuilt_ before its value is built, so a failure leaves the dictionary
  // partly emptied and not fit for further use.
  while (!unbuilt_.empty()) {
    auto entry = unbuilt_.extract(unbuilt_.begin());
    ASSIGN_OR_RETURN(PropertyValue value,
                     plist_forms::buildBinaryValue(asBytes(bytes_), neverWrittenBack_,
                                                   entry.mapped(), references_));
    // With a and c unbuilt and b built, a goes in right before the hint b. For c the hint is still
    // b, so the map searches for the place itself; a wrong hint costs time, not order.
    at = std::next(built_.emplace_hint(at, std::move(entry.key()), std::move(value)));
  }
  release();
  return std::move(built_);
}

base::Expected<LazyPropertyListFile, SaveError> readLazyPropertyListFile(
    const std::filesystem::path& path, const PropertyListLimits& limits) {
  ASSIGN_OR_RETURN(std::optional<std::string> bytes, fileBytes(path, limits));
  if (!bytes) return LazyPropertyListFile{};
  // An oversized file takes this path in either form, so that readPropertyList refuses it for its
  // size.
  if (bytes->size() > limits.maxBytes || !plist_forms::isBinary(asBytes(*bytes))) {
    ASSIGN_OR_RETURN(PropertyListFile file, dictionaryFile(path, *bytes, limits));
    return LazyPropertyListFile{LazyPropertyDict(std::move(file.values)), file.form};
  }
  auto entries = plist_forms::readBinaryEntries(asBytes(*bytes), limits);
  if (!entries) return base::unexpected(refusal(path, std::move(entries).error(), limits));
  // The outer check catches a malformed list, this one a list whose top-level value is something
  // else.
  if (!*entries) return base::unexpected(SaveError{path, "not a dictionary", "read"});
  LazyPropertyListFile file{{}, PropertyListForm::kBinary};
  file.values.unbuilt_ = std::move(**entries);
  file.values.neverWrittenBack_ = limits.neverWrittenBack;
  // The entries hold object numbers, not pointers, so the string may move. An empty dictionary
  // keeps no bytes, as no later call would release them.
  if (!file.values.unbuilt_.empty()) file.values.bytes_ = std::move(*bytes);
  return file;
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
    // A dictionary nested deeper than limits.maxDepth ends here, for example: the writers are
    // given only the size limit.
    return refused("it would not read back within the reader's limits");
  }
  return writeFileAtomically(path, *encoded);
}

}  // namespace platform
