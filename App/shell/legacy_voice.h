// The system's older, robotic voice, which the window plays for comparison
// with the neural voices.
//
// Linux has no system voice of that kind: EspeakLegacyVoice speaks with
// espeak-ng's US English voice when the program is installed, and says
// nothing otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "platform/process_runner.h"
#include "platform/task_queue.h"

namespace quorrel {

class LegacyVoice {
 public:
  virtual ~LegacyVoice() = default;
  // Whether the voice can speak at all here.
  virtual bool isAvailable() const = 0;
  // Speaks `text` after what is already queued; returns at once.
  virtual void speak(const std::string& text) = 0;
  // Ends the phrase being spoken and drops everything not yet spoken.
  virtual void stop() = 0;
};

class EspeakLegacyVoice final : public LegacyVoice {
 public:
  static constexpr char kProgram[] = "/usr/bin/espeak-ng";

  // Runs the program through `runner` on `queue`, which must be serial. The
  // runner must outlive the queue's work.
  EspeakLegacyVoice(platform::ProcessRunner& runner, platform::TaskQueue& queue,
                    std::filesystem::path program = kProgram);
  // Stops, so that the queue's thread is not held by a phrase.
  ~EspeakLegacyVoice() override;
  EspeakLegacyVoice(const EspeakLegacyVoice&) = delete;
  EspeakLegacyVoice& operator=(const EspeakLegacyVoice&) = delete;

  bool isAvailable() const override;
  void speak(const std::string& text) override;
  void stop() override;

 private:
  // Shared with queued work, which may outlive this object.
  struct State {
    std::mutex mu;
    uint64_t generation = 0;    // raised by stop()
    std::stop_source speaking;  // of the phrase being spoken
  };

  platform::ProcessRunner& runner_;
  platform::TaskQueue& queue_;
  const std::filesystem::path program_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quorrel
