// The speech extension's plug-in (QuorrelSpeechProvider.so) as the output
// module's synthesizer: loaded through its one C entry, as the system's
// audio-unit host loads it, with one audio unit kept for the life of the
// process.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Extension/speechd/synthesizer.h"
#include "base/expected.h"

namespace quorrel::speechd {

// Loads the plug-in at `path` (once per process; it is never unloaded) and
// makes an audio unit; the reason when either fails.
base::Expected<std::unique_ptr<Synthesizer>, std::string> loadProviderSynthesizer(
    const std::filesystem::path& path);

}  // namespace quorrel::speechd
