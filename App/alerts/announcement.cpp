// Silencing the system's own spoken alerts, and the monitor's announcement.
#include <algorithm>
#include <cmath>
#include <random>

#include "App/alerts/alert_text.h"
#include "App/alerts/spoken_alerts_monitor.h"
#include "base/strings.h"
#include "speech/bundle/voices.h"
#include "speech/text/text_units.h"

namespace quorrel {
namespace {

constexpr const char* kStopAllSynthesisNotification =
    "com.apple.speech.StopAllSynthesisNotification";
constexpr const char* kFallbackPhrase = "Pardon me!";
constexpr double kRepeatWindowSeconds = 8.0;

// `part` must not be empty, as back() needs a character; speakAnnouncement passes only parts that
// nonBlank kept. Only the last byte is compared, so a part ending in the single ellipsis character
// still gets a full stop.
bool endsSentence(const std::string& part) {
  const char last = part.back();
  return last == '.' || last == '!' || last == '?';
}

// The start delay clamped to 0.15 .. 0.5 s; a delay that is not a number
// counts as the longest.
double dialogDelaySeconds(double startDelaySeconds) {
  // Tested first because comparisons with NaN are false, so max and min below would hand it
  // through. Infinities need no such care: they land on 0.5 or 0.15.
  if (std::isnan(startDelaySeconds)) return 0.5;
  return std::min(std::max(startDelaySeconds, 0.15), 0.5);
}

}  // namespace

const std::optional<CancelTalkingAlertForPIDFn>& SpokenAlertsMonitor::cancelForPIDFn() {
  mainThread_.check();
  if (!cancelForPIDResolved_) {
    // Set apart from the result and before the lookup, so a lookup that finds nothing is
    // remembered too and is not made again.
    cancelForPIDResolved_ = true;
    if (services_.resolveCancelForPID) cancelForPID_ = services_.resolveCancelForPID();
  }
  return cancelForPID_;
}

void SpokenAlertsMonitor::silenceSystemTalkingAlerts(const std::vector<int32_t>& extraPIDs) {
  mainThread_.check();
  // A set, so a process that several of the sources below name is cancelled once per round.
  std::set<int32_t> pids;
  for (int32_t pid : extraPIDs) {
    if (pid > 0) pids.insert(pid);
  }
  for (const platform::RunningApplication& app :
       services_.workspace.runningApplications(kNotificationCenterBundleID)) {
    pids.insert(app.processIdentifier);
  }
  if (std::optional<platform::RunningApplication> front =
          services_.workspace.frontmostApplication()) {
    // When this application is itself in front, it is not added as the frontmost one.
    if (front->bundleIdentifier != services_.workspace.mainBundleIdentifier())
      pids.insert(front->processIdentifier);
  }
  for (int32_t pid : elevatedAlertCandidatePIDs()) pids.insert(pid);
  // Without the cancel function only the notification below goes out.
  if (const std::optional<CancelTalkingAlertForPIDFn>& cancel = cancelForPIDFn()) {
    for (int32_t pid : pids) {
      (*cancel)(pid, 0);
      (*cancel)(pid, 1);
    }
  }
  services_.notifier.postDistributed(kStopAllSynthesisNotification);
}

void SpokenAlertsMonitor::scheduleFollowupSilencing(const std::vector<int32_t>& pids,
                                                    bool includeOneSecond) {
  mainThread_.check();
  std::vector<double> delays{0.15, 0.4};
  if (includeOneSecond) delays.push_back(1.0);
  for (double delay : delays) {
    // `pids` is copied because the caller's vector may be gone by then. The guard drops the call
    // once the monitor is destroyed; stop() does not cancel it. The delays all count from now, and
    // each round looks up the running and frontmost applications afresh.
    services_.mainLoop.postAfter(platform::seconds(delay), lifetime_.guard([this, pids] {
      silenceSystemTalkingAlerts(pids);
    }));
  }
}

void SpokenAlertsMonitor::speakAnnouncement(const std::optional<std::string>& appName,
                                            const std::vector<std::string>& textParts,
                                            bool isModalDialog) {
  mainThread_.check();
  std::vector<std::string> parts;
  for (const std::string& part : textParts) {
    // Cut before it is repaired and trimmed, so a huge part costs no more than its first
    // kMaxPartCharacters.
    if (std::optional<std::string> kept =
            alert_text::nonBlank(alert_text::leading(part, alert_text::kMaxPartCharacters)))
      parts.push_back(std::move(*kept));
  }
  if (parts.empty()) return;

  // The key covers the parts alone, without prefix or added full stops, so the same body from
  // another application or under the next phrase is still a repeat.
  const std::string key = alert_text::repeatKey(base::joined(parts, " "));
  const platform::MonoTime now = services_.clock.now();
  // Also keeps the map small: it holds only bodies from the last 8 s. A body spoken at 0 s is a
  // repeat at 7.99 s and is spoken again from 8 s on.
  std::erase_if(recentSpokenBodies_, [&](const auto& entry) {
    return now - entry.second >= platform::seconds(kRepeatWindowSeconds);
  });
  // Leaves the stored time alone, so repeats do not lengthen the window. It also comes before the
  // prefix is chosen, so a repeat uses up no phrase of the cycle.
  if (recentSpokenBodies_.contains(key)) return;
  // Stored before anything below can run the main loop, so that a nested
  // detection of the same body counts as a repeat.
  recentSpokenBodies_[key] = now;

  const TalkingAlertsSettings settings = services_.settings.readTalkingAlertsSettings();
  const std::string prefix = text::valid_trimmed(resolvedPrefix(settings, appName));
  for (std::string& part : parts) {
    if (!endsSentence(part)) part += ".";
  }
  const std::string body = base::joined(parts, " ");
  // However long the alert, the announcement is a bounded text: half a
  // minute of speech at most, and bounded work for the speech service.
  std::string text = alert_text::bounded(prefix.empty() ? body : prefix + " " + body,
                                         alert_text::kMaxAnnouncementCharacters);

  auto speakingStep = [this, text = std::move(text)]() mutable {
    waitingAnnouncements_.push_back(std::move(text));
    speakWaitingAnnouncements();
  };
  if (isModalDialog) {
    services_.mainLoop.postAfter(platform::seconds(dialogDelaySeconds(settings.startDelaySeconds)),
                                 lifetime_.guard(std::move(speakingStep)));
  } else {
    speakingStep();
  }
}

void SpokenAlertsMonitor::speakWaitingAnnouncements() {
  mainThread_.check();
  // Returning here loses nothing: the texts stay queued for a later call or, while the voice is
  // being resolved, for the loop of the outer call.
  if (voicePasses_ > 0 || resolvingVoice_ || waitingAnnouncements_.empty()) return;
  // Announcements made while the main loop runs in here join the waiting
  // ones, and are spoken with this voice.
  resolvingVoice_ = true;
  const std::string voice = resolvedNeuralVoiceID();
  resolvingVoice_ = false;
  while (!waitingAnnouncements_.empty()) {
    // Taken off the queue before the calls below, so a nested call cannot speak the same text
    // again.
    const std::string text = std::move(waitingAnnouncements_.front());
    waitingAnnouncements_.pop_front();
    silenceSystemTalkingAlerts({});
    log_.notice("Speaking alert with voice %{public}@: %{private}@", voice, text);
    // Escaped only now, so the limit on the text's length counts spoken characters and not those
    // of entities such as &amp;.
    services_.speech.speak(voice, alert_text::xmlEscaped(text), false);
  }
}

std::string SpokenAlertsMonitor::resolvedPrefix(const TalkingAlertsSettings& settings,
                                                const std::optional<std::string>& appName) {
  mainThread_.check();
  const std::vector<std::string>& phrases = settings.phrases;
  switch (settings.phraseMode.kind()) {
    case TalkingAlertsPhraseMode::Kind::appName: {
      const std::optional<std::string> name =
          appName ? alert_text::nonBlank(*appName) : std::nullopt;
      return "Alert from " + name.value_or("Mac") + "!";
    }
    case TalkingAlertsPhraseMode::Kind::cycleList: {
      if (phrases.empty()) return kFallbackPhrase;
      // The cursor runs on without bound and the list may change between calls, so the remainder
      // is taken at each use: cursor 5 with 4 phrases gives index 1. The unsigned cast keeps the
      // index from being negative.
      const std::string& phrase =
          phrases[static_cast<uint64_t>(cyclePhraseCursor_) % phrases.size()];
      ++cyclePhraseCursor_;
      return phrase;
    }
    case TalkingAlertsPhraseMode::Kind::randomList: {
      if (phrases.empty()) return kFallbackPhrase;
      std::random_device source;
      // Both bounds are inclusive. The empty list has to be handled before, as size() - 1 would
      // wrap around.
      return phrases[std::uniform_int_distribution<size_t>(0, phrases.size() - 1)(source)];
    }
    case TalkingAlertsPhraseMode::Kind::fixedPhrase: {
      const int64_t index = settings.phraseMode.index();
      // The sign is tested before the cast, which would turn -1 into a huge number.
      if (index < 0 || static_cast<uint64_t>(index) >= phrases.size()) return kFallbackPhrase;
      return phrases[static_cast<size_t>(index)];
    }
  }
  return kFallbackPhrase;
}

std::string SpokenAlertsMonitor::resolvedNeuralVoiceID() {
  mainThread_.check();
  const std::optional<std::string> alertVoice = services_.settings.selectedAlertVoiceID();
  const std::optional<std::string> defaultVoice = services_.settings.readSystemDefaultVoiceID();
  std::string resolved = std::string(kVoiceIdentifierPrefix) + std::string(kDefaultNeuralVoice.key);
  // The order decides: the alert voice wins over the system default, and the built-in voice stays
  // when neither starts with the prefix. The comparison is case-sensitive.
  for (const std::optional<std::string>& voice : {alertVoice, defaultVoice}) {
    if (voice && voice->starts_with(kVoiceIdentifierPrefix)) {
      resolved = *voice;
      break;
    }
  }
  return resolved;
}

// Silences first and speaks last, so the system's speech is stopped even when the body turns out
// blank or a repeat and nothing is announced. For a modal dialog the flag adds the round at 1 s
// and also delays the announcement.
void SpokenAlertsMonitor::announce(const std::vector<int32_t>& pids,
                                   const std::optional<std::string>& appName,
                                   const std::vector<std::string>& textParts, bool isModalDialog) {
  silenceSystemTalkingAlerts(pids);
  scheduleFollowupSilencing(pids, isModalDialog);
  speakAnnouncement(appName, textParts, isModalDialog);
}

}  // namespace quorrel
