#include "App/shell/legacy_voice.h"

#include "platform/paths.h"

namespace quorrel {
namespace {

// Longer than any comparison phrase takes to speak.
constexpr platform::Duration kSpeakTimeout = platform::seconds(30);

}  // namespace

EspeakLegacyVoice::EspeakLegacyVoice(platform::ProcessRunner& runner, platform::TaskQueue& queue,
                                     std::filesystem::path program)
    : runner_(runner), queue_(queue), program_(std::move(program)) {}

void EspeakLegacyVoice::speak(const std::string& text) {
  queue_.post([&runner = runner_, program = program_, current = generation_,
                generation = generation_->load(), text] {
    if (generation != current->load() || !platform::isExecutableFile(program)) return;
    // "--" ends the options: a phrase from the preferences may begin with "-".
    runner.run(program.string(), {"-v", "en-us", "--", text}, kSpeakTimeout);
  });
}

void EspeakLegacyVoice::stop() { ++*generation_; }

}  // namespace quorrel
