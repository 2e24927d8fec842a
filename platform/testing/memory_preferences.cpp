/*
 * Keeps two copies of each domain, the current values and those last saved, and synchronising
 * moves one onto the other. Reads see a new value at once, before any synchronisation. Log entries
 * are added after the mutex is released.
 */
#include "platform/testing/memory_preferences.h"

namespace platform {

PreferenceValue MemoryPreferences::copyValue(const std::string& key, const std::string& domain) {
  std::lock_guard lock(mu_);
  auto d = domains_.find(domain);
  if (d == domains_.end()) return std::nullopt;
  auto it = d->second.find(key);
  if (it == d->second.end()) return std::nullopt;
  return it->second;
}

void MemoryPreferences::setValue(const std::string& key, PreferenceValue value,
                                 const std::string& domain) {
  {
    std::lock_guard lock(mu_);
    putPreference(domains_[domain], key, std::move(value));
  }
  log_->add("set " + domain + " " + key);
}

SaveResult MemoryPreferences::synchronize(const std::string& domain) {
  SaveResult result;
  {
    std::lock_guard lock(mu_);
    // Failed synchronisations count too.
    ++syncs_[domain];
    auto failure = failures_.find(domain);
    // The failure strikes only when there are unsaved changes. With 1 saved and 2 set, this call
    // puts 1 back and returns the error; a second call finds no difference and succeeds.
    if (failure != failures_.end() && domains_[domain] != saved_[domain]) {
      domains_[domain] = saved_[domain];
      result = base::unexpected(failure->second);
    } else {
      saved_[domain] = domains_[domain];
    }
  }
  log_->add("sync " + domain);
  return result;
}

void MemoryPreferences::failSaves(const std::string& domain, std::optional<SaveError> error) {
  std::lock_guard lock(mu_);
  if (error) {
    failures_.insert_or_assign(domain, std::move(*error));
  } else {
    failures_.erase(domain);
  }
}

int MemoryPreferences::synchronizations(const std::string& domain) const {
  std::lock_guard lock(mu_);
  auto it = syncs_.find(domain);
  return it == syncs_.end() ? 0 : it->second;
}

}  // namespace platform
