// A scriptable stand-in for the engine's C interface, for tests of the
// hosts. Each synthesis answers from a script keyed by the piece's text
// (default: a short ramp whose length follows the text), records the call,
// and hands out buffers that must come back through freePcm.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "speech/core/engine_api.h"

namespace quorrel::testing {

class FakeEngine {
 public:
  struct Reply {
    int32_t status = KELVANE_AUSP_OK;
    std::vector<float> samples;
    std::string message;  // written to the error buffer on failure
  };
  struct Call {
    std::string voice;
    std::string text;
  };

  // The table to hand to the code under test; it refers to this fake.
  EngineApi api() {
    return EngineApi{
        [this](size_t n) { threads_ = n; },
        [this](const char* dir, char* err, size_t len) -> KelvaneEngine* {
          std::lock_guard lock(mu_);
          ++creates_;
          createdWith_ = dir;
          if (createError_) {
            writeError(*createError_, err, len);
            return nullptr;
          }
          return reinterpret_cast<KelvaneEngine*>(this);
        },
        [this](KelvaneEngine*, const char* voice, const char* text, float** out, size_t* count,
               char* err, size_t len) -> int32_t {
          Reply reply;
          {
            std::lock_guard lock(mu_);
            calls_.push_back({voice, text});
            auto it = script_.find(text);
            reply = it != script_.end() ? it->second : defaultReply(text, samplesPerCharacter_);
          }
          if (onSynth_) onSynth_(text);
          *out = nullptr;
          *count = 0;
          if (reply.status != KELVANE_AUSP_OK) writeError(reply.message, err, len);
          if (!reply.samples.empty()) {
            *out = new float[reply.samples.size()];
            std::copy(reply.samples.begin(), reply.samples.end(), *out);
            *count = reply.samples.size();
            ++outstanding_;
          }
          return reply.status;
        },
        [this](float* samples, size_t count) {
          if (samples == nullptr || count == 0) return;
          delete[] samples;
          --outstanding_;
        },
    };
  }

  // Scripts the reply to a piece of exactly this text.
  void reply(const std::string& text, Reply r) {
    std::lock_guard lock(mu_);
    script_[text] = std::move(r);
  }
  // Makes creation fail with `message`.
  void failCreate(std::string message) { createError_ = std::move(message); }
  // Makes the default reply `n` samples per character long.
  void samplesPerCharacter(size_t n) {
    std::lock_guard lock(mu_);
    samplesPerCharacter_ = n;
  }
  // Runs during every synthesis, outside the fake's lock, with the piece.
  void onSynth(std::function<void(const std::string&)> fn) { onSynth_ = std::move(fn); }

  // The default reply: `perCharacter` samples per character (100 unless
  // samplesPerCharacter() says otherwise), a ramp in -0.5..0.5.
  static Reply defaultReply(const std::string& text, size_t perCharacter = 100) {
    Reply r;
    r.samples.resize(text.size() * perCharacter);
    for (size_t i = 0; i < r.samples.size(); ++i) {
      r.samples[i] = static_cast<float>(i % 200) / 200.0f - 0.5f;
    }
    return r;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int creates() const {
    std::lock_guard lock(mu_);
    return creates_;
  }
  std::string createdWith() const {
    std::lock_guard lock(mu_);
    return createdWith_;
  }
  size_t threads() const { return threads_; }
  // Buffers handed out and not freed.
  int outstanding() const { return outstanding_; }

 private:
  static void writeError(const std::string& message, char* err, size_t len) {
    if (err == nullptr || len == 0) return;
    const size_t n = std::min(message.size(), len - 1);
    std::copy(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(n), err);
    err[n] = '\0';
  }

  mutable std::mutex mu_;
  std::map<std::string, Reply> script_;
  std::vector<Call> calls_;
  std::optional<std::string> createError_;
  std::string createdWith_;
  std::function<void(const std::string&)> onSynth_;
  int creates_ = 0;
  size_t samplesPerCharacter_ = 100;
  std::atomic<size_t> threads_{0};
  std::atomic<int> outstanding_{0};
};

}  // namespace quorrel::testing
