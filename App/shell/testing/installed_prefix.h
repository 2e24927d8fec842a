// An install prefix for tests, laid out as installed in a temporary folder:
// copies of the built plug-in and the stand-in speech-synthesis library,
// optionally a copy of the program (which finds its prefix from its own
// file) and a link to a model directory; and a speech service on the model
// of such a prefix.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "App/speech/direct_neural_speaker.h"
#include "platform/paths.h"
#include "platform/queues.h"
#include "platform/testing/temp_dir.h"
#include "speech/core/engine_api.h"

namespace quorrel::testing {

// What goes into the prefix besides the plug-in.
struct PrefixContents {
  bool program = false;
  std::optional<std::filesystem::path> model;
};

class InstalledPrefix {
 public:
  explicit InstalledPrefix(const PrefixContents& contents = {}) {
    namespace fs = std::filesystem;
    fs::create_directories(pluginFolder() / "Resources");
    fs::copy_file(QUORREL_PROVIDER_PLUGIN, pluginFolder() / "QuorrelSpeechProvider.so");
    fs::create_directories(path() / "lib/quorrel/speech-system");
    fs::copy_file(QUORREL_SPEECH_SYNTHESIS_LIBRARY,
                  path() / "lib/quorrel/speech-system/SpeechSynthesis.so");
    if (contents.program) {
      fs::create_directories(program().parent_path());
      fs::copy_file(QUORREL_EXECUTABLE, program());
    }
    if (contents.model) {
      fs::create_directory_symlink(*contents.model, pluginFolder() / "Resources/kelvane-31m-en");
    }
  }

  std::filesystem::path path() const { return root_.path() / "prefix"; }
  std::filesystem::path program() const { return path() / "bin/Quorrel"; }
  std::filesystem::path pluginFolder() const {
    return path() / "lib/quorrel/QuorrelSpeechProvider";
  }
  // A folder of the test's own beside the prefix.
  std::filesystem::path scratch() const { return root_.path(); }
  // A user whose folders are below scratch().
  platform::UserDirs userDirs() const {
    return {scratch() / "home", scratch() / "cache", scratch() / "config", scratch() / "data"};
  }

 private:
  platform::testing::TempDir root_;
};

// A speech service on the engine and model of `prefix`, playing into
// outputs of `audio`, without a disk cache. Like the application's, it
// lives as long as the process: an engine, once loaded, is never released.
inline DirectNeuralSpeaker& speakerForTheProcess(const std::filesystem::path& prefix,
                                                 platform::AudioOutputFactory audio,
                                                 std::shared_ptr<platform::LogSink> log) {
  struct Kept {
    platform::SerialQueue synth{"test.synth"};
    platform::SerialQueue playback{"test.playback"};
    std::shared_ptr<DirectNeuralSpeaker> speaker;
  };
  static auto* const kept = new std::vector<std::unique_ptr<Kept>>;
  Kept& made = *kept->emplace_back(std::make_unique<Kept>());
  made.speaker = DirectNeuralSpeaker::create({
      made.synth,
      made.playback,
      platform::backgroundQueue(),
      platform::systemClock(),
      std::move(audio),
      kelvaneEngineApi(),
      prefix,
      std::nullopt,
      std::move(log),
  });
  return *made.speaker;
}

}  // namespace quorrel::testing
