// The whole content of the main window: a header, a card with the spoken-
// alert controls and the status lines, the six neural voices with a Play
// button each, a bar of actions and a footer. It only presents its
// VoiceRegistryModel and calls its operations; each time it is shown it
// checks the extension's registration and starts the alerts monitor when
// spoken alerts are on, and while it exists a 1.5 s timer keeps the
// accessibility state current.
#pragma once

#include <QTimer>
#include <QWidget>
#include <vector>

#include "App/shell/content_view_logic.h"
#include "App/shell/voice_registry_model.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace quorrel {

class ContentView final : public QWidget {
 public:
  // Makes the view's model on `services`.
  explicit ContentView(VoiceRegistryModel::Services services, QWidget* parent = nullptr);

  VoiceRegistryModel& model() { return model_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* headerSection();
  QWidget* alertControlsCard();
  QWidget* voicesListSection();
  QWidget* actionBar();
  QWidget* footerBar();
  QPushButton* actionButton(const QString& text, std::function<void()> action);

  // Shows the model's new value of `field`.
  void refresh(VoiceRegistryModel::Field field);
  void refreshVoices();
  void refreshSelection();
  void refreshPhrases();
  void refreshPhraseMode();
  void refreshDelay();
  void refreshMonitorIndicator();

  SystemVoiceController& controller_;
  AlertsMonitorSwitch monitor_;
  LegacyVoice& legacyVoice_;
  VoiceRegistryModel model_;
  std::vector<PhrasePickerEntry> phraseEntries_;
  QTimer axPollTimer_;

  QProgressBar* progress_ = nullptr;
  QCheckBox* speakAlertsToggle_ = nullptr;
  QComboBox* phrasePicker_ = nullptr;
  QComboBox* delayPicker_ = nullptr;
  QLabel* statusLine_ = nullptr;
  QLabel* defaultVoiceLine_ = nullptr;
  QLabel* alertVoiceLine_ = nullptr;
  QWidget* monitorBadge_ = nullptr;
  QFrame* permissionWarning_ = nullptr;
  QListWidget* voiceList_ = nullptr;
  std::vector<QLabel*> voiceIcons_;
  std::vector<QPushButton*> actionButtons_;
};

}  // namespace quorrel
