// Preferences for tests: domains in memory.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/preferences.h"
#include "platform/testing/call_log.h"

namespace platform {

// Domains in memory. Counts synchronisations, and adds
// "set <domain> <key>" and "sync <domain>" to the call log. A domain given a
// save failure fails every synchronisation with that error, dropping the
// values set since the last one that succeeded.
class MemoryPreferences final : public Preferences {
 public:
  explicit MemoryPreferences(std::shared_ptr<CallLog> log = std::make_shared<CallLog>())
      : log_(std::move(log)) {}

  PreferenceValue copyValue(const std::string& key, const std::string& domain) override;
  void setValue(const std::string& key, PreferenceValue value, const std::string& domain) override;
  SaveResult synchronize(const std::string& domain) override;

  // Makes the synchronisations of `domain` fail with `error` (or succeed
  // again, with nothing).
  void failSaves(const std::string& domain, std::optional<SaveError> error);
  int synchronizations(const std::string& domain) const;
  const std::shared_ptr<CallLog>& log() const { return log_; }

 private:
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mu_;
  std::map<std::string, PropertyValue::Dict> domains_;
  std::map<std::string, PropertyValue::Dict> saved_;  // as at the last synchronisation
  std::map<std::string, SaveError> failures_;
  std::map<std::string, int> syncs_;
};

}  // namespace platform
