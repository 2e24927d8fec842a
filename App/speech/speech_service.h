// The application's speech service as its callers see it: the alerts
// monitor, the window's view model and the application delegate.
#pragma once

#include <optional>
#include <string>

namespace quorrel {

class SpeechService {
 public:
  virtual ~SpeechService() = default;

  // Loads the engine in the background; returns at once.
  virtual void prewarmAsync() = 0;
  // Speaks `text` (plain or SSML) with `voiceID` (a voice key, identifier or
  // display name); returns at once. An interrupting request stops what is
  // playing and supersedes earlier interrupting requests; a non-interrupting
  // one plays after what is queued.
  virtual void speak(const std::string& voiceID, const std::string& text, bool interrupt) = 0;
  // Stops playback and drops pending interrupting requests.
  virtual void stop() = 0;
  // The model directory, or nothing when the model is missing.
  virtual std::optional<std::string> modelDirectoryPath() = 0;
};

}  // namespace quorrel
