#include "platform/speech_dispatcher_registry.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "platform/speech_system_tools.h"

namespace platform {
namespace {

using namespace tool_paths;
using Args = std::vector<std::string>;
namespace sd = speech_dispatcher;

// The extension's voices among `voices`, in order, with their voice types.
struct ModuleVoice {
  // Points into the vector given to moduleVoices, which must outlive the result and stay
  // unchanged.
  const SpeechVoice* voice;
  std::optional<std::string> type;  // "male1"
};

// Fills both lists in step, so index i means the same voice in each. Only voices with the prefix
// are counted: female, male, female become female1, male1, female2, whatever other voices stand
// between them.
std::vector<ModuleVoice> moduleVoices(const std::vector<SpeechVoice>& voices, const std::string& prefix) {
  std::vector<ModuleVoice> found;
  std::vector<sd::Gender> genders;
  for (const SpeechVoice& v : voices) {
    if (!v.identifier.starts_with(prefix)) continue;
    found.push_back({&v, std::nullopt});
    genders.push_back(v.gender == "Female" ? sd::Gender::female
                      : v.gender == "Male" ? sd::Gender::male
                                           : sd::Gender::unspecified);
  }
  const auto types = sd::voiceTypes(genders);
  for (size_t i = 0; i < found.size(); ++i) found[i].type = types[i];
  return found;
}

}  // namespace

ProcessResult SpeechDispatcherToolRunner::run(const std::string& path, const Args& args,
                                              Duration timeout) {
  // The speech-dispatcher side runs even when this result has a nonzero status.
  ProcessResult result = tools_.run(path, args, timeout);
  if (path == kPluginkit && args.size() == 2 && args[0] == "-a") return registerModule(std::move(result));
  if (path == kPluginkit && args.size() == 4 && args[0] == "-m") {
    result.output += std::string(result.output.empty() ? "" : "\n") + listing();
    return result;
  }
  if (path == kKillall && args == Args{"-9", "AudioComponentRegistrar"}) {
    dispatcher_.reload();
    return result;
  }
  // The key and the -string type must both match; a write of another key in this domain returns
  // the plain result.
  if (path == kDefaults && args.size() == 5 && args[0] == "write" &&
      args[1] == StandInSpeechSystem::kVoicePrefsDomain && args[2] == "SelectedVoiceName" &&
      args[3] == "-string") {
    return switchDefault(std::move(result), args[4]);
  }
  return result;
}

ProcessResult SpeechDispatcherToolRunner::failed(ProcessResult result, const std::string& what,
                                                 const std::string& reason) {
  log_.error("speech-dispatcher: %{public}@ failed: %{public}@", what, reason);
  // A nonzero status from the wrapped tool is kept; only 0 becomes 1.
  if (result.status == 0) result.status = 1;
  // A reason that names its file ("could not read PATH: ...") is shown as
  // it stands, as the stand-in tools show theirs.
  const std::string shown = reason.starts_with("could not ") ? reason : "speech-dispatcher: " + reason;
  result.output += std::string(result.output.empty() ? "" : "\n") + shown;
  return result;
}

ProcessResult SpeechDispatcherToolRunner::registerModule(ProcessResult result) {
  const std::string binary = "sd_" + module_.name;
  // The link comes first: when it cannot be placed, the configuration is left without a line for
  // it.
  const auto placed = dispatcher_.placeModule(module_.name, module_.program);
  if (!placed.ok()) return failed(std::move(result), "placing the module", placed.error());
  const auto listed = dispatcher_.listModule(module_.name, binary);
  if (!listed.ok()) return failed(std::move(result), "listing the module", listed.error());
  // Applying a configuration change already reaches the server, so a separate reload is needed
  // only when the link alone changed.
  if (*listed != ConfigChange::none) {
    dispatcher_.apply(*listed);
  } else if (*placed) {
    dispatcher_.reload();  // it looks for modules again
  }
  return result;
}

ProcessResult SpeechDispatcherToolRunner::switchDefault(ProcessResult result,
                                                        const std::string& voiceName) {
  const std::vector<SpeechVoice> voices = speechSystem_.speechVoices();
  const std::vector<ModuleVoice> ours = moduleVoices(voices, module_.voiceIdentifierPrefix);
  // Compares the full display name, note in parentheses included. A voice without a type is passed
  // over, so choosing it restores the earlier default.
  const auto chosen = std::find_if(ours.begin(), ours.end(), [&](const ModuleVoice& v) {
    return v.voice->name == voiceName && v.type;
  });
  const auto changed = chosen != ours.end()
                           ? dispatcher_.setDefault(module_.name, base::ascii_upper(*chosen->type))
                           : dispatcher_.restoreDefault();
  if (!changed.ok()) return failed(std::move(result), "changing the default voice", changed.error());
  dispatcher_.apply(*changed);
  return result;
}

std::string SpeechDispatcherToolRunner::listing() {
  std::string text = "speech-dispatcher module " + module_.name + ": " +
                     (dispatcher_.paths().moduleFolder() / ("sd_" + module_.name)).string() +
                     " -> " + module_.program.string();
  if (!dispatcher_.runningServer()) return text + "\nspeech-dispatcher: no server running";
  const auto names = dispatcher_.listVoices(module_.name);
  if (!names) return text + "\nspeech-dispatcher: the server does not answer";
  std::string joined;
  for (const std::string& n : *names) joined += (joined.empty() ? "" : ", ") + n;
  return text + "\nspeech-dispatcher voices for " + module_.name + ": " + joined;
}

std::vector<SpeechVoice> SpeechDispatcherSpeechSystem::offered() {
  std::vector<SpeechVoice> voices = standIn_.speechVoices();
  const std::optional<std::vector<std::string>> listed = dispatcher_.listVoices(module_.name);
  if (!listed) return voices;
  // The server knows the shortened names, so "Tovin (Neural)" stays when it lists "Tovin". An
  // empty list drops every extension voice, while no answer drops none.
  const std::set<std::string> names(listed->begin(), listed->end());
  std::erase_if(voices, [&](const SpeechVoice& v) {
    return v.identifier.starts_with(module_.voiceIdentifierPrefix) && !names.contains(sd::voiceName(v.name));
  });
  return voices;
}

std::vector<SpeechVoice> SpeechDispatcherSpeechSystem::speechVoices() { return offered(); }

std::optional<std::vector<std::string>> SpeechDispatcherSpeechSystem::legacyVoiceIdentifiers() {
  std::optional<std::vector<std::string>> ids = standIn_.legacyVoiceIdentifiers();
  if (!ids) return ids;
  std::set<std::string> kept;
  for (const SpeechVoice& v : offered()) kept.insert(v.identifier);
  std::erase_if(*ids, [&](const std::string& id) {
    return id.starts_with(module_.voiceIdentifierPrefix) && !kept.contains(id);
  });
  return ids;
}

std::optional<std::string> SpeechDispatcherSpeechSystem::legacyDefaultVoice() {
  const std::optional<SpeechDispatcherDefault> configured = dispatcher_.configuredDefault();
  const std::optional<std::string> standIn = standIn_.legacyDefaultVoice();
  if (!configured) return standIn;
  if (configured->module == module_.name) {
    const std::string type = base::ascii_lower(configured->voiceType.value_or("male1"));
    const std::vector<SpeechVoice> voices = standIn_.speechVoices();
    for (const ModuleVoice& v : moduleVoices(voices, module_.voiceIdentifierPrefix)) {
      if (v.type == type) return v.voice->identifier;
    }
  }
  // Also reached when the module is the default but no voice has the configured type.
  if (standIn && standIn->starts_with(module_.voiceIdentifierPrefix)) {
    return StandInSpeechSystem::systemVoice().identifier;
  }
  return standIn;
}

}  // namespace platform
