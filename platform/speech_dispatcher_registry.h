// The stand-in speech system carried over to the user's speech-dispatcher,
// the real counterpart of the system loading the speech extension for every
// program: the extension's voices reach speech-dispatcher through an output
// module, a program of the install prefix.
//
// SpeechDispatcherToolRunner adds to what the system tools do on the
// stand-in (speech_system_tools.h):
//   pluginkit -a FOLDER                 places the module where the user's
//                                       server finds it (and an AddModule
//                                       line where the configuration needs
//                                       one), and has a running server look
//                                       again;
//   killall -9 AudioComponentRegistrar  has a running server look again;
//   defaults write com.apple.speech.voice.prefs SelectedVoiceName -string NAME
//                                       makes the module and the voice NAME
//                                       the user's default when NAME is one
//                                       of the extension's voices, else
//                                       takes that back; a running server
//                                       reads the change (or, when the
//                                       user's file was made or removed, is
//                                       ended, and the next one reads it);
//   pluginkit -m -v -p PROTOCOL         also lists the module and what the
//                                       running server offers of it.
// When the speech-dispatcher side fails, the tool's status is 1 and its
// output ends with the reason: "speech-dispatcher: REASON", or, for a file
// that cannot be read, "could not read PATH: REASON" as the stand-in says it.
//
// SpeechDispatcherSpeechSystem answers the speech system's questions from
// a running server where one answers (the voices it lists for the module)
// and from the configuration it reads (the default voice), else from the
// stand-in.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/process_runner.h"
#include "platform/speech_dispatcher.h"
#include "platform/speech_system.h"

namespace platform {

// The output module that serves the extension's voices.
struct SpeechDispatcherModule {
  std::string name;                // the server's name for it: "quorrel"
  std::filesystem::path program;   // the module program ("sd_" + name) in the install prefix
  std::string voiceIdentifierPrefix;  // the extension's voices: "com.tanwhisk.quorrel.provider."
};

class SpeechDispatcherToolRunner final : public ProcessRunner {
 public:
  // `tools` answers the system tools on the stand-in `speechSystem`, whose
  // voices name the extension's voices.
  SpeechDispatcherToolRunner(ProcessRunner& tools, SpeechSystem& speechSystem,
                             SpeechDispatcher& dispatcher, SpeechDispatcherModule module, Logger log)
      : tools_(tools), speechSystem_(speechSystem), dispatcher_(dispatcher),
        module_(std::move(module)), log_(std::move(log)) {}

  ProcessResult run(const std::string& path, const std::vector<std::string>& args,
                    Duration timeout) override;

 private:
  // Reports a failure of the speech-dispatcher side on top of `result`.
  ProcessResult failed(ProcessResult result, const std::string& what, const std::string& reason);
  ProcessResult registerModule(ProcessResult result);
  ProcessResult switchDefault(ProcessResult result, const std::string& voiceName);
  std::string listing();

  ProcessRunner& tools_;
  SpeechSystem& speechSystem_;
  SpeechDispatcher& dispatcher_;
  SpeechDispatcherModule module_;
  Logger log_;
};

class SpeechDispatcherSpeechSystem final : public SpeechSystem {
 public:
  SpeechDispatcherSpeechSystem(SpeechSystem& standIn, SpeechDispatcher& dispatcher,
                               SpeechDispatcherModule module)
      : standIn_(standIn), dispatcher_(dispatcher), module_(std::move(module)) {}

  // The stand-in's voices, those of the extension only as far as a running
  // server lists them for the module (all of them when none answers).
  std::vector<SpeechVoice> speechVoices() override;
  std::optional<std::vector<std::string>> legacyVoiceIdentifiers() override;
  // With a configuration whose default module is the module, the voice of
  // its default voice type (male1 when it sets none); with another, the
  // stand-in's default unless that is one of the extension's voices (then
  // the system's own voice); with none, the stand-in's.
  std::optional<std::string> legacyDefaultVoice() override;
  void updateSpeechVoices() override { standIn_.updateSpeechVoices(); }
  SaveResult readRegistry() override { return standIn_.readRegistry(); }

 private:
  // The stand-in's voices less the extension's voices a running server does
  // not list for the module.
  std::vector<SpeechVoice> offered();

  SpeechSystem& standIn_;
  SpeechDispatcher& dispatcher_;
  SpeechDispatcherModule module_;
};

}  // namespace platform
