/*
 * Plays the host against the audio unit, first through the C++ class and then through the C table
 * of function pointers. Time is virtual and the synthesizer scripted, so a test chooses when
 * things happen: a request only queues a job, runUntilIdle() runs it, and a render call afterwards
 * takes what the job published. Ending a request before, between or inside these steps covers
 * overlaps a real host can cause, without a second thread. The outcome is read from the samples,
 * the action flags, the byte sizes the block reports and the logged lines.
 */
#include "Extension/provider/neural_speech_audio_unit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "Extension/provider/audio_unit_factory.h"
#include "Extension/provider/provider_interface.h"
#include "platform/testing/memory_log_sink.h"
#include "platform/testing/virtual_time.h"

namespace quorrel {
namespace {

using platform::LogLevel;

// What reached the synthesizer, that is, after the markup was parsed and the voice resolved.
struct SynthCall {
  std::string voice;
  std::string text;
  float rate;
};

// A unit on virtual time: its synthesis runs only inside runUntilIdle(), on a
// scripted synthesizer; a render call that finds nothing to deliver returns
// at once.
class AudioUnitTest : public ::testing::Test {
 protected:
  // Gives a fresh set each time, so a test can replace one service in its own copy. The lambdas
  // capture the fixture, which outlives the units made in a test body.
  NeuralSpeechAudioUnit::Services services() {
    NeuralSpeechAudioUnit::Services s;
    s.synthesize = [this](const std::string& voice, const std::string& text, float rate,
                          const std::function<bool()>& shouldCancel, const SampleSink& deliver) {
      calls_.push_back({voice, text, rate});
      // Runs in the middle of a synthesis, before anything is delivered, which is where a test can
      // start another request or ask the predicate.
      if (onSynth_) onSynth_(text, shouldCancel);
      // operator[] gives an empty reply for a text without a script, so such a request still ends,
      // with a final stretch of no samples. The sink's answer is not looked at, so a refused
      // delivery does no harm here.
      deliver(replies_[text], true, synthesised_);
    };
    s.makeQueue = [this](const std::string& label) {
      queueLabels_.push_back(label);
      return time_.newQueue();
    };
    s.logSink = log_;
    s.clock = &time_;
    // Rendering and synthesis share the test's thread, so a render call that waited for samples
    // would wait for a job that cannot run meanwhile.
    s.longestRenderWait = platform::seconds(0);
    return s;
  }

  std::shared_ptr<NeuralSpeechAudioUnit> make() {
    UnitError error;
    auto unit = NeuralSpeechAudioUnit::create({}, services(), &error);
    EXPECT_NE(unit, nullptr);
    return unit;
  }

  struct Rendered {
    std::vector<float> samples;  // the whole buffer
    uint32_t flags;
    uint32_t bytes;  // of speech, as the block reports them
  };
  static Rendered render(const RenderBlock& block, uint32_t frames) {
    // Prefilled with -1, a value no reply uses, so that frames the block leaves untouched differ
    // from the silence it writes.
    Rendered r{std::vector<float>(frames, -1.0f), 0, 0};
    // The byte size goes in as the capacity, 4 bytes per float, and comes back as the length of
    // the speech.
    QuorrelAudioBufferList list{1, {{1, frames * 4, r.samples.data()}}};
    EXPECT_EQ(block(&r.flags, nullptr, frames, 0, &list), 0);
    r.bytes = list.mBuffers[0].mDataByteSize;
    return r;
  }

  platform::VirtualTime time_;
  std::shared_ptr<platform::MemoryLogSink> log_ = std::make_shared<platform::MemoryLogSink>();
  std::map<std::string, std::vector<float>> replies_;
  bool synthesised_ = true;  // what the scripted synthesizer says of its samples
  std::function<void(const std::string&, const std::function<bool()>&)> onSynth_;
  std::vector<SynthCall> calls_;
  std::vector<std::string> queueLabels_;
};

TEST_F(AudioUnitTest, OffersSixVoicesAndOneMonoFloatBus) {
  auto unit = make();
  const std::vector<std::string> en = {"en-US"}, all = {"en-US", "en-GB", "en-AU"};
  const auto female = VoiceGender::female, male = VoiceGender::male;
  // The order counts as well as the contents: the list follows the voice table, and
  // resolveEngineVoice takes the first match in that table.
  const std::vector<ProviderVoice> expected = {
      {"Arvelle (Neural)", "arvelle", en, all, female, "1.0.0", 65000000},
      {"Tovin (Neural)", "tovin", en, all, male, "1.0.0", 65000000},
      {"Linnow (Neural)", "linnow", en, all, female, "1.0.0", 65000000},
      {"Quessa (Neural)", "quessa", en, all, female, "1.0.0", 65000000},
      {"Dorrick (Neural)", "dorrick", en, all, male, "1.0.0", 65000000},
      {"Halvin (Neural)", "halvin", en, all, male, "1.0.0", 65000000},
  };
  EXPECT_EQ(unit->speechVoices(), expected);
  // The numbers are pinned because the C interface hands the gender over as a plain integer.
  EXPECT_EQ(static_cast<int>(VoiceGender::female), 2);
  EXPECT_EQ(static_cast<int>(VoiceGender::male), 1);
  EXPECT_EQ(unit->outputBusses(), (std::vector<AudioFormat>{{24000, 1, false}}));
  EXPECT_EQ(unit->channelCapabilities(), (std::vector<int32_t>{0, 1}));
  EXPECT_FALSE(unit->canProcessInPlace());
  EXPECT_TRUE(unit->allocateRenderResources(nullptr));
  // The queue is made together with the unit, before any request, and only one is made.
  EXPECT_EQ(queueLabels_, std::vector<std::string>{"com.tanwhisk.quorrel.synth"});

  // Setting the voices replaces the whole list rather than adding to it.
  unit->setSpeechVoices({expected[1]});
  EXPECT_EQ(unit->speechVoices(), std::vector<ProviderVoice>{expected[1]});
}

TEST(VoiceResolutionTest, ResolvesByKeyIdentifierOrDisplayName) {
  struct Case {
    const char* identifier;
    const char* name;
    const char* engineVoice;
  };
  // With halvin's identifier and Quessa's display name the loop reaches Quessa, fourth in the
  // table, before Halvin, the sixth. In the last case the trailing dot keeps the identifier from
  // ending in ".tovin", and the display name is compared with its case, so the default voice is
  // left.
  const Case cases[] = {
      {"com.tanwhisk.quorrel.provider.quessa", "", "Quessa"},
      {"COM.TANWHISK.QUORREL.PROVIDER.QUESSA", "", "Quessa"},
      {"quessa", "", "Quessa"},
      {"QUESSA", "Someone", "Arvelle"},  // exact test is case-sensitive, suffix needs the dot
      {"other.id", "Quessa (Neural)", "Quessa"},
      {"com.tanwhisk.quorrel.provider.halvin", "Quessa (Neural)", "Quessa"},  // table order
      {"x.dorric\u212A", "", "Dorrick"},  // the Kelvin sign lowers to k
      {"xquessa", "", "Arvelle"},
      {"", "", "Arvelle"},
      {"tovin.", "tovin (neural)", "Arvelle"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveEngineVoice(c.identifier, c.name), c.engineVoice) << c.identifier;
  }
}


// The call that completes a request says when nothing of it was
// synthesised (a phrase cache served it), so that a host that times
// requests to learn the engine's speed can leave it out; a request that is
// cancelled says nothing of the kind.
TEST_F(AudioUnitTest, TheCallThatCompletesARequestSaysWhenNothingWasSynthesised) {
  // One unit and one block serve all the cases, so a flag left over from the request before would
  // show in the next.
  auto unit = make();
  const RenderBlock block = unit->internalRenderBlock();
  replies_["Hello."] = {1, 2, 3};
  struct Case {
    const char* what;
    bool synthesised;
    bool cancelled;
    uint32_t flags;
  };
  const Case cases[] = {
      {"synthesised", true, false, QUORREL_RENDER_ACTION_OFFLINE_COMPLETE},
      {"from a cache", false, false, QUORREL_RENDER_ACTION_OFFLINE_COMPLETE | QUORREL_RENDER_ACTION_NO_SYNTHESIS},
      {"from a cache, then cancelled", false, true, QUORREL_RENDER_ACTION_OFFLINE_COMPLETE},
  };
  for (const Case& c : cases) {
    synthesised_ = c.synthesised;
    unit->synthesizeSpeechRequest({"<speak>Hello.</speak>", "com.tanwhisk.quorrel.provider.tovin", "Tovin (Neural)"});
    time_.runUntilIdle();
    // The samples are already published but not yet rendered. Cancelling drops them together with
    // the note that a cache served them, hence 0 bytes and the plain completion flag.
    if (c.cancelled) unit->cancelSpeechRequest();
    // Four frames for three samples: the speech runs out within this call, so the completion flag
    // comes with it.
    const Rendered r = render(block, 4);
    EXPECT_EQ(r.flags, c.flags) << c.what;
    EXPECT_EQ(r.bytes, c.cancelled ? 0u : 3u * 4) << c.what;
  }
}
TEST_F(AudioUnitTest, RequestIsSynthesisedOffTheCallerAndDelivered) {
  auto unit = make();
  const RenderBlock block = unit->internalRenderBlock();
  // The reply is filed under the parsed text, in which the three spaces of the request have become
  // one.
  replies_["Hello there."] = {1, 2, 3};
  unit->synthesizeSpeechRequest({"<speak>Hello   there.</speak>",
                                 "com.tanwhisk.quorrel.provider.tovin", "Tovin (Neural)"});
  // The request has returned, yet the synthesizer has not been called: the work waits in the
  // queue.
  EXPECT_TRUE(calls_.empty());

  const Rendered waiting = render(block, 4);  // synthesis not run yet
  EXPECT_EQ(waiting.samples, std::vector<float>(4, 0.0f));
  // No flag while the synthesis is pending. Silence with the completion flag would make the host
  // take the request for finished before its speech came.
  EXPECT_EQ(waiting.flags, 0u);
  EXPECT_EQ(waiting.bytes, 0u);

  time_.runUntilIdle();
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].voice, "Tovin");
  EXPECT_EQ(calls_[0].text, "Hello there.");
  EXPECT_EQ(calls_[0].rate, 1.0f);
  const Rendered done = render(block, 4);
  EXPECT_EQ(done.samples, (std::vector<float>{1, 2, 3, 0}));
  EXPECT_EQ(done.flags, QUORREL_RENDER_ACTION_OFFLINE_COMPLETE);
  EXPECT_EQ(done.bytes, 3u * 4);
  // chars=12 counts "Hello there." after parsing, 5 + 1 + 6. The rms is the root of (1 + 4 + 9) /
  // 3 = 4.6667, which is 2.1602.
  EXPECT_EQ(log_->messages(LogLevel::Default),
            (std::vector<std::string>{
                "synthesizeSpeechRequest voiceID=com.tanwhisk.quorrel.provider.tovin "
                "resolved=Tovin chars=12 rate=1.00",
                "synthesizeSpeechRequest done voice=Tovin samples=3 rms=2.1602",
            }));
  for (const platform::LogRecord& r : log_->records()) {
    EXPECT_EQ(r.subsystem, "com.tanwhisk.quorrel.provider");
    EXPECT_EQ(r.category, "AudioUnit");
  }
}

TEST_F(AudioUnitTest, SecondRequestDuringSynthesisSupersedesTheFirst) {
  auto unit = make();
  const RenderBlock block = unit->internalRenderBlock();
  replies_["First."] = {1, 1};
  replies_["Second."] = {2, 2};
  bool firstSawCancel = false;
  onSynth_ = [&](const std::string& text, const std::function<bool()>& shouldCancel) {
    if (text != "First.") return;
    EXPECT_FALSE(shouldCancel());
    // Called from inside the first request's synthesis. The new generation starts at once on the
    // calling side, so the first request's predicate changes its answer here, while the second job
    // has to wait until the first is done.
    unit->synthesizeSpeechRequest({"Second.", "halvin", ""});
    firstSawCancel = shouldCancel();
  };
  unit->synthesizeSpeechRequest({"First.", "tovin", ""});
  time_.runUntilIdle();

  EXPECT_TRUE(firstSawCancel);
  EXPECT_EQ(calls_.size(), 2u);
  // Each request starts one generation, so two requests end at 2.
  EXPECT_EQ(unit->renderState()->generation(), 2u);
  const Rendered r = render(block, 3);
  // The first synthesis still delivers its {1, 1} after being superseded; publishAudio refuses
  // them, so only the second request's samples are heard.
  EXPECT_EQ(r.samples, (std::vector<float>{2, 2, 0}));
  EXPECT_EQ(r.flags, QUORREL_RENDER_ACTION_OFFLINE_COMPLETE);
}

TEST_F(AudioUnitTest, CancelResetAndDeallocationEndTheRequestAtOnce) {
  struct Case {
    const char* name;
    // A pointer to member, so that one loop body can run all three ways of ending a request.
    void (NeuralSpeechAudioUnit::*end)();
  };
  const Case cases[] = {
      {"cancel", &NeuralSpeechAudioUnit::cancelSpeechRequest},
      {"reset", &NeuralSpeechAudioUnit::reset},
      {"deallocate", &NeuralSpeechAudioUnit::deallocateRenderResources},
  };
  replies_["Late."] = {5, 5, 5};
  for (const Case& c : cases) {
    auto unit = make();
    const RenderBlock block = unit->internalRenderBlock();
    // The queue is not run before the request is ended, so its job is still waiting at that
    // moment.
    unit->synthesizeSpeechRequest({"Late.", "arvelle", ""});
    ((*unit).*c.end)();
    const Rendered now = render(block, 4);
    EXPECT_EQ(now.samples, std::vector<float>(4, 0.0f)) << c.name;
    // An ended request reports completion on the next render call. It does not wait for the queued
    // job, which may be slow to get its turn.
    EXPECT_EQ(now.flags, QUORREL_RENDER_ACTION_OFFLINE_COMPLETE) << c.name;
    time_.runUntilIdle();  // the late result is refused
    EXPECT_EQ(render(block, 4).samples, std::vector<float>(4, 0.0f)) << c.name;
  }
}

// Buffers of the given capacities in floats (-1: no data), each followed by
// a guard that must stay untouched.
class Buffers {
 public:
  // No reply contains this value, so a float that was not written can be told from speech and from
  // silence.
  static constexpr float kGuard = -7.0f;
  static constexpr size_t kGuardFloats = 4;

  // The list struct ends in an array of buffers whose real length depends on the count, so the
  // list is laid out in a byte vector with room for all of them. The storage vector gets its final
  // length first, so the sample pointers put into the list stay valid.
  explicit Buffers(std::vector<int> capacities)
      : storage_(capacities.size()),
        list_(sizeof(QuorrelAudioBufferList) + capacities.size() * sizeof(QuorrelAudioBuffer)) {
    auto* l = list();
    l->mNumberBuffers = static_cast<uint32_t>(capacities.size());
    for (size_t i = 0; i < capacities.size(); ++i) {
      QuorrelAudioBuffer& b = l->mBuffers[i];
      // One channel, no bytes and no data: a capacity of -1 leaves the buffer like this.
      b = {1, 0, nullptr};
      if (capacities[i] < 0) continue;
      // The guard is allocated behind the capacity but left out of the byte size, so a write past
      // the reported size lands in memory the test owns and can inspect.
      storage_[i].assign(static_cast<size_t>(capacities[i]) + kGuardFloats, kGuard);
      b.mDataByteSize = static_cast<uint32_t>(capacities[i]) * 4;
      b.mData = storage_[i].data();
    }
  }
  QuorrelAudioBufferList* list() { return reinterpret_cast<QuorrelAudioBufferList*>(list_.data()); }
  // What buffer i holds within its capacity.
  std::vector<float> contents(size_t i) const {
    // Only for buffers with data: without it the storage is empty and there is no guard to step
    // back over.
    return std::vector<float>(storage_[i].begin(), storage_[i].end() - kGuardFloats);
  }
  // The bytes the render block reports for buffer i, as floats.
  std::vector<float> written(size_t i) {
    const QuorrelAudioBuffer& b = list()->mBuffers[i];
    const float* p = static_cast<const float*>(b.mData);
    return std::vector<float>(p, p + b.mDataByteSize / 4);
  }
  bool guardIntact(size_t i) const {
    for (size_t k = storage_[i].size() - kGuardFloats; k < storage_[i].size(); ++k) {
      if (storage_[i][k] != kGuard) return false;
    }
    return true;
  }

 private:
  std::vector<std::vector<float>> storage_;
  std::vector<unsigned char> list_;
};

TEST_F(AudioUnitTest, RenderBlockFillsEveryBufferWithinItsCapacity) {
  struct Case {
    const char* name;
    std::vector<int> capacities;
    uint32_t frames;
    std::vector<std::vector<float>> contents;  // per buffer with data
    std::vector<uint32_t> bytes;               // per buffer: the byte size after the call
    uint32_t flags;
  };
  constexpr float g = Buffers::kGuard;
  // With capacities 8 and 3, five samples fill 8 frames of the first buffer, reported as 20 bytes;
  // the second gets min(32, 12) = 12 bytes and reports min(20, 12) = 12. A frame count of
  // 0xFFFFFFFF is cut to the 8 / 4 = 2 floats the buffer holds. When the first buffer has no data
  // the call returns early, so the second keeps its guard values and its size of 8. The flags are
  // 0 wherever samples are left over, and 128 is the completion flag.
  const Case cases[] = {
      {"one buffer", {8}, 8, {{1, 2, 3, 4, 5, 0, 0, 0}}, {20}, 128},
      {"two buffers", {8, 8}, 8, {{1, 2, 3, 4, 5, 0, 0, 0}, {1, 2, 3, 4, 5, 0, 0, 0}}, {20, 20}, 128},
      {"second smaller than the speech", {8, 3}, 8, {{1, 2, 3, 4, 5, 0, 0, 0}, {1, 2, 3}}, {20, 12}, 128},
      {"smaller second buffer", {4, 2}, 4, {{1, 2, 3, 4}, {1, 2}}, {16, 8}, 0},
      {"second without data", {3, -1, 3}, 3, {{1, 2, 3}, {}, {1, 2, 3}}, {12, 0, 12}, 0},
      {"buffer smaller than the frame count", {3}, 8, {{1, 2, 3}}, {12}, 0},
      {"frame count beyond any byte size", {2}, 0xFFFFFFFFu, {{1, 2}}, {8}, 0},
      {"no buffer", {}, 8, {}, {}, 128},
      {"first without data", {-1, 2}, 8, {{}, {g, g}}, {0, 8}, 128},
  };
  replies_["Five."] = {1, 2, 3, 4, 5};
  for (const Case& c : cases) {
    // A new unit for each case, so that each starts with all five samples unread.
    auto unit = make();
    const RenderBlock block = unit->internalRenderBlock();
    unit->synthesizeSpeechRequest({"Five.", "arvelle", ""});
    time_.runUntilIdle();

    Buffers buffers(c.capacities);
    uint32_t flags = 0;
    EXPECT_EQ(block(&flags, nullptr, c.frames, 0, buffers.list()), 0) << c.name;
    EXPECT_EQ(flags, c.flags) << c.name;
    for (size_t i = 0; i < c.capacities.size(); ++i) {
      EXPECT_EQ(buffers.list()->mBuffers[i].mDataByteSize, c.bytes[i]) << c.name << " buffer " << i;
      // A buffer without data has no storage to compare; its byte size, checked above, must have
      // stayed 0.
      if (c.capacities[i] < 0) continue;
      EXPECT_EQ(buffers.contents(i), c.contents[i]) << c.name << " buffer " << i;
      EXPECT_TRUE(buffers.guardIntact(i)) << c.name << " buffer " << i;
    }
  }
}

TEST_F(AudioUnitTest, SmallBuffersLoseNoSamples) {
  auto unit = make();
  const RenderBlock block = unit->internalRenderBlock();
  replies_["Five."] = {1, 2, 3, 4, 5};
  unit->synthesizeSpeechRequest({"Five.", "arvelle", ""});
  time_.runUntilIdle();

  Buffers small({3});
  uint32_t flags = 0;
  // 512 frames are asked for, but the buffer holds 3. Only the 3 samples that fit are taken from
  // the render state, and the other two wait for the next call.
  block(&flags, nullptr, 512, 0, small.list());
  EXPECT_EQ(small.written(0), (std::vector<float>{1, 2, 3}));
  // Not complete yet: two samples are still to come.
  EXPECT_EQ(flags, 0u);
  const Rendered rest = render(block, 4);
  EXPECT_EQ(rest.samples, (std::vector<float>{4, 5, 0, 0}));
  EXPECT_EQ(rest.flags, QUORREL_RENDER_ACTION_OFFLINE_COMPLETE);
}

TEST_F(AudioUnitTest, FactoryNotesTheLastUnitWhileItLivesAndReportsFormatFailure) {
  AudioUnitFactory factory(services());
  UnitError error;
  // The description is empty; create() does not read it.
  auto first = factory.createAudioUnitWithComponentDescription({}, &error);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(factory.audioUnit(), first);
  auto second = factory.createAudioUnitWithComponentDescription({}, &error);
  EXPECT_NE(second, first);
  EXPECT_EQ(factory.audioUnit(), second);
  // The factory does not keep it: let go, the unit is gone.
  const std::weak_ptr<NeuralSpeechAudioUnit> weak = second;
  // Drops the test's only reference. If the factory held a shared pointer of its own, the weak one
  // would not expire.
  second.reset();
  EXPECT_TRUE(weak.expired());
  // The first unit is still alive, but the factory notes only the latest one and does not fall
  // back to an earlier one.
  EXPECT_EQ(factory.audioUnit(), nullptr);

  NeuralSpeechAudioUnit::Services failing = services();
  // A format that cannot be made is the one failure create() reports itself: null, with code -1 in
  // the unit's error domain.
  failing.makeFormat = [](double, uint32_t) { return std::optional<AudioFormat>(); };
  EXPECT_EQ(NeuralSpeechAudioUnit::create({}, failing, &error), nullptr);
  EXPECT_EQ(error, (UnitError{"com.tanwhisk.quorrel", -1}));
  EXPECT_EQ(standardFormat(24000, 0), std::nullopt);
  EXPECT_EQ(standardFormat(0, 1), std::nullopt);
}

// A request's samples may come in stretches: they play on without a gap,
// and the log line counts them all.
TEST_F(AudioUnitTest, StretchesOfOneRequestPlayAsOne) {
  NeuralSpeechAudioUnit::Services s = services();
  s.synthesize = [](const std::string&, const std::string&, float, const std::function<bool()>&,
                    const SampleSink& deliver) {
    deliver({1, 2, 3}, false, true);
    deliver({4, 5}, false, true);
    // The end may come as a separate, empty stretch. It adds nothing to the count, but without it
    // the request would never be complete.
    deliver({}, true, true);
  };
  auto unit = NeuralSpeechAudioUnit::create({}, s, nullptr);
  const RenderBlock block = unit->internalRenderBlock();
  unit->synthesizeSpeechRequest({"Long.", "arvelle", ""});
  time_.runUntilIdle();
  const Rendered r = render(block, 8);
  EXPECT_EQ(r.samples, (std::vector<float>{1, 2, 3, 4, 5, 0, 0, 0}));
  EXPECT_EQ(r.bytes, 5u * 4);
  EXPECT_EQ(r.flags, QUORREL_RENDER_ACTION_OFFLINE_COMPLETE);
  // The sum runs across the stretches: (1 + 4 + 9 + 16 + 25) / 5 = 11, whose root is 3.3166.
  EXPECT_EQ(log_->messages(LogLevel::Default).back(),
            "synthesizeSpeechRequest done voice=Arvelle samples=5 rms=3.3166");
}

// A request ended while it is synthesised (cancelled, reset, deallocated
// or superseded) logs the samples it delivered before it ended, never a
// "done" for samples the render block refused.
TEST_F(AudioUnitTest, AnEndedRequestLogsWhatItDelivered) {
  struct Case {
    const char* name;
    size_t endAfter;  // stretches delivered before the request ends
    // Whether the scripted synthesizer obeys a refusal. One that goes on delivering must not cause
    // a second closing line.
    bool stopWhenRefused;
    std::string line;
  };
  // Ended before the first stretch, both deliveries are refused and the count stays 0. Ended after
  // it, the 3 accepted samples count and the 2 refused ones do not. The value 9 lies beyond the
  // two stretches, so that request is never ended.
  const Case cases[] = {
      {"ended before its one stretch", 0, false, "synthesizeSpeechRequest cancelled voice=Tovin samples=0"},
      {"ended after a stretch", 1, false, "synthesizeSpeechRequest cancelled voice=Tovin samples=3"},
      {"synthesis stops at the refusal", 1, true, "synthesizeSpeechRequest cancelled voice=Tovin samples=3"},
      {"never ended", 9, false, "synthesizeSpeechRequest done voice=Tovin samples=5 rms=3.3166"},
  };
  for (const Case& c : cases) {
    // A fresh log for each case, replaced before services() copies the pointer, so that the line
    // count below belongs to this case alone.
    log_ = std::make_shared<platform::MemoryLogSink>();
    // Declared before the services because the synthesizer captures it by reference; it is
    // assigned further down, before any job can run.
    std::shared_ptr<NeuralSpeechAudioUnit> unit;
    NeuralSpeechAudioUnit::Services s = services();
    s.synthesize = [&](const std::string&, const std::string&, float, const std::function<bool()>&,
                       const SampleSink& deliver) {
      const std::vector<std::vector<float>> stretches = {{1, 2, 3}, {4, 5}};
      for (size_t i = 0; i < stretches.size(); ++i) {
        if (i == c.endAfter) unit->cancelSpeechRequest();
        if (!deliver(stretches[i], i + 1 == stretches.size(), true) && c.stopWhenRefused) return;
      }
    };
    unit = NeuralSpeechAudioUnit::create({}, s, nullptr);
    const RenderBlock block = unit->internalRenderBlock();
    unit->synthesizeSpeechRequest({"Two stretches.", "tovin", ""});
    time_.runUntilIdle();
    const std::vector<std::string> lines = log_->messages(LogLevel::Default);
    // One line for the request and one for its end. Fatal when it fails, because the next check
    // reads the second line.
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[1], c.line) << c.name;
  }
}

// A failing synthesis ends its request (logged); a request superseded before
// its turn is not synthesised at all.
TEST_F(AudioUnitTest, FailedOrSupersededSynthesisEndsTheRequest) {
  NeuralSpeechAudioUnit::Services s = services();
  s.synthesize = [this](const std::string&, const std::string& text, float, const std::function<bool()>&,
                        const SampleSink&) {
    // Recorded before the throw, so that an attempted synthesis counts even though it fails.
    calls_.push_back({"", text, 1.0f});
    throw std::runtime_error("no memory left");
  };
  auto unit = NeuralSpeechAudioUnit::create({}, s, nullptr);
  const RenderBlock block = unit->internalRenderBlock();
  unit->synthesizeSpeechRequest({"Skipped.", "arvelle", ""});
  // Starts a new generation while the first job is still queued; that job finds itself superseded
  // when its turn comes and returns without calling the synthesizer.
  unit->synthesizeSpeechRequest({"Failing.", "arvelle", ""});
  time_.runUntilIdle();
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].text, "Failing.");
  EXPECT_EQ(log_->messages(LogLevel::Error),
            std::vector<std::string>{"synthesizeSpeechRequest failed: no memory left"});
  // The job catches the exception and publishes an empty final stretch, which is what lets this
  // call report completion.
  EXPECT_EQ(render(block, 4).flags, QUORREL_RENDER_ACTION_OFFLINE_COMPLETE);
}

// The same unit through the C table the plug-in exports.
TEST_F(AudioUnitTest, CInterfaceReachesTheUnit) {
  AudioUnitFactory factory(services());
  const QuorrelProviderFactory f = providerInterface(factory);
  QuorrelError error{};
  // The description may be null in the C interface.
  QuorrelAudioUnit* unit = f.createAudioUnitWithComponentDescription(f.factory, nullptr, &error);
  ASSERT_NE(unit, nullptr);

  std::vector<std::string> voices;
  f.speechVoices(
      unit,
      [](void* context, const QuorrelVoice* v) {
        std::ostringstream line;
        line << v->identifier << '|' << v->name << '|' << v->gender << '|' << v->version << '|'
             << v->voiceSize;
        for (size_t i = 0; i < v->supportedLanguageCount; ++i) line << '|' << v->supportedLanguages[i];
        static_cast<std::vector<std::string>*>(context)->push_back(line.str());
      },
      &voices);
  ASSERT_EQ(voices.size(), 6u);
  // The third field is the gender as a number, 1 for male.
  EXPECT_EQ(voices[1], "tovin|Tovin (Neural)|1|1.0.0|65000000|en-US|en-GB|en-AU");

  QuorrelAudioFormat format{};
  EXPECT_EQ(f.outputBusCount(unit), 1u);
  ASSERT_TRUE(f.outputBusFormat(unit, 0, &format));
  EXPECT_EQ(format.sampleRate, 24000);
  EXPECT_EQ(format.channelCount, 1u);
  EXPECT_EQ(format.commonFormat, QUORREL_AUDIO_FORMAT_FLOAT32);
  EXPECT_FALSE(format.interleaved);
  // There is one output bus, so index 1 is past the end and is answered with false.
  EXPECT_FALSE(f.outputBusFormat(unit, 1, &format));
  size_t count = 0;
  const int32_t* caps = f.channelCapabilities(unit, &count);
  EXPECT_EQ(std::vector<int32_t>(caps, caps + count), (std::vector<int32_t>{0, 1}));
  EXPECT_FALSE(f.canProcessInPlace(unit));
  EXPECT_TRUE(f.allocateRenderResources(unit, &error));

  replies_["Hi."] = {0.5f, 0.25f};
  // A null voice name is allowed: the identifier alone resolves the voice.
  const QuorrelSpeechRequest request{"Hi.", "com.tanwhisk.quorrel.provider.linnow", nullptr};
  f.synthesizeSpeechRequest(unit, &request);
  time_.runUntilIdle();
  EXPECT_EQ(calls_.back().voice, "Linnow");
  QuorrelRenderBlock block = f.internalRenderBlock(unit);
  float out[4];
  QuorrelAudioBufferList list{1, {{1, sizeof out, out}}};
  uint32_t flags = 0;
  // The render function takes its state through the context, since a C function pointer carries
  // none.
  EXPECT_EQ(block.render(block.context, &flags, nullptr, 4, 0, &list, nullptr, nullptr), 0);
  EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{0.5f, 0.25f, 0, 0}));
  EXPECT_EQ(list.mBuffers[0].mDataByteSize, 2u * 4);
  EXPECT_EQ(flags, QUORREL_RENDER_ACTION_OFFLINE_COMPLETE);

  // Releasing the unit ends its request; the render block stays safe.
  f.synthesizeSpeechRequest(unit, &request);
  time_.runUntilIdle();
  // The samples are ready but not rendered. Destroying the unit cancels its request, so the block,
  // which outlives the unit, must give silence and completion instead of those samples.
  f.releaseAudioUnit(unit);
  // The call before left the speech length, 8 bytes, in this field. It has to be the full capacity
  // again, or only two of the four floats would be overwritten with silence.
  list.mBuffers[0].mDataByteSize = sizeof out;
  flags = 0;
  EXPECT_EQ(block.render(block.context, &flags, nullptr, 4, 0, &list, nullptr, nullptr), 0);
  EXPECT_EQ(std::vector<float>(out, out + 4), std::vector<float>(4, 0.0f));
  EXPECT_EQ(list.mBuffers[0].mDataByteSize, 0u);
  EXPECT_EQ(flags, QUORREL_RENDER_ACTION_OFFLINE_COMPLETE);
  // The block is released separately from the unit, and here after it.
  block.release(block.context);

  NeuralSpeechAudioUnit::Services failing = services();
  failing.makeFormat = [](double, uint32_t) { return std::optional<AudioFormat>(); };
  AudioUnitFactory failingFactory(failing);
  const QuorrelProviderFactory g = providerInterface(failingFactory);
  EXPECT_EQ(g.createAudioUnitWithComponentDescription(g.factory, nullptr, &error), nullptr);
  EXPECT_STREQ(error.domain, "com.tanwhisk.quorrel");
  // The unit's own error passes through the C interface unchanged, with -1 and not the -2 given
  // for bad handles and caught exceptions.
  EXPECT_EQ(error.code, -1);
}

// Handles are never given out twice: fifty create/release cycles of a unit
// and its render block give a hundred different handles, and every released
// one stays unknown while later units live, so a host still rendering on a
// released block never reads another unit's samples.
TEST_F(AudioUnitTest, CInterfaceNeverGivesOutAReleasedHandleAgain) {
  AudioUnitFactory factory(services());
  const QuorrelProviderFactory f = providerInterface(factory);
  replies_["Hi."] = {0.5f, 0.25f};
  const QuorrelSpeechRequest request{"Hi.", "tovin", nullptr};
  // Units and render blocks go into the same set, so a unit's handle equal to a block's would be
  // noticed too. Two per cycle make the hundred.
  std::set<const void*> given;
  std::vector<QuorrelAudioUnit*> releasedUnits;
  std::vector<void*> releasedBlocks;
  // Taken from the block of a null unit: the function is the same for every block, and the context
  // chooses which one is rendered.
  const QuorrelRenderFunction render = f.internalRenderBlock(nullptr).render;
  ::testing::internal::CaptureStderr();
  for (int cycle = 0; cycle < 50; ++cycle) {
    QuorrelAudioUnit* unit = f.createAudioUnitWithComponentDescription(f.factory, nullptr, nullptr);
    ASSERT_NE(unit, nullptr);
    const QuorrelRenderBlock block = f.internalRenderBlock(unit);
    EXPECT_TRUE(given.insert(unit).second) << "unit of cycle " << cycle;
    EXPECT_TRUE(given.insert(block.context).second) << "render block of cycle " << cycle;
    f.synthesizeSpeechRequest(unit, &request);
    // The live unit's samples are made ready before the released blocks are rendered, so a
    // released handle that led to the live unit would take them and fail the checks on both sides.
    time_.runUntilIdle();
    // By the last cycle there are 49 released units, each asked again while a later one is alive.
    for (QuorrelAudioUnit* released : releasedUnits) EXPECT_EQ(f.outputBusCount(released), 0u) << cycle;
    for (void* released : releasedBlocks) {
      float out[2] = {-1, -1};
      QuorrelAudioBufferList list{1, {{1, sizeof out, out}}};
      uint32_t flags = 0;
      render(released, &flags, nullptr, 2, 0, &list, nullptr, nullptr);
      // The size is set to 0, so the host finds no speech in the buffer, and the completion flag
      // tells it to stop rendering.
      EXPECT_EQ(list.mBuffers[0].mDataByteSize, 0u) << cycle;
      EXPECT_EQ(flags, QUORREL_RENDER_ACTION_OFFLINE_COMPLETE) << cycle;
    }
    // The live unit's samples are all still there.
    float out[2] = {};
    QuorrelAudioBufferList list{1, {{1, sizeof out, out}}};
    uint32_t flags = 0;
    block.render(block.context, &flags, nullptr, 2, 0, &list, nullptr, nullptr);
    EXPECT_EQ(std::vector<float>(out, out + 2), (std::vector<float>{0.5f, 0.25f})) << cycle;
    block.release(block.context);
    f.releaseAudioUnit(unit);
    releasedUnits.push_back(unit);
    releasedBlocks.push_back(block.context);
  }
  const std::string refused = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(refused.find("error: outputBusCount called with an unknown audio unit"), std::string::npos);
  EXPECT_NE(refused.find("error: render called with an unknown render block"), std::string::npos);
}

// Every function of the C table takes any handle and argument: a null,
// unknown or released handle, or a failure inside, is logged and gives a
// neutral result, never a crash or an exception in the host.
TEST_F(AudioUnitTest, CInterfaceRefusesBadHandlesAndContainsFailures) {
  AudioUnitFactory factory(services());
  const QuorrelProviderFactory f = providerInterface(factory);
  QuorrelAudioUnit* released = f.createAudioUnitWithComponentDescription(f.factory, nullptr, nullptr);
  ASSERT_NE(released, nullptr);
  f.releaseAudioUnit(released);
  int notAUnit = 0;
  // A null handle, the address of something that was never a unit, and a handle that was valid
  // until its release.
  QuorrelAudioUnit* const bad[] = {nullptr, reinterpret_cast<QuorrelAudioUnit*>(&notAUnit), released};

  ::testing::internal::CaptureStderr();
  for (QuorrelAudioUnit* unit : bad) {
    QuorrelError error{};
    QuorrelAudioFormat format{};
    // Starts at 7, so that the 0 expected below must have been written by the call and is not
    // merely left over.
    size_t count = 7;
    const QuorrelSpeechRequest request{"Hello.", "tovin", nullptr};
    EXPECT_EQ(f.outputBusCount(unit), 0u);
    EXPECT_FALSE(f.outputBusFormat(unit, 0, &format));
    EXPECT_EQ(f.channelCapabilities(unit, &count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(f.canProcessInPlace(unit));
    EXPECT_FALSE(f.allocateRenderResources(unit, &error));
    EXPECT_EQ(error.code, -2);
    // The visitor must not be called at all for a bad handle.
    f.speechVoices(unit, [](void*, const QuorrelVoice*) { ADD_FAILURE(); }, nullptr);
    f.setSpeechVoices(unit, nullptr, 0);
    f.synthesizeSpeechRequest(unit, &request);
    f.cancelSpeechRequest(unit);
    f.reset(unit);
    f.deallocateRenderResources(unit);
    // Even a bad unit gives a block that can be called and released. It completes on its first
    // call, so a host that did not check the unit does not render forever.
    QuorrelRenderBlock block = f.internalRenderBlock(unit);
    float out[2] = {-1, -1};
    QuorrelAudioBufferList list{1, {{1, sizeof out, out}}};
    uint32_t flags = 0;
    EXPECT_EQ(block.render(block.context, &flags, nullptr, 2, 0, &list, nullptr, nullptr), 0);
    EXPECT_EQ(flags, QUORREL_RENDER_ACTION_OFFLINE_COMPLETE);
    EXPECT_EQ(list.mBuffers[0].mDataByteSize, 0u);
    block.release(block.context);
    // For the released unit this is a second release, which is logged and otherwise ignored.
    f.releaseAudioUnit(unit);
  }
  // An unknown factory and an unknown render block.
  QuorrelError error{};
  EXPECT_EQ(f.createAudioUnitWithComponentDescription(reinterpret_cast<QuorrelAudioUnitFactory*>(&notAUnit),
                                                      nullptr, &error),
            nullptr);
  EXPECT_STREQ(error.domain, "com.tanwhisk.quorrel");
  EXPECT_EQ(error.code, -2);
  uint32_t flags = 0;
  // Unknown context and no output list together: the flag is still set, as the one thing the call
  // can report.
  f.internalRenderBlock(nullptr).render(&notAUnit, &flags, nullptr, 4, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(flags, QUORREL_RENDER_ACTION_OFFLINE_COMPLETE);
  const std::string refused = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(refused.find("error: releaseAudioUnit called with an unknown audio unit"), std::string::npos)
      << refused;
  EXPECT_NE(refused.find("error: createAudioUnitWithComponentDescription called with an unknown factory"),
            std::string::npos);
  EXPECT_NE(refused.find("error: render called with an unknown render block"), std::string::npos);

  // Bad arguments and failures inside, on a live unit: logged on its log.
  QuorrelAudioUnit* unit = f.createAudioUnitWithComponentDescription(f.factory, nullptr, nullptr);
  f.synthesizeSpeechRequest(unit, nullptr);
  // Three voices are announced but no array is given. The call is refused and the list stays as it
  // was, which the count of six below confirms.
  f.setSpeechVoices(unit, nullptr, 3);
  EXPECT_EQ(f.outputBusCount(unit), 1u);
  // An exception must not travel through the C interface into the host, so the one the visitor
  // throws is caught there and logged.
  f.speechVoices(unit, [](void*, const QuorrelVoice*) { throw std::runtime_error("visitor gave up"); },
                 nullptr);
  size_t voices = 0;
  // The visit after the failed one goes through all the voices again, so the failure left nothing
  // locked or half done.
  f.speechVoices(unit, [](void* n, const QuorrelVoice*) { ++*static_cast<size_t*>(n); }, &voices);
  EXPECT_EQ(voices, 6u);
  f.releaseAudioUnit(unit);
  EXPECT_EQ(log_->messages(LogLevel::Error),
            (std::vector<std::string>{"synthesizeSpeechRequest called without a request",
                                      "setSpeechVoices called without its voices",
                                      "speechVoices failed: visitor gave up"}));

  NeuralSpeechAudioUnit::Services throwing = services();
  // Thrown while the unit is being constructed. There is no unit yet whose log could take the
  // message, so it goes to stderr, and the caller gets null with code -2.
  throwing.makeQueue = [](const std::string&) -> std::unique_ptr<platform::TaskQueue> {
    throw std::bad_alloc();
  };
  AudioUnitFactory throwingFactory(throwing);
  const QuorrelProviderFactory g = providerInterface(throwingFactory);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(g.createAudioUnitWithComponentDescription(g.factory, nullptr, &error), nullptr);
  EXPECT_EQ(error.code, -2);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "error: createAudioUnitWithComponentDescription failed: std::bad_alloc"),
            std::string::npos);
}

}  // namespace
}  // namespace quorrel
