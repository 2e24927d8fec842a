#include "platform/preferences.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/file.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr double kInt32Min = std::numeric_limits<int32_t>::min();
constexpr double kInt32Max = std::numeric_limits<int32_t>::max();

template <class T>
const T* as(const PreferenceValue& v) {
  return v ? v->get<T>() : nullptr;
}

}  // namespace

void putPreference(PropertyValue::Dict& values, const std::string& key, PreferenceValue value) {
  if (value) {
    values.insert_or_assign(key, std::move(*value));
  } else {
    values.erase(key);
  }
}

std::optional<bool> boolValue(const PreferenceValue& v) {
  if (const bool* b = as<bool>(v)) return *b;
  return std::nullopt;
}

std::optional<int32_t> exactInt32Value(const PreferenceValue& v) {
  if (const int64_t* i = as<int64_t>(v)) {
    if (*i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<int32_t>(*i);
  }
  if (const double* d = as<double>(v)) {
    if (!(*d >= kInt32Min && *d <= kInt32Max) || std::trunc(*d) != *d) return std::nullopt;
    return static_cast<int32_t>(*d);
  }
  return std::nullopt;
}

std::optional<int32_t> truncatedInt32Value(const PreferenceValue& v) {
  if (const int64_t* i = as<int64_t>(v)) {
    return static_cast<int32_t>(std::clamp<int64_t>(*i, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
  }
  if (const double* d = as<double>(v)) {
    if (std::isnan(*d)) return 0;
    return static_cast<int32_t>(std::clamp(std::trunc(*d), kInt32Min, kInt32Max));
  }
  return std::nullopt;
}

std::optional<double> doubleValue(const PreferenceValue& v) {
  if (const int64_t* i = as<int64_t>(v)) return static_cast<double>(*i);
  if (const double* d = as<double>(v)) return *d;
  return std::nullopt;
}

std::optional<std::string> stringValue(const PreferenceValue& v) {
  if (const std::string* s = as<std::string>(v)) return *s;
  return std::nullopt;
}

std::optional<std::vector<std::string>> stringArrayValue(const PreferenceValue& v) {
  const PropertyValue::Array* a = as<PropertyValue::Array>(v);
  if (a == nullptr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const PropertyValue& item : *a) {
    const std::string* s = item.get<std::string>();
    if (s == nullptr) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

// FilePreferences

std::optional<fs::path> FilePreferences::userFolder(const UserDirs& dirs) {
  if (!dirs.config) return std::nullopt;
  return *dirs.config / "quorrel/preferences";
}

std::optional<fs::path> FilePreferences::fileOf(const std::string& domain) const {
  if (domain.empty() || domain.front() == '.' || domain.find('/') != std::string::npos ||
      domain.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return folder_ / (domain + ".plist");
}

SaveResult FilePreferences::reloadLocked(Domain& d, const std::string& domain) const {
  d.values = {};
  const auto file = fileOf(domain);
  if (!file) return {};
  // A value is built when it is first asked for: a binary domain may share
  // one value between more places than the program ever reads.
  ASSIGN_OR_RETURN(LazyPropertyListFile stored, readLazyPropertyListFile(*file));
  d.values = std::move(stored.values);
  return {};
}

FilePreferences::Domain& FilePreferences::loadedLocked(const std::string& domain) {
  Domain& d = domains_[domain];
  if (!d.loaded) {
    (void)reloadLocked(d, domain);  // a domain that cannot be read shows empty
    for (const auto& [key, value] : d.changes) d.values.put(key, value);
    d.loaded = true;
  }
  return d;
}

PreferenceValue FilePreferences::copyValue(const std::string& key, const std::string& domain) {
  std::lock_guard lock(mu_);
  const PropertyValue* value = loadedLocked(domain).values.find(key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

void FilePreferences::setValue(const std::string& key, PreferenceValue value,
                               const std::string& domain) {
  std::lock_guard lock(mu_);
  // A domain not read yet is read when a value is asked for, with the
  // changes over it.
  Domain& d = domains_[domain];
  if (d.loaded) d.values.put(key, value);
  d.changes.insert_or_assign(key, std::move(value));
}

base::Expected<PropertyValue::Dict, SaveError> FilePreferences::storeLocked(
    const fs::path& file, const std::map<std::string, PreferenceValue>& changes) {
  if (const std::error_code ec = base::make_private_folders(folder_)) {
    return base::unexpected(SaveError{folder_, ec.message()});
  }
  ASSIGN_OR_RETURN(const FileLock held, FileLock::acquire(file));
  // A domain that could not be written back, whatever the changes make of
  // the keys they set, is refused before its values are built: a binary
  // one may share them between far more places than the file could hold.
  // Of the others, only the values the changes keep are built.
  const PropertyListLimits limits;
  ASSIGN_OR_RETURN(LazyPropertyListFile stored,
                   readLazyPropertyListFile(file, {.writtenBackWithin = limits.maxBytes,
                                                   .replaced = [&](const std::string& key) {
                                                     return changes.contains(key);
                                                   }}));
  for (const auto& [key, value] : changes) stored.values.put(key, value);
  auto merged = std::move(stored.values).take();
  if (!merged) return base::unexpected(SaveError{file, std::move(merged).error(), "read"});
  RETURN_IF_ERROR(writePropertyListFile(file, *merged, stored.form, limits));
  return std::move(*merged);
}

SaveResult FilePreferences::synchronize(const std::string& domain) {
  std::lock_guard lock(mu_);
  const auto file = fileOf(domain);
  if (!file) {
    if (loadedLocked(domain).changes.empty()) return {};
    return base::unexpected(SaveError{folder_ / domain, "not a name a file can have"});
  }
  // Each way on reads the domain afresh or replaces its values with what
  // was stored, so it is not read before.
  Domain& d = domains_[domain];
  d.loaded = true;
  if (d.changes.empty()) return reloadLocked(d, domain);
  d.values = {};  // not held beside the stored values while they are merged
  auto stored = storeLocked(*file, std::exchange(d.changes, {}));
  if (!stored) {
    d.loaded = false;  // read afresh when a value is asked for
    return base::unexpected(std::move(stored).error());
  }
  d.values = LazyPropertyDict(std::move(*stored));
  return {};
}

}  // namespace platform
