// Names and time-outs that several parts of SystemVoiceController share.
#pragma once

#include "platform/speech_system_tools.h"

namespace quorrel::speech_settings {

using namespace platform::tool_paths;

inline constexpr char kGeneralPrefsDomain[] = "com.apple.speech.synthesis.general.prefs";
inline constexpr char kVoicePrefsDomain[] = "com.apple.speech.voice.prefs";
inline constexpr char kExtensionIdentifier[] = "com.tanwhisk.quorrel.provider";

// Time-outs of child processes, in seconds.
inline constexpr double kToolTimeout = 10.0;
inline constexpr double kProbeTimeout = 6.0;
inline constexpr double kLaunchToolTimeout = 5.0;

}  // namespace quorrel::speech_settings
