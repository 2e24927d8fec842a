// The voice probes (each first in a fresh process of the application, then
// in this one) and the registration of the speech extension.
#include <algorithm>
#include <set>

#include "App/system/speech_settings_names.h"
#include "App/system/system_voice_controller.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "platform/paths.h"
#include "speech/bundle/voices.h"

namespace quorrel {
namespace {

using namespace speech_settings;

// Seconds between the registration tools and the first polling pass; registerExtensionAndWait adds
// them on top of its timeout.
constexpr double kSettleWait = 0.4;
constexpr double kPollWait = 0.25;
// Counted from the end of the settling wait, not from the call of registerExtensionAndWait.
constexpr double kRegistrarRestartAfter = 3.0;

// Takes decoded characters, not bytes: in UTF-8 the byte 0x85 can be the tail of another
// character, and U+2028 and U+2029 are three bytes long.
bool isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The non-empty lines of a probe's output, each trimmed.
std::vector<std::string> outputLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  const auto cut = [&](size_t end) {
    const std::string_view piece = base::unicode::trim(text.substr(start, end - start));
    // Dropping empty pieces lets "\r\n" act as one break, since nothing lies between its two
    // characters.
    if (!piece.empty()) lines.emplace_back(piece);
  };
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    // At least one byte is consumed per step, so the loop ends even where decode returns 0.
    const size_t n = std::max<size_t>(base::utf8::decode(text, i, &c), 1);
    if (isLineBreak(c)) {
      cut(i);
      start = i + n;
    }
    i += n;
  }
  // Text after the last break is a line too; if the output ends in a break, this piece is empty
  // and dropped.
  cut(text.size());
  return lines;
}

}  // namespace

std::optional<std::string> SystemVoiceController::applicationExecutable() const {
  if (!paths_.executable || !platform::isExecutableFile(*paths_.executable)) return std::nullopt;
  return paths_.executable->string();
}

// No value means that no process was started. A probe that ran and failed comes back with its
// status, so callers test for both.
std::optional<platform::ProcessResult> SystemVoiceController::runProbe(
    const std::vector<std::string>& args) {
  const auto executable = applicationExecutable();
  if (!executable) return std::nullopt;
  return runProcess(*executable, args, kProbeTimeout);
}

std::vector<std::string> SystemVoiceController::registeredNeuralVoiceIDs() {
  const auto probe = runProbe({"--probe-av-voices"});
  // Status 0 with no lines is a real answer, "none registered", and does not fall back.
  if (!probe || probe->status != 0) return inProcessRegisteredNeuralVoiceIDs();
  std::vector<std::string> ids = outputLines(probe->output);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> SystemVoiceController::availableNSVoices() {
  const auto probe = runProbe({"--probe-ns-voices"});
  if (!probe || probe->status != 0) return inProcessAvailableNSVoices();
  // Kept in printed order; readinessTest only looks identifiers up in it.
  return outputLines(probe->output);
}

std::optional<std::string> SystemVoiceController::readSystemDefaultVoiceID() {
  const auto probe = runProbe({"--probe-default-voice"});
  // Unlike the two lists, an empty output counts as no answer here, even with status 0.
  if (!probe || probe->status != 0 || probe->output.empty()) {
    return inProcessReadSystemDefaultVoiceID();
  }
  return probe->output;
}

std::vector<std::string> SystemVoiceController::inProcessRegisteredNeuralVoiceIDs() {
  std::vector<std::string> ids;
  for (const platform::SpeechVoice& v : s_.speechSystem.speechVoices()) {
    if (v.identifier.starts_with(kVoiceIdentifierPrefix)) ids.push_back(v.identifier);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> SystemVoiceController::inProcessAvailableNSVoices() {
  // Without the older interface the list is empty, so readinessTest cannot report the voices as
  // visible.
  return s_.speechSystem.legacyVoiceIdentifiers().value_or(std::vector<std::string>{});
}

std::optional<std::string> SystemVoiceController::inProcessReadSystemDefaultVoiceID() {
  (void)s_.preferences.synchronize(kVoicePrefsDomain);  // only reads the domain afresh
  // The speech system's answer wins. The stored name is read only without one, and a stored value
  // that is not a string gives no value.
  if (auto voice = s_.speechSystem.legacyDefaultVoice()) return voice;
  return platform::stringValue(s_.preferences.copyValue("SelectedVoiceName", kVoicePrefsDomain));
}

// Stops at the first error, so the preferences are not synchronized after a failed registry read.
platform::SaveResult SystemVoiceController::inProcessReadSpeechSettings(bool voicePreferences) {
  RETURN_IF_ERROR(s_.speechSystem.readRegistry());
  if (voicePreferences) RETURN_IF_ERROR(s_.preferences.synchronize(kVoicePrefsDomain));
  return {};
}

SystemVoiceController::Readiness SystemVoiceController::readinessTest() {
  Readiness r;
  r.ids = registeredNeuralVoiceIDs();
  const std::vector<std::string> listed = availableNSVoices();
  const std::set<std::string> legacy(listed.begin(), listed.end());
  // The first list is judged by its length, the older one by identifier. Six registered voices
  // with "halvin" missing from the older list are therefore not visible yet.
  r.visible = r.ids.size() >= kNeuralVoiceCatalog.size() &&
              std::all_of(kNeuralVoiceCatalog.begin(), kNeuralVoiceCatalog.end(),
                          [&](const VoiceCatalogItem& item) {
                            return legacy.contains(item.identifier);
                          });
  return r;
}

void SystemVoiceController::runRegistrationTool(const std::string& tool,
                                                const std::vector<std::string>& args,
                                                std::optional<std::string>& failure) {
  const platform::ProcessResult r = runProcess(tool, args, kToolTimeout);
  // Only the first failure is kept, and it does not stop the sequence. A tool that fails silently
  // still sets an empty string, which differs from no value.
  if (r.status != 0 && !failure) failure = r.output;
}

// Returns at once when the voices are already visible; otherwise registers the extension and
// repeats readinessTest until it passes or the time is up.
RegistrationResult SystemVoiceController::registerExtensionAndWait(double timeoutSeconds) {
  std::optional<std::string> toolFailure;
  // Captures toolFailure by reference, so a success still reports a tool that failed on the way to
  // it.
  const auto visibleResult = [&](const Readiness& r) {
    return RegistrationResult{static_cast<int>(r.ids.size()), r.ids, "", toolFailure};
  };
  Readiness test = readinessTest();
  if (test.visible) return visibleResult(test);

  // The order matters: the bundle is registered first, then the extension is added, then it is
  // elected for use, and only then is the speech system told to update.
  runRegistrationTool(kLsregister, {"-f", "-R", "-trusted", paths_.appBundle.string()},
                      toolFailure);
  runRegistrationTool(kPluginkit, {"-a", paths_.extensionBundle.string()}, toolFailure);
  runRegistrationTool(kPluginkit, {"-e", "use", "-i", kExtensionIdentifier}, toolFailure);
  s_.speechSystem.updateSpeechVoices();
  s_.wait.wait(platform::seconds(kSettleWait));

  // The clock starts after the tools and the settling wait. A timeout of 2 s thus means about 2.4
  // s of waiting, plus the time the tools take.
  const platform::MonoTime start = s_.clock.now();
  const platform::MonoTime deadline =
      start + std::chrono::duration_cast<platform::MonoTime::duration>(
                  platform::boundedSeconds(timeoutSeconds));
  bool registrarRestarted = false;
  for (;;) {
    test = readinessTest();
    if (test.visible) return visibleResult(test);
    // One provider voice in the latest pass is enough to hold the restart back. It happens at most
    // once and does not move the deadline.
    if (!registrarRestarted && test.ids.empty() &&
        s_.clock.now() - start >= platform::seconds(kRegistrarRestartAfter)) {
      runRegistrationTool(kKillall, {"-9", "AudioComponentRegistrar"}, toolFailure);
      runRegistrationTool(kKillall, {"axassetsd"}, toolFailure);
      runRegistrationTool(kPluginkit, {"-e", "use", "-i", kExtensionIdentifier}, toolFailure);
      s_.speechSystem.updateSpeechVoices();
      registrarRestarted = true;
    }
    // Tested after the pass, so even a zero timeout gets one pass.
    if (s_.clock.now() >= deadline) break;
    s_.wait.wait(platform::seconds(kPollWait));
  }
  return {static_cast<int>(test.ids.size()), test.ids, collectDiagnostics(paths_.appBundle),
          toolFailure};
}

std::string SystemVoiceController::collectDiagnostics(const std::string& appPath) {
  // The exit statuses are ignored because a refusal is just what the text should show.
  const std::string spctl =
      runProcess(kSpctl, {"-a", "-vvv", "-t", "exec", appPath}, kToolTimeout).output;
  const std::string plugins =
      runProcess(kPluginkit, {"-m", "-v", "-p", "com.apple.AudioUnit"}, kToolTimeout).output;
  std::vector<std::string> matches;
  for (const std::string& id : availableNSVoices()) {
    // A case-sensitive search anywhere in the identifier, wider than the provider prefix:
    // "org.tanwhisk.other" matches, "com.Tanwhisk.no" does not.
    if (id.find("tanwhisk") != std::string::npos) matches.push_back(id);
  }
  return "spctl: " + spctl + "\npluginkit(AudioUnit):\n" + plugins +
         "\nNSSpeechSynthesizer neural matches: " + base::joined(matches, ", ");
}

}  // namespace quorrel
