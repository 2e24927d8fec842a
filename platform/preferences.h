// Preference domains: typed values (booleans, integers, reals, strings,
// arrays and other property-list values) under string keys, one set per
// domain. Changes are kept in the process until the domain is synchronised,
// which also brings in what other processes have written.
//
//   prefs.setValue("Flag", true, "com.example.prefs");
//   prefs.synchronize("com.example.prefs");
//   if (auto on = platform::boolValue(prefs.copyValue("Flag", "com.example.prefs"))) ...
//
// The typed reads keep the distinctions of the property-list types: a
// boolean is not a number, and integers are read either exactly or truncated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/property_list.h"

namespace platform {

using PreferenceValue = std::optional<PropertyValue>;

class Preferences {
 public:
  virtual ~Preferences() = default;
  // The value of `key` in `domain`, or nothing.
  virtual PreferenceValue copyValue(const std::string& key, const std::string& domain) = 0;
  // Sets `key`; nothing removes it.
  virtual void setValue(const std::string& key, PreferenceValue value,
                        const std::string& domain) = 0;
  // Stores this process's changes of `domain` and reads the domain afresh.
  // When the changes cannot be stored the error names the file and the
  // reason, and the changes are dropped: reads then show what is stored.
  // A synchronisation without changes only reads: its error names a stored
  // domain that is there but cannot be read (reads then show it empty).
  virtual SaveResult synchronize(const std::string& domain) = 0;
};

// Sets `key` of `values` to `value`, or removes it for nothing.
void putPreference(PropertyValue::Dict& values, const std::string& key, PreferenceValue value);

// A boolean; nothing for any other type.
std::optional<bool> boolValue(const PreferenceValue& v);
// A number (integer or real) that is exactly a 32-bit signed integer.
std::optional<int32_t> exactInt32Value(const PreferenceValue& v);
// A number converted to a 32-bit signed integer: reals toward zero, values
// beyond the range to its nearest end, not-a-number to 0.
std::optional<int32_t> truncatedInt32Value(const PreferenceValue& v);
// A number as a 64-bit real.
std::optional<double> doubleValue(const PreferenceValue& v);
std::optional<std::string> stringValue(const PreferenceValue& v);
// An array whose elements are all strings.
std::optional<std::vector<std::string>> stringArrayValue(const PreferenceValue& v);

// The real store: one property-list file per domain, "<domain>.plist" in
// `folder` (created 0700; new files 0600, a file's own mode kept), written
// in the form it was read in (binary or XML; XML for a new file). Each
// synchronisation with changes takes the domain's lock shared by every
// process (FileLock), reads the stored domain, merges the changes in and
// replaces the file atomically. Only a missing file reads as an empty
// domain: a file that cannot be read, or holds no dictionary within the
// property-list limits, is left untouched and the changes fail; so do
// changes that would make a file the reader refuses. A domain name that
// cannot be a file name (empty, with "/", or beginning with ".") is kept in
// memory only and never stored.
class FilePreferences final : public Preferences {
 public:
  explicit FilePreferences(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The user's folder of preference domains: "quorrel/preferences" in the
  // config folder.
  static std::optional<std::filesystem::path> userFolder(const UserDirs& dirs);

  PreferenceValue copyValue(const std::string& key, const std::string& domain) override;
  void setValue(const std::string& key, PreferenceValue value, const std::string& domain) override;
  SaveResult synchronize(const std::string& domain) override;

 private:
  struct Domain {
    bool loaded = false;  // `values` hold what was read, with the changes over it
    LazyPropertyDict values;
    std::map<std::string, PreferenceValue> changes;
  };
  // `domain`, read when it is not yet.
  Domain& loadedLocked(const std::string& domain);
  std::optional<std::filesystem::path> fileOf(const std::string& domain) const;
  // Reads `d`, the values of `domain`, afresh from its file: empty when
  // there is none, and empty with the error when it cannot be read.
  SaveResult reloadLocked(Domain& d, const std::string& domain) const;
  // Merges `changes` into the stored domain in `file`; the merged values.
  base::Expected<PropertyValue::Dict, SaveError> storeLocked(
      const std::filesystem::path& file, const std::map<std::string, PreferenceValue>& changes);

  std::filesystem::path folder_;
  std::mutex mu_;
  std::map<std::string, Domain> domains_;
};

}  // namespace platform
