// A small most-recently-used list keyed by (voice name, guided flag), the
// synthesizer's cache of voice-primed model states.
//
//   Recent<Primed> recent;                     // guarded by the caller's mutex
//   if (std::optional<Primed> hit = recent.get("Arvelle", false)) use(*hit);
//   else recent.insert("Arvelle", false, prime());
//
// Entries are ordered by use: the front is the least recently used one. At
// most kCapacity entries, at most one per key; names compare byte by byte
// (case matters). Not thread-safe: the owner serialises every call.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vask::synth {

template <class V>
class Recent {
 public:
  static constexpr size_t kCapacity = 16;

  // A copy of the value cached under (name, guided), whose entry becomes the
  // most recently used one; nothing on a miss, which changes nothing.
  std::optional<V> get(std::string_view name, bool guided) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->guided == guided && it->name == name) {
        Entry e = std::move(*it);
        entries_.erase(it);
        entries_.push_back(std::move(e));
        return entries_.back().value;
      }
    }
    return std::nullopt;
  }

  // Caches `value` as the most recently used entry: first drops an entry of
  // the same key, then, with kCapacity entries left, the least recently used.
  void insert(std::string name, bool guided, V value) {
    std::erase_if(entries_, [&](const Entry& e) { return e.guided == guided && e.name == name; });
    if (entries_.size() >= kCapacity) entries_.pop_front();
    entries_.push_back(Entry{std::move(name), guided, std::move(value)});
  }

  // Drops every entry of `name`, guided or not; the others keep their order.
  void forget(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& e) { return e.name == name; });
  }

  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }

  // The keys from the least to the most recently used.
  std::vector<std::pair<std::string, bool>> keys() const {
    std::vector<std::pair<std::string, bool>> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.emplace_back(e.name, e.guided);
    return out;
  }

 private:
  struct Entry {
    std::string name;
    bool guided = false;
    V value;
  };
  std::deque<Entry> entries_;
};

}  // namespace vask::synth
