// Fake audio outputs for tests. Every output that factory() makes is
// numbered from 1 and recorded here with the calls made on it; buffers play
// back only when the test says so, starts fail on request, and configuration
// changes and failures are fired by hand.
//
//   platform::testing::FakeAudio audio;
//   Service service(audio.factory());
//   ...
//   EXPECT_EQ(audio.calls(), (std::vector<std::string>{"make 1", "start 1", "schedule 1 2400", "play 1"}));
//   audio.finishNext();          // the oldest playing buffer has played back
//   audio.changeConfiguration(1);
//   audio.fail(1, "Connection terminated");  // as when the sound server goes away
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_output.h"

namespace platform::testing {

class FakeAudio {
 public:
  AudioOutputFactory factory() {
    return [this](const AudioFormat& format) -> std::unique_ptr<AudioOutput> {
      std::lock_guard lock(mu_);
      const int n = static_cast<int>(outputs_.size()) + 1;
      outputs_[n] = std::make_shared<State>();
      formats_.push_back(format);
      calls_.push_back("make " + std::to_string(n));
      return std::make_unique<Output>(*this, n);
    };
  }

  // The calls on every output, in order: "make N", "start N" (also a failed
  // one), "stop N", "schedule N <samples>", "play N", "player stop N",
  // "destroy N".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  std::vector<AudioFormat> formats() const {
    std::lock_guard lock(mu_);
    return formats_;
  }

  // The next `count` starts fail with `error`.
  void failStarts(std::string error, int count = 1) {
    std::lock_guard lock(mu_);
    startError_ = std::move(error);
    failingStarts_ = count;
  }

  // Reports the oldest buffer of a running, playing output as played back;
  // whether there was one.
  bool finishNext() {
    AudioPlayer::Completion done;
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Buffer& b) {
        const State& s = *outputs_.at(b.output);
        return s.running && s.playing;
      });
      if (it == pending_.end()) return false;
      done = std::move(it->done);
      pending_.erase(it);
    }
    if (done) done(BufferEnd::playedBack());
    return true;
  }

  // Output `n` fails as a real one does when its sound server goes away:
  // its observers are called, then its buffers complete failed with
  // `reason`, in order; it no longer runs, later buffers fail at once and
  // its starts fail with `reason`.
  void fail(int n, std::string reason) {
    std::shared_ptr<State> state;
    {
      std::lock_guard lock(mu_);
      state = outputs_.at(n);
      state->failure = reason;
      state->running = false;
      state->playing = false;
    }
    state->observers.notify();
    for (auto& done : take(n)) {
      if (done) done(BufferEnd::failed(reason));
    }
  }

  // Fires the configuration-change observers of output `n`.
  void changeConfiguration(int n) {
    std::shared_ptr<State> state;
    {
      std::lock_guard lock(mu_);
      state = outputs_.at(n);
    }
    state->observers.notify();
  }

  // Configuration observers registered, over every output.
  size_t observers() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [_, state] : outputs_) n += state->observers.size();
    return n;
  }
  // The sample counts of the buffers scheduled and not yet reported.
  std::vector<size_t> pending() const {
    std::lock_guard lock(mu_);
    std::vector<size_t> sizes;
    for (const Buffer& b : pending_) sizes.push_back(b.size);
    return sizes;
  }
  bool running(int n) const {
    std::lock_guard lock(mu_);
    return outputs_.at(n)->running;
  }

 private:
  struct State {
    bool running = false;
    bool playing = false;
    std::optional<std::string> failure;  // why it failed
    ObserverList observers;
  };
  struct Buffer {
    int output;
    size_t size;
    AudioPlayer::Completion done;
  };

  class Player final : public AudioPlayer {
   public:
    Player(FakeAudio& audio, int n) : audio_(audio), n_(n) {}
    void scheduleBuffer(std::vector<float> samples, Completion completion) override {
      std::optional<std::string> failure;
      {
        std::lock_guard lock(audio_.mu_);
        audio_.calls_.push_back("schedule " + std::to_string(n_) + " " + std::to_string(samples.size()));
        failure = audio_.outputs_.at(n_)->failure;
        if (!failure) audio_.pending_.push_back({n_, samples.size(), std::move(completion)});
      }
      if (failure && completion) completion(BufferEnd::failed(*failure));
    }
    void play() override {
      std::lock_guard lock(audio_.mu_);
      audio_.calls_.push_back("play " + std::to_string(n_));
      audio_.outputs_.at(n_)->playing = true;
    }
    void stop() override {
      audio_.record("player stop", n_);
      audio_.drop(n_, false);
    }
    bool isPlaying() const override {
      std::lock_guard lock(audio_.mu_);
      return audio_.outputs_.at(n_)->playing;
    }

   private:
    FakeAudio& audio_;
    const int n_;
  };

  class Output final : public AudioOutput {
   public:
    Output(FakeAudio& audio, int n) : audio_(audio), n_(n), player_(audio, n) {}
    ~Output() override {
      audio_.record("destroy", n_);
      audio_.drop(n_, true);
    }

    AudioPlayer& player() override { return player_; }
    std::optional<std::string> start() override {
      std::lock_guard lock(audio_.mu_);
      audio_.calls_.push_back("start " + std::to_string(n_));
      if (audio_.failingStarts_ > 0) {
        --audio_.failingStarts_;
        return audio_.startError_;
      }
      if (audio_.outputs_.at(n_)->failure) return audio_.outputs_.at(n_)->failure;
      audio_.outputs_.at(n_)->running = true;
      return std::nullopt;
    }
    void stop() override {
      audio_.record("stop", n_);
      audio_.drop(n_, true);
    }
    bool isRunning() const override {
      std::lock_guard lock(audio_.mu_);
      return audio_.outputs_.at(n_)->running;
    }
    std::unique_ptr<Observation> observeConfigurationChange(std::function<void()> handler) override {
      std::lock_guard lock(audio_.mu_);
      return audio_.outputs_.at(n_)->observers.add(std::move(handler));
    }

   private:
    FakeAudio& audio_;
    const int n_;
    Player player_;
  };

  void record(const std::string& call, int n) {
    std::lock_guard lock(mu_);
    calls_.push_back(call + " " + std::to_string(n));
  }

  // Stops the player of output `n` (and the output with `output`), reporting
  // its buffers as dropped.
  void drop(int n, bool output) {
    {
      std::lock_guard lock(mu_);
      State& s = *outputs_.at(n);
      s.playing = false;
      if (output) s.running = false;
    }
    for (auto& done : take(n)) {
      if (done) done(BufferEnd::dropped());
    }
  }

  // Takes the completions of output `n`'s buffers, in order.
  std::vector<AudioPlayer::Completion> take(int n) {
    std::lock_guard lock(mu_);
    std::vector<AudioPlayer::Completion> taken;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->output != n) {
        ++it;
        continue;
      }
      taken.push_back(std::move(it->done));
      it = pending_.erase(it);
    }
    return taken;
  }

  mutable std::mutex mu_;
  std::map<int, std::shared_ptr<State>> outputs_;
  std::vector<AudioFormat> formats_;
  std::vector<std::string> calls_;
  std::deque<Buffer> pending_;
  std::optional<std::string> startError_;
  int failingStarts_ = 0;
};

}  // namespace platform::testing
