// The output on a PulseAudio server (PipeWire serves the same protocol): one
// client connection per output, one playback stream for its player.
//
// The client runs its own event thread; every call here takes that thread's
// lock, and the stream's callbacks run with it held. Buffers are written to
// the stream in order as the server asks for data, each at a known place in
// the stream (the byte index of its end). Nothing is counted played by a
// clock of ours: while buffers are out and the player plays, the stream's
// timing is asked for again and again, and a buffer has played back once it
// was written whole, the server has read past its end, and the sink's
// latency at that reading (the time from reading a sample to playing it)
// has passed; a later timing reply confirms the server is still there before
// the buffer is reported. A late start, a stopped process or a stopped
// server only delays the report. Stopping the player throws the stream away
// with whatever it holds and opens a fresh one. When the connection or the
// stream fails, the observers hear of it and every buffer still out is
// reported failed with the reason.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include "platform/audio_output.h"
#include "platform/queues.h"

namespace platform {
namespace {

// How long a connection or a stream may take to come up.
constexpr Duration kAnswerLimit = seconds(3.0);
// The stream's target latency: what stopping may cut off.
constexpr pa_usec_t kTargetLatency = 100 * PA_USEC_PER_MSEC;
// How often the stream's timing is asked for while buffers play: at least
// this far apart, and at most this far apart while a buffer's end is still
// to come (the server may have stalled, or be about to catch up).
constexpr Duration kLeastTimingInterval = seconds(0.01);
constexpr Duration kMostTimingInterval = seconds(0.2);

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

void unrefOperation(pa_operation* op) {
  if (op != nullptr) pa_operation_unref(op);
}

class PulseOutput final : public AudioOutput {
 public:
  PulseOutput(const AudioFormat& format, const std::string& clientName)
      : spec_{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(format.sampleRate),
              static_cast<uint8_t>(format.channels)},
        loop_(pa_threaded_mainloop_new()) {
    if (loop_ == nullptr) return;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), clientName.c_str());
    if (context_ != nullptr) pa_context_set_state_callback(context_, onContextState, this);
  }

  ~PulseOutput() override {
    if (loop_ == nullptr) return;
    {
      LoopLock lock(loop_);
      running_ = false;
      endAllUnderLoopLock(BufferEnd::dropped());
      closeStreamUnderLoopLock();
      if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
      }
    }
    completions_.reset();  // runs the reports already due
    pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
  }

  // Connects to `server`; the reason when it cannot.
  std::optional<std::string> connect(const char* server) {
    if (context_ == nullptr || !pa_sample_spec_valid(&spec_)) {
      return "cannot make a sound server client for this format";
    }
    if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return errorTextUnderLoopLock();
    }
    if (pa_threaded_mainloop_start(loop_) < 0) return "cannot start the sound server client";
    LoopLock lock(loop_);
    const bool answered = waitUnderLoopLock([this] {
      const pa_context_state_t s = pa_context_get_state(context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (pa_context_get_state(context_) == PA_CONTEXT_READY) return std::nullopt;
    return answered ? errorTextUnderLoopLock() : std::string("the sound server did not answer");
  }

  AudioPlayer& player() override { return player_; }

  std::optional<std::string> start() override {
    LoopLock lock(loop_);
    if (streamReadyUnderLoopLock()) {
      running_ = true;
      return std::nullopt;
    }
    running_ = false;
    closeStreamUnderLoopLock();
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) return failure_.value_or(errorTextUnderLoopLock());
    if (!openStreamUnderLoopLock()) return errorTextUnderLoopLock();
    // The connection may fail meanwhile, which closes the stream.
    const bool answered = waitUnderLoopLock([this] {
      if (stream_ == nullptr) return true;
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!streamReadyUnderLoopLock()) {
      std::string error = failure_  ? *failure_
                          : answered ? errorTextUnderLoopLock()
                                     : "the sound server did not answer";
      closeStreamUnderLoopLock();
      return error;
    }
    running_ = true;
    failure_.reset();
    writeUnderLoopLock();
    return std::nullopt;
  }

  void stop() override {
    LoopLock lock(loop_);
    running_ = false;
    playing_ = false;
    endAllUnderLoopLock(BufferEnd::dropped());
    closeStreamUnderLoopLock();
  }

  bool isRunning() const override {
    LoopLock lock(loop_);
    return running_ && stream_ != nullptr && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
  }

  std::unique_ptr<Observation> observeConfigurationChange(std::function<void()> handler) override {
    return observers_.add(std::move(handler));
  }

 private:
  struct Pending {
    std::vector<float> samples;
    AudioPlayer::Completion done;
    int64_t end = 0;  // the stream's byte index just after it
    size_t writtenBytes = 0;
    std::optional<MonoTime> playedBy;  // once the server has read past its end
  };

  class Player final : public AudioPlayer {
   public:
    explicit Player(PulseOutput& out) : out_(out) {}

    void scheduleBuffer(std::vector<float> samples, Completion completion) override {
      samples.resize(samples.size() - samples.size() % out_.spec_.channels);  // whole frames
      LoopLock lock(out_.loop_);
      if (out_.failure_) {
        out_.report(std::move(completion), BufferEnd::failed(*out_.failure_));
        return;
      }
      out_.queuedEnd_ += static_cast<int64_t>(samples.size() * sizeof(float));
      out_.queue_.push_back({std::move(samples), std::move(completion), out_.queuedEnd_, 0, std::nullopt});
      out_.writeUnderLoopLock();
    }

    void play() override {
      LoopLock lock(out_.loop_);
      out_.playing_ = true;
      if (out_.stream_ == nullptr) return;
      unrefOperation(pa_stream_cork(out_.stream_, 0, nullptr, nullptr));
      out_.writeUnderLoopLock();
    }

    // The stream is replaced rather than flushed: a flush moves the
    // server's positions in ways the client learns only later.
    void stop() override {
      LoopLock lock(out_.loop_);
      out_.playing_ = false;
      out_.endAllUnderLoopLock(BufferEnd::dropped());
      if (out_.stream_ == nullptr) return;
      out_.closeStreamUnderLoopLock();
      if (!out_.openStreamUnderLoopLock()) out_.failedUnderLoopLock();
    }

    bool isPlaying() const override {
      LoopLock lock(out_.loop_);
      return out_.playing_;
    }

   private:
    PulseOutput& out_;
  };

  // Everything below runs with the loop's lock held.

  // Waits, letting the client's thread run, until `done` holds or the
  // answer limit has passed; whether `done` holds.
  bool waitUnderLoopLock(const std::function<bool()>& done) {
    auto passed = std::make_shared<bool>(false);
    ScheduledHandle timeout = completions_->postAfter(kAnswerLimit, [this, passed] {
      LoopLock lock(loop_);
      *passed = true;
      pa_threaded_mainloop_signal(loop_, 0);
    });
    while (!done() && !*passed) pa_threaded_mainloop_wait(loop_);
    timeout->cancel();
    return done();
  }

  bool streamReadyUnderLoopLock() const {
    return stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY;
  }

  std::string errorTextUnderLoopLock() const {
    const int error = context_ != nullptr ? pa_context_errno(context_) : PA_ERR_INTERNAL;
    return error != PA_OK ? pa_strerror(error) : "the sound server closed the stream";
  }

  // A new stream, connected, corked unless the player plays. The buffers
  // still queued (none of them written) take their places in it.
  bool openStreamUnderLoopLock() {
    stream_ = pa_stream_new(context_, "Speech", &spec_, nullptr);
    if (stream_ == nullptr) return false;
    tailTriggered_ = false;
    queuedEnd_ = 0;
    for (Pending& p : queue_) {
      p.writtenBytes = 0;
      p.playedBy.reset();
      p.end = queuedEnd_ += static_cast<int64_t>(p.samples.size() * sizeof(float));
    }
    pa_stream_set_state_callback(stream_, onStreamState, this);
    pa_stream_set_write_callback(stream_, onStreamWrite, this);
    pa_stream_set_moved_callback(stream_, onStreamMoved, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetLatency, &spec_));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (playing_ ? 0 : PA_STREAM_START_CORKED));
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
      closeStreamUnderLoopLock();
      return false;
    }
    return true;
  }

  void closeStreamUnderLoopLock() {
    if (timingQuery_ != nullptr) {
      pa_operation_cancel(timingQuery_);
      pa_operation_unref(timingQuery_);
      timingQuery_ = nullptr;
    }
    if (nextTiming_) {
      nextTiming_->cancel();
      nextTiming_.reset();
    }
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  // Writes queued data as far as the stream takes it, and follows what
  // plays.
  void writeUnderLoopLock() {
    if (!streamReadyUnderLoopLock()) return;
    size_t room = pa_stream_writable_size(stream_);
    if (room == static_cast<size_t>(-1)) return;
    const size_t frameBytes = pa_frame_size(&spec_);
    bool allWritten = true;
    for (Pending& p : queue_) {
      const size_t size = p.samples.size() * sizeof(float);
      const size_t n = std::min(room, size - p.writtenBytes) / frameBytes * frameBytes;
      if (n > 0) {
        const char* data = reinterpret_cast<const char*>(p.samples.data()) + p.writtenBytes;
        if (pa_stream_write(stream_, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return failedUnderLoopLock();
        p.writtenBytes += n;
        room -= n;
        tailTriggered_ = false;
      }
      if (p.writtenBytes < size) {
        allWritten = false;
        break;
      }
    }
    if (!playing_) return;
    // The server holds back audio shorter than its prebuffer until told.
    if (allWritten && !queue_.empty() && !tailTriggered_) {
      unrefOperation(pa_stream_trigger(stream_, nullptr, nullptr));
      tailTriggered_ = true;
    }
    if (!timingQuery_ && !nextTiming_) askTimingUnderLoopLock();
  }

  // Asks the server where the stream's playback is; the answer comes to
  // onTiming.
  void askTimingUnderLoopLock() {
    if (timingQuery_ != nullptr || !streamReadyUnderLoopLock() || !playing_ || queue_.empty()) return;
    askedAt_ = std::chrono::steady_clock::now();
    timingQuery_ = pa_stream_update_timing_info(stream_, onTiming, this);
    if (timingQuery_ == nullptr) askTimingAfterUnderLoopLock(kMostTimingInterval);
  }

  // Asks again after `delay`. The client's event loop does not wake for
  // timers added from other threads, so the wait runs on the reporting
  // queue.
  void askTimingAfterUnderLoopLock(Duration delay) {
    if (nextTiming_) nextTiming_->cancel();
    nextTiming_ = completions_->postAfter(std::clamp(delay, kLeastTimingInterval, kMostTimingInterval), [this] {
      LoopLock lock(loop_);
      nextTiming_.reset();
      askTimingUnderLoopLock();
    });
  }

  Duration durationOf(int64_t bytes) const {
    return std::chrono::microseconds(pa_bytes_to_usec(static_cast<uint64_t>(std::max<int64_t>(bytes, 0)), &spec_));
  }

  // The server's answer: reports the buffers it has played past, and
  // decides when to ask next.
  void timedUnderLoopLock() {
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    const MonoTime now = std::chrono::steady_clock::now();
    if (timing != nullptr && !timing->read_index_corrupt) {
      // What the server has read plays once the sink's latency has passed;
      // the sample at a buffer's end was read earlier still, by as much as
      // was read after it.
      const int64_t read = timing->read_index;
      const Duration latency = std::chrono::microseconds(timing->sink_usec);
      for (Pending& p : queue_) {
        if (p.playedBy) continue;
        if (p.writtenBytes < p.samples.size() * sizeof(float) || p.end > read) break;
        const Duration toPlay = latency - durationOf(read - p.end);
        p.playedBy = toPlay <= Duration::zero()
                         ? askedAt_  // played already when the server answered
                         : now + std::chrono::duration_cast<MonoTime::duration>(toPlay);
      }
      // Reported only on an answer to a question asked once that time had
      // come: a server stopped meanwhile has not played it.
      while (!queue_.empty() && queue_.front().playedBy && *queue_.front().playedBy <= askedAt_) {
        report(std::move(queue_.front().done), BufferEnd::playedBack());
        queue_.pop_front();
      }
      if (queue_.empty() || !playing_) return;
      const Pending& next = queue_.front();
      askTimingAfterUnderLoopLock(next.playedBy ? Duration(*next.playedBy - now)
                                                : durationOf(next.end - read));
      return;
    }
    if (!queue_.empty() && playing_) askTimingAfterUnderLoopLock(kLeastTimingInterval);
  }

  void endAllUnderLoopLock(const BufferEnd& end) {
    for (Pending& p : queue_) report(std::move(p.done), end);
    queue_.clear();
    queuedEnd_ = 0;
    if (nextTiming_) {
      nextTiming_->cancel();
      nextTiming_.reset();
    }
  }

  // The server or the stream went away: the observers hear of it first,
  // then every buffer still out is reported failed.
  void failedUnderLoopLock() {
    if (failure_) return;
    failure_ = errorTextUnderLoopLock();
    running_ = false;
    playing_ = false;
    closeStreamUnderLoopLock();
    completions_->post([this] { observers_.notify(); });
    endAllUnderLoopLock(BufferEnd::failed(*failure_));
  }

  void report(AudioPlayer::Completion done, BufferEnd end) {
    if (done) completions_->post([done = std::move(done), end = std::move(end)] { done(end); });
  }

  static void onContextState(pa_context* context, void* data) {
    auto* self = static_cast<PulseOutput*>(data);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->failedUnderLoopLock();
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void onStreamState(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseOutput*>(data);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY && self->playing_) {
      // play() came while the stream was being made, when it cannot uncork.
      unrefOperation(pa_stream_cork(stream, 0, nullptr, nullptr));
    }
    if (!PA_STREAM_IS_GOOD(state) && self->running_) self->failedUnderLoopLock();
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void onStreamWrite(pa_stream*, size_t, void* data) {
    static_cast<PulseOutput*>(data)->writeUnderLoopLock();
  }

  static void onStreamMoved(pa_stream*, void* data) {
    auto* self = static_cast<PulseOutput*>(data);
    self->completions_->post([self] { self->observers_.notify(); });
  }

  static void onTiming(pa_stream* stream, int success, void* data) {
    auto* self = static_cast<PulseOutput*>(data);
    if (stream != self->stream_) return;  // an answer about a stream gone since
    unrefOperation(std::exchange(self->timingQuery_, nullptr));
    if (success) {
      self->timedUnderLoopLock();
    } else if (!self->queue_.empty() && self->playing_) {
      self->askTimingAfterUnderLoopLock(kMostTimingInterval);
    }
  }

  const pa_sample_spec spec_;
  pa_threaded_mainloop* const loop_;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::deque<Pending> queue_;  // scheduled and not yet played back, in stream order
  int64_t queuedEnd_ = 0;      // the stream's byte index after the last buffer queued
  pa_operation* timingQuery_ = nullptr;  // a timing update on its way
  MonoTime askedAt_;                     // when the last one was asked for
  ScheduledHandle nextTiming_;           // the next one, when it waits
  bool tailTriggered_ = false;  // for what is written so far
  bool running_ = false;
  bool playing_ = false;
  std::optional<std::string> failure_;  // why the output failed, until a start succeeds
  Player player_{*this};
  ObserverList observers_;
  // Reports, and the waits for them. Ended first, while the client is alive.
  std::unique_ptr<SerialQueue> completions_ = std::make_unique<SerialQueue>("audio.pulse");
};

}  // namespace

std::unique_ptr<AudioOutput> connectPulseAudio(const AudioFormat& format,
                                               const std::string& clientName,
                                               const char* server, std::string& error) {
  auto output = std::make_unique<PulseOutput>(format, clientName);
  if (std::optional<std::string> failure = output->connect(server)) {
    error = std::move(*failure);
    return nullptr;
  }
  return output;
}

}  // namespace platform
