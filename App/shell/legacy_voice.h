// The system's older, robotic voice, which the window plays for comparison
// with the neural voices.
//
// Linux has no system voice of that kind: EspeakLegacyVoice speaks with
// espeak-ng's US English voice when the program is installed, and says
// nothing otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/process_runner.h"
#include "platform/task_queue.h"

namespace quorrel {

class LegacyVoice {
 public:
  virtual ~LegacyVoice() = default;
  // Speaks `text` after what is already queued; returns at once.
  virtual void speak(const std::string& text) = 0;
  // Drops everything not yet spoken.
  virtual void stop() = 0;
};

class EspeakLegacyVoice final : public LegacyVoice {
 public:
  static constexpr char kProgram[] = "/usr/bin/espeak-ng";

  // Runs the program through `runner` on `queue`, which must be serial. The
  // runner must outlive the queue's work.
  EspeakLegacyVoice(platform::ProcessRunner& runner, platform::TaskQueue& queue,
                    std::filesystem::path program = kProgram);

  void speak(const std::string& text) override;
  // A phrase being spoken is finished: the runner cannot end a child early.
  void stop() override;

 private:
  platform::ProcessRunner& runner_;
  platform::TaskQueue& queue_;
  const std::filesystem::path program_;
  // Raised by stop(); queued work holds it, so it may outlive this object.
  std::shared_ptr<std::atomic<uint64_t>> generation_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace quorrel
