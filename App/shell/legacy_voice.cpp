/*
 * Speaks each phrase by running a program in a job of its own on the queue. A job carries the
 * generation current when speak() was called; stop() raises it, which drops waiting jobs, and
 * signals the stop source of the running one.
 */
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

EspeakLegacyVoice::~EspeakLegacyVoice() { stop(); }

bool EspeakLegacyVoice::isAvailable() const { return platform::isExecutableFile(program_); }

void EspeakLegacyVoice::speak(const std::string& text) {
  uint64_t generation;
  {
    std::lock_guard lock(state_->mu);
    generation = state_->generation;
  }
  queue_.post([&runner = runner_, program = program_, state = state_, generation, text] {
    std::stop_token stop;
    {
      std::lock_guard lock(state->mu);
      if (generation != state->generation) return;
      // A stop source stays stopped once used, so each phrase gets a new one. Sharing the lock
      // with the check above means a stop() either makes this job return or reaches its token.
      state->speaking = std::stop_source();
      stop = state->speaking.get_token();
    }
    if (!platform::isExecutableFile(program)) return;
    // "--" ends the options: a phrase from the preferences may begin with "-".
    runner.runStoppable(program.string(), {"-v", "en-us", "--", text}, kSpeakTimeout, stop);
  });
}

void EspeakLegacyVoice::stop() {
  std::lock_guard lock(state_->mu);
  ++state_->generation;
  state_->speaking.request_stop();
}

}  // namespace quorrel
