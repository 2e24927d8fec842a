/*
 * Provides audio outputs that need no device, the observer list they share, and the factories that
 * choose an output. A scheduled buffer enters a queue; once the output is started and its player
 * plays, in either order, a worker takes the buffers one at a time, hands each to a consume
 * function without holding the output's mutex, and reports its end. For WAV output that function
 * appends to one file shared by every output of the factory. When no sound server can be reached,
 * the factory returns an output whose start reports the reason.
 */
#include "platform/audio_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>

#include "base/file.h"
#include "base/wav.h"
#include "platform/queues.h"

namespace platform {

// Samples are written by reinterpreting the float array as bytes, with no swapping, so another
// byte order must not compile.
static_assert(std::endian::native == std::endian::little,
              "WAV files hold little-endian floats, written as they lie in memory");

// ObserverList

struct ObserverList::Slot {
  // Held while the handler runs and while a registration ends, which is what makes the destructor
  // wait. It is not recursive, so a handler must not destroy its own registration.
  std::mutex mu;
  std::function<void()> handler;
};

// The list keeps only a weak pointer; the returned registration owns the slot, so destroying it is
// what unregisters. Slots that have expired are swept out here, on the next add.
std::unique_ptr<Observation> ObserverList::add(std::function<void()> handler) {
  class Registration final : public Observation {
   public:
    explicit Registration(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    ~Registration() override {
      std::lock_guard lock(slot_->mu);  // waits for a call in progress
      // A notify under way may already hold its own reference to the slot, so the handler is
      // emptied to make that call skip it.
      slot_->handler = nullptr;
    }

   private:
    std::shared_ptr<Slot> slot_;
  };

  auto slot = std::make_shared<Slot>();
  slot->handler = std::move(handler);
  std::lock_guard lock(mu_);
  std::erase_if(slots_, [](const std::weak_ptr<Slot>& s) { return s.expired(); });
  slots_.push_back(slot);
  return std::make_unique<Registration>(std::move(slot));
}

// Collects the live slots under the list's mutex and calls them after releasing it, so a handler
// can add registrations without deadlock.
void ObserverList::notify() {
  std::vector<std::shared_ptr<Slot>> live;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : slots_) {
      if (auto slot = s.lock()) live.push_back(std::move(slot));
    }
  }
  for (const auto& slot : live) {
    std::lock_guard lock(slot->mu);
    if (slot->handler) slot->handler();
  }
}

// Expired slots can stay in the vector until the next add, so they are left out of the count.
size_t ObserverList::size() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(),
                                           [](const std::weak_ptr<Slot>& s) { return !s.expired(); }));
}

namespace {

// An output without a device: while it runs and its player plays, each
// buffer is handed to `consume` as soon as it is scheduled, on the output's
// own thread, and then reported played back; when `consume` gives a reason
// instead, the output fails.
class InstantOutput final : public AudioOutput {
 public:
  using Open = std::function<std::optional<std::string>()>;
  using Consume = std::function<std::optional<std::string>(const std::vector<float>&)>;

  InstantOutput(Open open, Consume consume) : open_(std::move(open)), consume_(std::move(consume)) {}
  ~InstantOutput() override { stop(); }

  AudioPlayer& player() override { return player_; }

  std::optional<std::string> start() override {
    // Opening comes first and outside the lock; when it fails, the running state and any earlier
    // failure stay as they were.
    if (std::optional<std::string> error = open_()) return error;
    std::lock_guard lock(mu_);
    running_ = true;
    failure_.reset();
    // The player may have been told to play before the start, with buffers already waiting.
    pumpLocked();
    return std::nullopt;
  }

  // Drops only what is still queued. A buffer the worker has already taken is past recall and
  // reports its own result. The player must be told to play again after a restart.
  void stop() override {
    std::lock_guard lock(mu_);
    running_ = false;
    playing_ = false;
    endAllLocked(BufferEnd::dropped());
  }

  bool isRunning() const override {
    std::lock_guard lock(mu_);
    return running_;
  }

  std::unique_ptr<Observation> observeConfigurationChange(std::function<void()> handler) override {
    return observers_.add(std::move(handler));  // nothing ever changes
  }

 private:
  struct Pending {
    std::vector<float> samples;
    AudioPlayer::Completion done;
  };

  class Player final : public AudioPlayer {
   public:
    explicit Player(InstantOutput& out) : out_(out) {}
    void scheduleBuffer(std::vector<float> samples, Completion completion) override {
      std::lock_guard lock(out_.mu_);
      out_.queue_.push_back({std::move(samples), std::move(completion)});
      // The buffer is queued first so that the shared path can end it; since a failure empties the
      // queue, normally just this buffer is reported.
      if (out_.failure_) return out_.endAllLocked(BufferEnd::failed(*out_.failure_));
      out_.pumpLocked();
    }
    void play() override {
      std::lock_guard lock(out_.mu_);
      out_.playing_ = true;
      out_.pumpLocked();
    }
    void stop() override {
      std::lock_guard lock(out_.mu_);
      out_.playing_ = false;
      out_.endAllLocked(BufferEnd::dropped());
    }
    bool isPlaying() const override {
      std::lock_guard lock(out_.mu_);
      return out_.playing_;
    }

   private:
    InstantOutput& out_;
  };

  // `pumping_` is true from the posting of a drain job until that job finds nothing to do, so one
  // job serves however many buffers arrive meanwhile.
  void pumpLocked() {
    if (!running_ || !playing_ || queue_.empty() || pumping_) return;
    pumping_ = true;
    worker_.post([this] { playQueued(); });
  }

  // Drains the queue on the worker thread. The test for more work and the clearing of `pumping_`
  // share one lock: a buffer scheduled at that moment is either seen here or finds the flag false
  // and posts a new job.
  void playQueued() {
    for (;;) {
      Pending next;
      {
        std::lock_guard lock(mu_);
        if (!running_ || !playing_ || queue_.empty()) {
          pumping_ = false;
          return;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without `mu_`, so a slow file write does not block callers that schedule, stop or
      // query.
      if (std::optional<std::string> error = consume_(next.samples)) return failed(std::move(next), *error);
      if (next.done) next.done(BufferEnd::playedBack());
    }
  }

  // `failing` could not be played: the output fails, the observers hear of
  // it, and the buffers still out are reported failed in order.
  void failed(Pending failing, const std::string& error) {
    std::deque<Pending> rest;
    {
      std::lock_guard lock(mu_);
      failure_ = error;
      running_ = false;
      playing_ = false;
      pumping_ = false;
      // Takes the queue away under the lock so that the completions can run without it. Buffers
      // scheduled from here on see `failure_` and are reported through the worker, behind this
      // job, which keeps the order.
      rest.swap(queue_);
    }
    observers_.notify();
    const BufferEnd end = BufferEnd::failed(error);
    if (failing.done) failing.done(end);
    for (Pending& p : rest) {
      if (p.done) p.done(end);
    }
  }

  // The caller holds `mu_`, so completions are posted to the worker instead of being called here,
  // where they would run under the lock on the caller's thread.
  void endAllLocked(const BufferEnd& end) {
    for (Pending& p : queue_) {
      if (p.done) worker_.post([done = std::move(p.done), end] { done(end); });
    }
    queue_.clear();
  }

  const Open open_;
  const Consume consume_;
  mutable std::mutex mu_;
  std::deque<Pending> queue_;
  bool running_ = false;
  bool playing_ = false;
  bool pumping_ = false;
  std::optional<std::string> failure_;  // why it failed, until a start succeeds
  Player player_{*this};
  ObserverList observers_;
  SerialQueue worker_{"audio.instant"};  // last: its work ends before the rest goes
};

// A WAV file that grows by whole buffers; its header is rewritten after
// each, so the file is complete at any time.
class WavFile {
 public:
  explicit WavFile(std::filesystem::path path) : path_(std::move(path)) {}

  // Creates the file at the first call; later calls check the format.
  std::optional<std::string> open(const AudioFormat& format) {
    // Several outputs, each with its own worker thread, can share this file.
    std::lock_guard lock(mu_);
    if (fd_.valid()) {
      if (format.sampleRate == format_.sampleRate && format.channels == format_.channels) {
        return std::nullopt;
      }
      return "cannot add audio of another format to " + path_.string();
    }
    // Written as a negated range so that a NaN rate is refused too, since every comparison with
    // NaN is false.
    if (!(format.sampleRate >= 1 && format.sampleRate <= 0xFFFFFFFF / 8) || format.channels < 1 ||
        format.channels > 0xFFFF) {
      return "no WAV file holds audio of this format";
    }
    base::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return "cannot write " + path_.string() + ": " + std::strerror(errno);
    fd_ = std::move(fd);
    format_ = format;
    // A header for zero frames makes the file a valid, empty WAV before any buffer arrives.
    if (!writeHeaderLocked()) return "cannot write " + path_.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }

  // Appends whole frames; the reason when they cannot all be written (the
  // file stays complete with the frames before them).
  std::optional<std::string> append(const std::vector<float>& samples) {
    std::lock_guard lock(mu_);
    if (!fd_.valid()) return "cannot write " + path_.string() + ": it is not open";
    // Integer division leaves out an incomplete last frame: 5 samples in 2 channels give 2 frames.
    const uint64_t frames = samples.size() / format_.channels;
    const uint64_t frameBytes = 4ull * format_.channels;
    // Checked in 64 bits before any byte is written, so a refused buffer leaves the file
    // untouched.
    if ((frames_ + frames) * frameBytes > base::wav::kMaxDataBytes) {
      return "cannot write " + path_.string() + ": a WAV file holds no more audio";
    }
    // The offset comes from the counted frames, not the file's end, so bytes left by a write that
    // broke off are overwritten by the next append. With 2 mono frames stored, it is the header
    // size plus 8.
    const off_t at = static_cast<off_t>(base::wav::kFloatHeaderBytes + frames_ * frameBytes);
    if (!writeAt(reinterpret_cast<const char*>(samples.data()), frames * frameBytes, at)) return writeError();
    // Data goes first, then the count and header, so the header does not announce samples that are
    // not there yet.
    frames_ += frames;
    if (!writeHeaderLocked()) return writeError();
    return std::nullopt;
  }

 private:
  // pwrite may take fewer bytes than asked or be interrupted by a signal, so it repeats from where
  // it stopped.
  bool writeAt(const char* data, size_t size, off_t at) {
    while (size > 0) {
      const ssize_t n = ::pwrite(fd_.get(), data, size, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      at += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  bool writeHeaderLocked() {
    const std::string header =
        base::wav::float_header(static_cast<uint32_t>(frames_), static_cast<uint32_t>(format_.sampleRate),
                                static_cast<uint16_t>(format_.channels));
    return writeAt(header.data(), header.size(), 0);
  }

  // Reads errno, so it must be called directly after the failed write.
  std::string writeError() const { return "cannot write " + path_.string() + ": " + std::strerror(errno); }

  const std::filesystem::path path_;
  std::mutex mu_;
  base::UniqueFd fd_;
  AudioFormat format_;
  uint64_t frames_ = 0;
};

}  // namespace

AudioOutputFactory nullAudioOutputFactory() {
  return [](const AudioFormat&) -> std::unique_ptr<AudioOutput> {
    return std::make_unique<InstantOutput>([] { return std::nullopt; },
                                           [](const std::vector<float>&) { return std::nullopt; });
  };
}

AudioOutputFactory wavFileOutputFactory(std::filesystem::path path) {
  // Shared by the factory and the callbacks of each output it makes, so the file stays open while
  // any of them lives, and a later output continues it.
  auto file = std::make_shared<WavFile>(std::move(path));
  return [file](const AudioFormat& format) -> std::unique_ptr<AudioOutput> {
    return std::make_unique<InstantOutput>(
        [file, format] { return file->open(format); },
        [file](const std::vector<float>& samples) { return file->append(samples); });
  };
}

AudioOutputFactory soundServerOutputFactory(SoundServerConnector connect) {
  return [connect = std::move(connect)](const AudioFormat& format) -> std::unique_ptr<AudioOutput> {
    std::string error;
    // The connector is asked on each call of the factory, so a server that comes up later is found
    // by the next output.
    if (std::unique_ptr<AudioOutput> output = connect(format, error)) return output;
    if (error.empty()) error = "no sound server answered";
    // This output never gets to running, so its consume function is not reached; its only task is
    // to carry the reason to whoever calls start.
    return std::make_unique<InstantOutput>([error] { return std::optional<std::string>(error); },
                                           [](const std::vector<float>&) { return std::nullopt; });
  };
}

AudioOutputFactory systemAudioOutputFactory(std::string clientName) {
  return soundServerOutputFactory(
      [clientName = std::move(clientName)](const AudioFormat& format, std::string& error) {
        return connectPulseAudio(format, clientName, nullptr, error);
      });
}

}  // namespace platform
