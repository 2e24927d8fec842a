/*
 * Answers questions about the user's voices from one property-list file and rewrites that file
 * when plug-ins, enabled identifiers or applications are added. Queries read the file through
 * currentLocked, while changes go through changeLocked, which reads, edits and stores the whole
 * state under a file lock. The legacy list, the default voice and the VoiceSpec lookups all start
 * from speechVoices, so they see the same order, system voice first. Methods ending in Locked
 * expect mu_ to be held; it is not recursive, so a method holding it must not call a public one
 * that takes it.
 */
#include "platform/speech_system.h"

#include <algorithm>
#include <limits>
#include <map>

#include "base/file.h"
#include "platform/atomic_file.h"
#include "platform/property_list.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// A missing key and a value of another type both give an empty string, so one odd entry does not
// make the whole registry unreadable.
std::string stringIn(const PropertyValue& dict, const std::string& key) {
  const PropertyValue* v = dict.find(key);
  const std::string* s = v ? v->get<std::string>() : nullptr;
  return s ? *s : std::string();
}

// The result refers into `dict` or to the shared empty array, so `dict` must outlive it; do not
// pass a temporary.
const PropertyValue::Array& arrayIn(const PropertyValue& dict, const std::string& key) {
  static const PropertyValue::Array kEmpty;
  const PropertyValue* v = dict.find(key);
  const PropertyValue::Array* a = v ? v->get<PropertyValue::Array>() : nullptr;
  return a ? *a : kEmpty;
}

// Items that are not strings are skipped, and the next change to the registry then stores the list
// without them.
std::vector<std::string> stringsIn(const PropertyValue& dict, const std::string& key) {
  std::vector<std::string> out;
  for (const PropertyValue& item : arrayIn(dict, key)) {
    if (const std::string* s = item.get<std::string>()) out.push_back(*s);
  }
  return out;
}

PropertyValue::Array toArray(const std::vector<std::string>& strings) {
  return PropertyValue::Array(strings.begin(), strings.end());
}

PropertyValue toValue(const SpeechVoice& v) {
  return PropertyValue::Dict{{"Identifier", v.identifier},
                             {"Name", v.name},
                             {"Language", v.language},
                             {"Gender", v.gender}};
}

SpeechVoice voiceFrom(const PropertyValue& v) {
  return {stringIn(v, "Identifier"), stringIn(v, "Name"), stringIn(v, "Language"),
          stringIn(v, "Gender")};
}

void addOnce(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// The vendor of a reverse-domain identifier: its second label, or its first
// when it has one only.
std::string_view vendorOf(std::string_view identifier) {
  const size_t dot = identifier.find('.');
  // Without a dot the whole text is the label: "tovin" gives "tovin".
  if (dot == std::string_view::npos) return identifier;
  const std::string_view rest = identifier.substr(dot + 1);
  // With no second dot, find returns npos and substr takes the whole rest, so "com.example" gives
  // "example".
  return rest.substr(0, rest.find('.'));
}

uint32_t fourCharCode(std::string_view text) {
  uint32_t code = 0;
  for (size_t i = 0; i < 4; ++i) {
    // Earlier bytes move up by eight bits at each step, so "ab" becomes 0x61622020. The cast to
    // uint8_t keeps a byte above 0x7F from being sign-extended over the bytes already placed.
    code = code << 8 | (i < text.size() ? static_cast<uint8_t>(text[i]) : uint8_t{' '});
  }
  return code;
}

// The exclusive-or comes before the multiplication, and the product wraps modulo 2^32 by unsigned
// arithmetic. Changing either would give voices other ids than those already kept in preferences.
uint32_t fnv1a(std::string_view bytes) {
  uint32_t hash = 2166136261u;
  for (const char c : bytes) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  return hash;
}

// A field of a VoiceSpec as the voice preferences hold it: an
// integer whose low 32 bits are the field, written signed or unsigned.
std::optional<uint32_t> voiceSpecField(const PreferenceValue& v) {
  const int64_t* n = v ? v->get<int64_t>() : nullptr;
  // Accepts -2147483648 to 4294967295, the signed and unsigned 32-bit ranges together. A wider
  // number is refused rather than cut, as 4294967296 would otherwise pass for 0.
  if (n == nullptr || *n < std::numeric_limits<int32_t>::min() ||
      *n > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  // The conversion is modulo 2^32, so -1 becomes 4294967295.
  return static_cast<uint32_t>(*n);
}

// The pointer leads into `voices`, so the caller must keep that vector alive and unchanged while
// using it. Should two identifiers share a spec, the earlier voice wins.
const SpeechVoice* voiceWithSpec(const std::vector<SpeechVoice>& voices, SpeechVoiceSpec spec) {
  const auto it = std::find_if(voices.begin(), voices.end(), [&](const SpeechVoice& v) {
    return StandInSpeechSystem::voiceSpecOf(v.identifier) == spec;
  });
  return it == voices.end() ? nullptr : &*it;
}

}  // namespace

std::optional<fs::path> StandInSpeechSystem::userStateFolder(const UserDirs& dirs) {
  if (!dirs.data) return std::nullopt;
  return *dirs.data / "quorrel/speech-system";
}

// Voices of one vendor share the creator; the id, hashed from the whole identifier, tells them
// apart.
SpeechVoiceSpec StandInSpeechSystem::voiceSpecOf(std::string_view identifier) {
  return {fourCharCode(vendorOf(identifier)), fnv1a(identifier)};
}

const SpeechVoice& StandInSpeechSystem::systemVoice() {
  static const SpeechVoice voice{kSystemVoiceIdentifier, kSystemVoiceName, "en-US", "Female"};
  return voice;
}

// The preferences are held by reference and must outlive this object.
StandInSpeechSystem::StandInSpeechSystem(fs::path stateFolder, Preferences& preferences,
                                         VoiceLister lister)
    : stateFile_(std::move(stateFolder) / "registry.plist"),
      preferences_(preferences),
      lister_(std::move(lister)) {}

base::Expected<StandInSpeechSystem::State, SaveError> StandInSpeechSystem::readLocked() const {
  ASSIGN_OR_RETURN(const PropertyListFile stored, readPropertyListFile(stateFile_));
  // Stays a named local because the loops below walk references into it.
  const PropertyValue root(stored.values);
  State state;
  // Remembered so that changeLocked can write the file back in the form it was found in.
  state.form = stored.form;
  for (const PropertyValue& p : arrayIn(root, "Plugins")) {
    Plugin plugin{stringIn(p, "Folder"), {}};
    for (const PropertyValue& v : arrayIn(p, "Voices")) plugin.voices.push_back(voiceFrom(v));
    state.plugins.push_back(std::move(plugin));
  }
  state.enabled = stringsIn(root, "Enabled");
  state.applications = stringsIn(root, "Applications");
  return state;
}

// Turns a read error into an empty state, which suits queries only. A change built on it would
// overwrite an unreadable registry with an almost empty one, so changeLocked calls readLocked
// instead.
StandInSpeechSystem::State StandInSpeechSystem::currentLocked() const {
  auto state = readLocked();
  return state ? std::move(*state) : State{};
}

// mu_ keeps out this object's other threads, and the file lock keeps out other processes. Failure
// at any step before the write returns early, with the stored file as it was.
SaveResult StandInSpeechSystem::changeLocked(const std::function<void(State&)>& change) {
  if (const std::error_code ec = base::make_private_folders(stateFile_.parent_path())) {
    return base::unexpected(SaveError{stateFile_.parent_path(), ec.message()});
  }
  // Held until the function returns, so it covers both the read and the write; releasing it
  // between them could lose another process's change.
  ASSIGN_OR_RETURN(const FileLock held, FileLock::acquire(stateFile_));
  ASSIGN_OR_RETURN(State state, readLocked());
  // Runs with both locks held, so the callback should be short and must not call back into methods
  // that take mu_.
  change(state);
  PropertyValue::Array plugins;
  for (const Plugin& p : state.plugins) {
    PropertyValue::Array voices;
    for (const SpeechVoice& v : p.voices) voices.push_back(toValue(v));
    plugins.push_back(PropertyValue::Dict{{"Folder", p.folder}, {"Voices", std::move(voices)}});
  }
  // The file is rebuilt from these three keys alone. A new State field must be added both here and
  // in readLocked, or the next change drops it.
  return writePropertyListFile(stateFile_,
                               {{"Plugins", std::move(plugins)},
                                {"Enabled", toArray(state.enabled)},
                                {"Applications", toArray(state.applications)}},
                               state.form);
}

std::vector<SpeechVoice> StandInSpeechSystem::speechVoices() {
  std::lock_guard lock(mu_);
  // The system voice comes from code, not from the file, so the list is never empty even when the
  // registry cannot be read.
  std::vector<SpeechVoice> voices{systemVoice()};
  for (const Plugin& p : currentLocked().plugins) {
    voices.insert(voices.end(), p.voices.begin(), p.voices.end());
  }
  return voices;
}

std::optional<std::vector<std::string>> StandInSpeechSystem::legacyVoiceIdentifiers() {
  std::vector<std::string> ids;
  for (const SpeechVoice& v : speechVoices()) ids.push_back(v.identifier);
  return ids;
}

std::optional<std::string> StandInSpeechSystem::legacyDefaultVoice() {
  (void)preferences_.synchronize(kVoicePrefsDomain);  // only reads the domain afresh
  const auto preference = [&](const char* key) {
    return preferences_.copyValue(key, kVoicePrefsDomain);
  };
  const std::vector<SpeechVoice> voices = speechVoices();
  const auto creator = voiceSpecField(preference("SelectedVoiceCreator"));
  const auto id = voiceSpecField(preference("SelectedVoiceID"));
  // Both numbers are needed; if one is missing or no listed voice matches the pair, the name is
  // tried next.
  if (creator && id) {
    if (const SpeechVoice* v = voiceWithSpec(voices, {*creator, *id})) return v->identifier;
  }
  if (const auto name = stringValue(preference("SelectedVoiceName"))) {
    for (const SpeechVoice& v : voices) {
      // Names need not be unique; the first voice in list order is taken.
      if (v.name == *name) return v.identifier;
    }
  }
  return systemVoice().identifier;
}

// voiceSpecOf would compute numbers for any text, so the identifier is looked up first and an
// unlisted one gets nothing.
std::optional<SpeechVoiceSpec> StandInSpeechSystem::voiceSpecFor(const std::string& identifier) {
  for (const SpeechVoice& v : speechVoices()) {
    if (v.identifier == identifier) return voiceSpecOf(identifier);
  }
  return std::nullopt;
}

std::optional<std::string> StandInSpeechSystem::identifierForVoiceSpec(SpeechVoiceSpec spec) {
  // Kept in a local because the pointer found below leads into it.
  const std::vector<SpeechVoice> voices = speechVoices();
  if (const SpeechVoice* v = voiceWithSpec(voices, spec)) return v->identifier;
  return std::nullopt;
}

void StandInSpeechSystem::updateSpeechVoices() {
  // The framework's reload answers nothing; a registry that cannot be
  // stored shows as voices not listed, and the tools that change it report
  // the failure.
  (void)refreshVoices();
}

// Unlike the queries, passes the read error on instead of treating it as an empty registry.
SaveResult StandInSpeechSystem::readRegistry() {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(readLocked());
  return {};
}

// The plug-ins are loaded and asked for their voices before the lock is
// taken: loading a library may take long, and other callers need not wait.

SaveResult StandInSpeechSystem::refreshVoices() {
  std::vector<std::string> folders;
  {
    // The inner block ends the lock before the lister runs. If this read fails, `folders` is
    // empty, and changeLocked reads again and reports the error if it persists.
    std::lock_guard lock(mu_);
    for (const Plugin& p : currentLocked().plugins) folders.push_back(p.folder);
  }
  std::map<std::string, std::vector<SpeechVoice>> listed;
  for (const std::string& folder : folders) listed.emplace(folder, lister_(folder));
  std::lock_guard lock(mu_);
  return changeLocked([&](State& state) {
    // A plug-in registered meanwhile keeps the voices it was registered with.
    for (Plugin& p : state.plugins) {
      // Only plug-ins still in the freshly read state are updated, so one removed meanwhile does
      // not return. An empty answer from the lister replaces the earlier voices with none.
      if (auto it = listed.find(p.folder); it != listed.end()) p.voices = it->second;
    }
  });
}

SaveResult StandInSpeechSystem::addPlugin(const fs::path& folder) {
  // Called before mu_ is taken, so a slow plug-in does not hold up other callers.
  std::vector<SpeechVoice> voices = lister_(folder);
  std::lock_guard lock(mu_);
  return changeLocked([&](State& state) {
    // Folders are compared as text, so two spellings of one path count as two plug-ins.
    auto it = std::find_if(state.plugins.begin(), state.plugins.end(),
                           [&](const Plugin& p) { return p.folder == folder.string(); });
    if (it == state.plugins.end()) {
      state.plugins.push_back({folder.string(), std::move(voices)});
    } else {
      // The entry keeps its place, so registering again does not change the order in which voices
      // are listed and matched.
      it->voices = std::move(voices);
    }
  });
}

// The identifier is not checked against the registered plug-ins, and speechVoices does not consult
// this list. Repeating a call adds no second entry.
SaveResult StandInSpeechSystem::enablePlugin(const std::string& identifier) {
  std::lock_guard lock(mu_);
  return changeLocked([&](State& state) { addOnce(state.enabled, identifier); });
}

SaveResult StandInSpeechSystem::registerApplication(const fs::path& bundle) {
  std::lock_guard lock(mu_);
  return changeLocked([&](State& state) { addOnce(state.applications, bundle.string()); });
}

std::string StandInSpeechSystem::pluginListing() {
  std::lock_guard lock(mu_);
  // One read serves both loops, so the two parts of the listing describe the same moment.
  const State state = currentLocked();
  std::string out;
  for (const Plugin& p : state.plugins) {
    out += p.folder + " (" + std::to_string(p.voices.size()) + " voices)\n";
  }
  for (const std::string& id : state.enabled) out += "+    " + id + "\n";
  return out;
}

}  // namespace platform
