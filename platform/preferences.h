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

#include "platform/call_log.h"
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
  // False when the changes could not be stored.
  virtual bool synchronize(const std::string& domain) = 0;
};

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

// The real store: one XML property-list file per domain, "<domain>.plist" in
// `folder`, replaced atomically at each synchronisation that has changes. A
// domain name that cannot be a file name (empty, with "/", or beginning with
// ".") is kept in memory only and never stored.
class FilePreferences final : public Preferences {
 public:
  explicit FilePreferences(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The user's folder of preference domains: "quorrel/preferences" in the
  // config folder.
  static std::optional<std::filesystem::path> userFolder(const UserDirs& dirs);

  PreferenceValue copyValue(const std::string& key, const std::string& domain) override;
  void setValue(const std::string& key, PreferenceValue value, const std::string& domain) override;
  bool synchronize(const std::string& domain) override;

 private:
  struct Domain {
    bool loaded = false;
    PropertyValue::Dict values;
    std::map<std::string, PreferenceValue> changes;
  };
  Domain& loadedLocked(const std::string& domain);
  std::optional<std::filesystem::path> fileOf(const std::string& domain) const;
  PropertyValue::Dict readStoredLocked(const std::string& domain) const;

  std::filesystem::path folder_;
  std::mutex mu_;
  std::map<std::string, Domain> domains_;
};

// The fake: domains in memory. Counts synchronisations, and adds
// "set <domain> <key>" and "sync <domain>" to the call log.
class MemoryPreferences final : public Preferences {
 public:
  explicit MemoryPreferences(std::shared_ptr<CallLog> log = std::make_shared<CallLog>())
      : log_(std::move(log)) {}

  PreferenceValue copyValue(const std::string& key, const std::string& domain) override;
  void setValue(const std::string& key, PreferenceValue value, const std::string& domain) override;
  bool synchronize(const std::string& domain) override;

  int synchronizations(const std::string& domain) const;
  const std::shared_ptr<CallLog>& log() const { return log_; }

 private:
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mu_;
  std::map<std::string, PropertyValue::Dict> domains_;
  std::map<std::string, int> syncs_;
};

}  // namespace platform
