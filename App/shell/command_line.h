// The application's one-shot command line: probes, a self-test of the
// engine, and settings that scripts (and the application's own probes) run
// before any window exists.
//
//   Quorrel --probe-av-voices            # the registered neural voices, one a line
//   Quorrel --test-direct-speech         # VOICE=... lines; status 0 or 1
//   Quorrel --register-and-quit --set-default tovin --enable-alerts --phrase pardon
//
// Results go to standard output as lines (most of them NAME=value), errors
// to standard error; the status is 0 on success, 1 when the work failed and
// 2 for a voice or phrase name that is not known. Without a one-shot option
// nothing happens and the application starts.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "App/speech/direct_neural_speaker.h"
#include "App/system/system_voice_controller.h"
#include "App/system/talking_alerts.h"

namespace quorrel {

// What the options work with.
struct CommandLineServices {
  SystemVoiceController& controller;
  // The speech service's synchronous synthesis through its phrase caches.
  std::function<SynthesisResult(const std::string& voiceID, const std::string& text)>
      synthesizeSamples;
};

// Runs the one-shot options among `arguments` (the whole argument list, the
// program's path included). `services` is called once, only when an option
// needs it. Returns the status to end the process with, or nothing when no
// one-shot option acted and the application should start.
std::optional<int> runOneShotCommandLine(const std::vector<std::string>& arguments,
                                         const std::function<CommandLineServices()>& services,
                                         std::ostream& out, std::ostream& err);

// The process entry's first step: runs the options of argv on the process's
// services (made over an event loop of the main thread, before any window
// toolkit) and ends the process with their status; returns when there is
// nothing to do.
void runOneShotCLIAndExitIfRequested(int argc, char** argv);

// The phrase mode that a "--phrase" value names, given the
// available phrases: "app", "cycle", "random", a phrase's first word or a
// phrase index. Nothing when it names none.
std::optional<TalkingAlertsPhraseMode> parsePhraseOption(std::string_view phrase,
                                                         const std::vector<std::string>& phrases);

}  // namespace quorrel
