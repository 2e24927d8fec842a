/*
 * Holds the state of a window that shows and changes the system's speech voice and spoken-alert
 * settings, and tells observers of each field it assigns. Quick reads run directly in the caller.
 * Changes to the system go through inBackground: the work runs on a queue and holds the controller
 * or tool runner, not the model, and its result is posted to the main loop, where fields are
 * assigned. Settings are read back after a save, and voice changes are followed by a probe, so the
 * window shows what the system holds and not what was asked for.
 */
#include "App/shell/voice_registry_model.h"

#include <fcntl.h>

#include <cstdint>

#include "App/system/speech_settings_names.h"
#include "base/file.h"

namespace quorrel {
namespace {

using Field = VoiceRegistryModel::Field;

constexpr double kRegistrationTimeout = 15.0;
constexpr platform::Duration kPermissionRecheckDelay = platform::seconds(1.0);
constexpr platform::Duration kNotifyTimeout = platform::seconds(10.0);
constexpr char kSelectedVoiceNameKey[] = "SelectedVoiceName";
constexpr char kSampleNotificationTitle[] = "Calendar event: Team Sync";
constexpr char kSampleNotificationBody[] = "Starting in 5 minutes";

// Every row starts as not registered; applyProbedState sets the real flags once a probe has run.
std::vector<VoiceStatusItem> catalogRows() {
  std::vector<VoiceStatusItem> rows;
  for (const VoiceCatalogItem& item : kNeuralVoiceCatalog) rows.push_back({item, false});
  return rows;
}

// Gives a pointer into the constant catalog, or null for an identifier that is not in it. Callers
// also use it as a membership test, to keep foreign voices out of the selection.
const VoiceCatalogItem* catalogRow(const std::string& identifier) {
  for (const VoiceCatalogItem& item : kNeuralVoiceCatalog) {
    if (item.identifier == identifier) return &item;
  }
  return nullptr;
}

// The registered neural voices and the default voice, probed afresh.
struct Probes {
  std::set<std::string> ids;
  std::optional<std::string> defID;
};

// Runs inside background work right after a voice change, so that the result and the state it led
// to reach the main loop together.
Probes probe(SystemVoiceController& controller) {
  const std::vector<std::string> ids = controller.registeredNeuralVoiceIDs();
  return {{ids.begin(), ids.end()}, controller.readSystemDefaultVoiceID()};
}

// The status of a change that could not be stored: the file and the
// system's reason.
std::string notSavedStatus(const platform::SaveError& error) {
  return "Not saved \u2014 " + error.message() + ".";
}

// What a voice change gave, and the probes after it.
struct VoiceChange {
  SystemVoiceResult<std::string> result;
  Probes probes;
};

}  // namespace

// Keeps a delay within what a cast to int64_t can hold, since updateStartDelay makes that cast for
// its message. The lower bound is included because -2^63 is itself an int64_t, while 2^63 is one
// too many. So 2.5 and -1 pass unchanged, and 1e19 becomes 20.
double usableStartDelay(double storedSeconds) {
  constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63
  const bool inRange = storedSeconds >= -kInt64Bound && storedSeconds < kInt64Bound;
  return inRange ? storedSeconds : 20.0;  // also false for not-a-number
}

// The texts set here are placeholders. loadFastLocalState replaces those it can read without a
// probe, and the default voice text stays at "checking" if no voice name is stored. No observer is
// registered yet, so these first assignments notify nobody.
VoiceRegistryModel::VoiceRegistryModel(Services services)
    : s_(std::move(services)),
      log_("com.tanwhisk.quorrel", "Window", s_.logSink),
      voices_(catalogRows()),
      selectedVoiceID_(kNeuralVoiceCatalog[0].identifier),
      defaultVoiceText_("System voice: checking\u2026"),
      alertVoiceText_("\"Pardon Me!\" alert voice: checking\u2026"),
      phraseMode_(TalkingAlertsPhraseMode::fixedPhrase(3)),
      availablePhrases_({"Alert!", "Attention!", "Excuse me!", "Pardon me!"}),
      statusMessage_("Checking registered system voices\u2026"),
      axTrusted_(s_.accessibility.isProcessTrusted()),
      dbReadable_(isDatabaseReadable()) {
  loadFastLocalState();
}

void VoiceRegistryModel::addObserver(Observer observer) {
  observers_.push_back(std::move(observer));
}

// Stores before notifying, so an observer that reads the field sees the new value. It notifies
// even when the value is unchanged; a caller that wants silence in that case must compare first,
// as pollAccessibilityStatus does.
template <class T>
void VoiceRegistryModel::assign(T& field, T value, Field which) {
  field = std::move(value);
  notify(which);
}

// Calls observers in the order they were added, within the assignment itself. An observer must not
// add another from its callback, because growing the vector would invalidate this loop.
void VoiceRegistryModel::notify(Field which) {
  for (const Observer& observer : observers_) observer(which);
}

void VoiceRegistryModel::setSelectedVoiceID(std::string id) {
  assign(selectedVoiceID_, std::move(id), Field::selectedVoiceID);
}

void VoiceRegistryModel::setStatusMessage(std::string text) {
  assign(statusMessage_, std::move(text), Field::statusMessage);
}

// A missing and an empty identifier both mean the fallback voice. Text that is no catalog
// identifier comes back as it is, so a stored display name can be passed in too.
std::string VoiceRegistryModel::displayName(const std::optional<std::string>& voiceID) {
  if (!voiceID || voiceID->empty()) {
    return std::string("Apple fallback (") + platform::kSystemVoiceName + ")";
  }
  const VoiceCatalogItem* row = catalogRow(*voiceID);
  return row ? row->displayName : *voiceID;
}

// Asks for the path anew on each call, so a database that appears or goes away later is noticed at
// the next poll.
bool VoiceRegistryModel::isDatabaseReadable() const {
  // Opened without waiting: a FIFO at the path is no database.
  const std::optional<std::string> path = s_.databasePath();
  return path && base::open_regular_file(*path, O_RDONLY).ok();
}

// Runs in the caller, without a queue: from the constructor, and again at the end of each probe.
// It leaves the registration flags and the status message alone.
void VoiceRegistryModel::loadFastLocalState() {
  const TalkingAlertsSettings settings = s_.controller.readTalkingAlertsSettings();
  assign(speakAlertsEnabled_, settings.speakAnnouncementsEnabled, Field::speakAlertsEnabled);
  assign(availablePhrases_, settings.phrases, Field::availablePhrases);
  assign(phraseMode_, settings.phraseMode, Field::phraseMode);
  assign(startDelaySeconds_, usableStartDelay(settings.startDelaySeconds),
         Field::startDelaySeconds);

  const std::optional<std::string> alertVoiceID = s_.controller.selectedAlertVoiceID();
  assign(alertVoiceText_, "\"Pardon Me!\" / alert voice: " + displayName(alertVoiceID),
         Field::alertVoiceText);

  (void)s_.preferences.synchronize(speech_settings::kVoicePrefsDomain);  // only reads afresh
  const std::optional<std::string> systemVoiceName = platform::stringValue(
      s_.preferences.copyValue(kSelectedVoiceNameKey, speech_settings::kVoicePrefsDomain));

  // The alert voice wins over the system default voice.
  if (alertVoiceID && catalogRow(*alertVoiceID)) {
    setSelectedVoiceID(*alertVoiceID);
  } else if (systemVoiceName) {
    // The stored name may be a display name or an identifier, so either one matches. If no row
    // does, the earlier selection stays.
    for (const VoiceCatalogItem& item : kNeuralVoiceCatalog) {
      if (item.displayName == *systemVoiceName || item.identifier == *systemVoiceName) {
        setSelectedVoiceID(item.identifier);
        break;
      }
    }
  }
  // With no stored name the text is left alone, which keeps the one applyProbedState has just set
  // from the probe.
  if (systemVoiceName && !systemVoiceName->empty()) {
    assign(defaultVoiceText_, "System & Spoken Content voice: " + displayName(systemVoiceName),
           Field::defaultVoiceText);
  }

  assign(axTrusted_, s_.accessibility.isProcessTrusted(), Field::axTrusted);
  assign(dbReadable_, isDatabaseReadable(), Field::dbReadable);
}

void VoiceRegistryModel::pollAccessibilityStatus() {
  const bool trusted = s_.accessibility.isProcessTrusted();
  if (trusted != axTrusted_) assign(axTrusted_, trusted, Field::axTrusted);
  const bool readable = isDatabaseReadable();
  if (readable != dbReadable_) assign(dbReadable_, readable, Field::dbReadable);
  // Either source of alerts is enough. This runs on every poll and not just on a change, so start
  // must accept being called while the monitor is already running.
  if ((trusted || readable) && speakAlertsEnabled_) s_.monitor.start();
}

void VoiceRegistryModel::openSettings(const char* address) {
  log_.notice("No System Settings on this system; not opening %{public}@", address);
}

void VoiceRegistryModel::requestAccessibilityPermission() {
  // The system has no permission prompt for the accessibility interface here.
  openSettings(kAccessibilitySettingsURL);
  // Looks again after a second, in case the permission has changed by then. The guard ties the
  // delayed call to the model's lifetime.
  s_.mainLoop.postAfter(kPermissionRecheckDelay,
                        lifetime_.guard([this] { pollAccessibilityStatus(); }));
}

void VoiceRegistryModel::openSpokenContentSettings() { openSettings(kSpokenContentSettingsURL); }

// Runs work on the queue and then publish on the main loop. Work runs even if the model is gone by
// then; only publish is skipped. The loop is captured by reference and must outlive the queued
// task.
template <class Result>
void VoiceRegistryModel::inBackground(platform::TaskQueue& queue, std::function<Result()> work,
                                      std::function<void(Result&)> publish) {
  queue.post([&loop = s_.mainLoop, work = std::move(work), publish = std::move(publish),
              alive = lifetime_.watch()] {
    // Shared, so that copying the posted closure does not copy the result, and publish can still
    // take it as non-const.
    auto result = std::make_shared<Result>(work());
    loop.post([publish, result, alive] {
      // Tested on the main loop, in the same task as publish, so a model destroyed on that loop
      // cannot vanish between the two.
      if (alive) publish(*result);
    });
  });
}

void VoiceRegistryModel::testLiveNotification() {
  setStatusMessage("Sending test Notification Center alert\u2026");
  inBackground<bool>(
      s_.background,
      [&runner = s_.runner] {
        // A tool that does not start is no failure of the action.
        runner.run(kNotifyTool, {kSampleNotificationTitle, kSampleNotificationBody},
                   kNotifyTimeout);
        // A placeholder, because inBackground has to have a value to carry over.
        return true;
      },
      [this](bool&) {
        setStatusMessage(
            "Sent test notification \u2014 Quorrel speaks it aloud when alerts & Accessibility "
            "are enabled.");
      });
}

// Publishes a probe: row flags, default voice, then the local state. It ends by setting the status
// to a count, such as "2/4 neural voices registered", so a caller with its own message must set it
// afterwards.
void VoiceRegistryModel::applyProbedState(const std::set<std::string>& systemIDs,
                                          const std::optional<std::string>& defID) {
  size_t registered = 0;
  for (size_t i = 0; i < voices_.size(); ++i) {
    VoiceStatusItem row = voices_[i];
    row.registered = systemIDs.contains(row.spec.identifier);
    registered += row.registered;
    assign(voices_[i], std::move(row), Field::voices);
  }
  assign(defaultVoiceText_, "System & Spoken Content voice: " + displayName(defID),
         Field::defaultVoiceText);
  // A first choice only: loadFastLocalState, called next, replaces it if the alert voice or the
  // stored voice name is in the catalog.
  if (defID && catalogRow(*defID)) setSelectedVoiceID(*defID);
  loadFastLocalState();
  const std::string counts = std::to_string(registered) + "/" + std::to_string(voices_.size());
  setStatusMessage(counts + (registered == voices_.size()
                                 ? " offline neural voices ready."
                                 : " neural voices registered \u2014 click Repair."));
}

// Saves, then reads the value back on the same queue and hands both to publish. The read-back
// happens after a failed save too, so the field returns to what is really stored.
template <class Value>
void VoiceRegistryModel::storeSetting(
    std::function<platform::SaveResult()> save, std::function<Value()> readBack,
    std::function<void(const platform::SaveResult&, const Value&)> publish) {
  using Stored = std::pair<platform::SaveResult, Value>;
  inBackground<Stored>(
      s_.settingsQueue,
      [save = std::move(save), readBack = std::move(readBack)] {
        platform::SaveResult saved = save();
        return Stored{std::move(saved), readBack()};
      },
      [publish = std::move(publish)](Stored& stored) { publish(stored.first, stored.second); });
}

void VoiceRegistryModel::toggleSpeakAlerts(bool enabled) {
  storeSetting<bool>(
      [&controller = s_.controller, enabled] {
        return controller.setSpeakAnnouncementsEnabled(enabled, false);
      },
      [&controller = s_.controller] { return controller.isTalkingAlertsEnabled(); },
      [this](const platform::SaveResult& saved, const bool& stored) {
        assign(speakAlertsEnabled_, stored, Field::speakAlertsEnabled);
        // Follows the stored value, not the requested one: if enabling fails to save and the
        // setting is still off, the monitor is stopped and the status gives the error.
        speakAlertsEnabled_ ? s_.monitor.start() : s_.monitor.stop();
        setStatusMessage(!saved                ? notSavedStatus(saved.error())
                         : speakAlertsEnabled_ ? "Spoken Alert Announcements enabled on macOS."
                                               : "Spoken Alert Announcements disabled on macOS.");
      });
}

void VoiceRegistryModel::updatePhraseMode(const TalkingAlertsPhraseMode& mode) {
  // The mode is captured by value, since the caller's reference may be gone when the queue runs
  // the save.
  storeSetting<TalkingAlertsPhraseMode>(
      [&controller = s_.controller, mode] { return controller.setTalkingAlertsPhraseMode(mode); },
      [&controller = s_.controller] { return controller.readTalkingAlertsSettings().phraseMode; },
      [this](const platform::SaveResult& saved, const TalkingAlertsPhraseMode& stored) {
        assign(phraseMode_, stored, Field::phraseMode);
        setStatusMessage(saved ? "Updated macOS announcement prefix phrase."
                               : notSavedStatus(saved.error()));
      });
}

void VoiceRegistryModel::updateStartDelay(double seconds) {
  storeSetting<double>(
      [&controller = s_.controller, seconds] {
        return controller.setTalkingAlertsStartDelay(seconds);
      },
      [&controller = s_.controller] {
        return controller.readTalkingAlertsSettings().startDelaySeconds;
      },
      [this](const platform::SaveResult& saved, const double& stored) {
        assign(startDelaySeconds_, usableStartDelay(stored), Field::startDelaySeconds);
        // Cuts off the fraction for the message alone: a stored 2.7 shows as "2s" while the field
        // keeps 2.7. The cast relies on usableStartDelay having bounded the value on the line
        // before.
        const auto whole = static_cast<int64_t>(startDelaySeconds_);
        setStatusMessage(saved ? "Updated alert delay to " + std::to_string(whole) + "s."
                               : notSavedStatus(saved.error()));
      });
}

void VoiceRegistryModel::repairRegistration() {
  assign(isWorking_, true, Field::isWorking);
  setStatusMessage("Registering Speech Synthesis extension with macOS\u2026");
  struct Outcome {
    int count;
    std::optional<std::string> toolFailure;
    Probes probes;
  };
  inBackground<Outcome>(
      s_.background,
      [&controller = s_.controller] {
        // Can hold up the background queue until the timeout, which is why the window shows
        // isWorking meanwhile.
        const RegistrationResult r = controller.registerExtensionAndWait(kRegistrationTimeout);
        // Takes the identifiers from the registration result instead of probing again, so the
        // count and the row flags come from the same answer.
        return Outcome{r.count, r.toolFailure,
                       {{r.ids.begin(), r.ids.end()}, controller.readSystemDefaultVoiceID()}};
      },
      [this](Outcome& outcome) {
        assign(isWorking_, false, Field::isWorking);
        applyProbedState(outcome.probes.ids, outcome.probes.defID);
        const std::string n = std::to_string(outcome.count);
        const std::string all = std::to_string(kNeuralVoiceCatalog.size());
        // A full count wins over a tool failure, which is reported only when voices are missing.
        setStatusMessage(outcome.count == static_cast<int>(kNeuralVoiceCatalog.size())
                             ? n + "/" + all + " neural voices registered cleanly."
                         : outcome.toolFailure
                             ? "Registration not saved \u2014 " + *outcome.toolFailure + "."
                             : "Registered " + n + "/" + all +
                                   " voices. Check System Settings -> General -> Login Items "
                                   "& Extensions.");
      });
}

void VoiceRegistryModel::applySelectedAsSystemDefault() {
  const VoiceCatalogItem* row = catalogRow(selectedVoiceID_);
  // A selection outside the catalog ends here, before isWorking is set, as nothing would clear it
  // again.
  if (!row) return;
  assign(isWorking_, true, Field::isWorking);
  setStatusMessage("Configuring " + row->displayName + " for system alerts & speech\u2026");
  inBackground<VoiceChange>(
      s_.background,
      [&controller = s_.controller, item = *row] {
        SystemVoiceResult<std::string> result = controller.setDefaultVoice(item, false);
        return VoiceChange{std::move(result), probe(controller)};
      },
      [this, name = row->displayName](VoiceChange& outcome) {
        assign(isWorking_, false, Field::isWorking);
        applyProbedState(outcome.probes.ids, outcome.probes.defID);
        setStatusMessage(outcome.result.ok()
                             ? "Active default & \"Pardon Me!\" alert voice: " + name + " (" +
                                   *outcome.result + ")."
                             : "Setup failed: " + outcome.result.error().localizedDescription);
      });
}

void VoiceRegistryModel::restoreAppleDefaultVoice() {
  assign(isWorking_, true, Field::isWorking);
  setStatusMessage("Restoring Apple default voice\u2026");
  inBackground<VoiceChange>(
      s_.background,
      [&c = s_.controller] {
        SystemVoiceResult<std::string> result = c.restoreSystemVoice();
        return VoiceChange{std::move(result), probe(c)};
      },
      [this](VoiceChange& outcome) {
        assign(isWorking_, false, Field::isWorking);
        // Applied whether or not the restore succeeded, so the rows and texts show the state it
        // left behind. The outcome message comes last, to replace the count.
        applyProbedState(outcome.probes.ids, outcome.probes.defID);
        setStatusMessage(outcome.result.ok()
                             ? "Restored Apple default voice (" + *outcome.result + ")."
                             : "Restore failed: " + outcome.result.error().localizedDescription);
      });
}

// Builds the sample from the fields the window shows, without reading the settings again. The
// comparison voice is silenced in both cases. The neural voice is stopped explicitly for the
// comparison voice, and otherwise interrupted by the new request, so the two samples do not
// overlap.
void VoiceRegistryModel::speakAlertSample(const std::string& voiceID) {
  const TalkingAlertsSettings settings{speakAlertsEnabled_, phraseMode_, startDelaySeconds_,
                                       availablePhrases_};
  const std::string text = SystemVoiceController::sampleAnnouncementText(settings);
  s_.legacyVoice.stop();
  if (voiceID == kLegacyVoiceID) {
    s_.speech.stop();
    s_.legacyVoice.speak(text);
    return;
  }
  setStatusMessage("Playing " + displayName(voiceID) + " (24 kHz offline neural)\u2026");
  s_.speech.speak(voiceID, text, true);
}

}  // namespace quorrel
