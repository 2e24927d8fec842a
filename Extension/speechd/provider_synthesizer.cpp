/*
 * Drives a speech plug-in through its table of C functions and presents it as a Synthesizer.
 * loadProviderSynthesizer obtains the table from providerFactory, creates an audio unit, allocates
 * its render resources and hands the unit to a ProviderSynthesizer, which owns it from then on.
 * Speech is asked for with request and then pulled by the caller, one buffer for each render call.
 * Failures before the object exists come back as text instead of an exception.
 */
#include "Extension/speechd/provider_synthesizer.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/speech_dispatcher.h"
#include "speech/provider_abi/quorrel_provider.h"

namespace quorrel::speechd {
namespace {

namespace fs = std::filesystem;
namespace sd = platform::speech_dispatcher;

// Building a std::string from a null pointer is undefined, so a null C string becomes an empty
// one.
std::string text(const char* s) { return s != nullptr ? s : ""; }

// The two vectors run in parallel: index i is the same voice in both. Genders are collected apart
// because voiceTypes takes the whole list at once.
struct Listed {
  std::vector<Voice> voices;
  std::vector<sd::Gender> genders;
};

void addVoice(void* context, const QuorrelVoice* v) {
  auto& listed = *static_cast<Listed*>(context);
  const std::string displayName = text(v->name);
  listed.voices.push_back({
      .name = sd::voiceName(displayName),
      .language = v->primaryLanguageCount > 0 ? text(v->primaryLanguages[0]) : "",
      .identifier = QUORREL_PROVIDER_VOICE_PREFIX + text(v->identifier),
      .displayName = displayName,
      .voiceType = std::nullopt,
  });
  listed.genders.push_back(v->gender == QUORREL_VOICE_GENDER_FEMALE ? sd::Gender::female
                           : v->gender == QUORREL_VOICE_GENDER_MALE ? sd::Gender::male
                                                                    : sd::Gender::unspecified);
}

class ProviderSynthesizer final : public Synthesizer {
 public:
  // Relies on speechVoices making its addVoice calls before it returns, as `listed` is a local
  // that is read straight afterwards.
  ProviderSynthesizer(const QuorrelProviderFactory& f, QuorrelAudioUnit* unit)
      : f_(f), unit_(unit), block_(f.internalRenderBlock(unit)) {
    Listed listed;
    f_.speechVoices(unit_, addVoice, &listed);
    const auto types = sd::voiceTypes(listed.genders);
    for (size_t i = 0; i < listed.voices.size(); ++i) listed.voices[i].voiceType = types[i];
    voices_ = std::move(listed.voices);
  }
  // The unit goes last because cancelling and deallocating still take it as an argument.
  ~ProviderSynthesizer() override {
    f_.cancelSpeechRequest(unit_);
    block_.release(block_.context);
    f_.deallocateRenderResources(unit_);
    f_.releaseAudioUnit(unit_);
  }

  const std::vector<Voice>& voices() const override { return voices_; }

  void request(const std::string& ssml, const Voice& voice) override {
    // The struct only borrows the characters of these strings; the caller's references keep them
    // alive during the call.
    const QuorrelSpeechRequest r{ssml.c_str(), voice.identifier.c_str(), voice.displayName.c_str()};
    f_.synthesizeSpeechRequest(unit_, &r);
  }

  void cancel() override { f_.cancelSpeechRequest(unit_); }

  Rendered render(std::span<float> buffer) override {
    // The cap keeps the byte count within 32 bits: 1,048,576 frames of 4 bytes are 4,194,304
    // bytes. A longer buffer is filled only in part, and `frames` in the result tells how far.
    const auto frames = static_cast<uint32_t>(std::min<size_t>(buffer.size(), 1 << 20));
    QuorrelAudioBufferList list{1, {{1, frames * static_cast<uint32_t>(sizeof(float)), buffer.data()}}};
    QuorrelAudioTimeStamp stamp{};
    stamp.mSampleTime = sampleTime_;
    stamp.mRateScalar = 1;
    uint32_t flags = 0;
    block_.render(block_.context, &flags, &stamp, frames, 0, &list, nullptr, nullptr);
    // Counts frames asked for, padding included, and runs on across requests: two calls of 480
    // frames are stamped 0 and 480.
    sampleTime_ += frames;
    // The unit reports how much of the buffer is speech: the rest of the call
    // that ends a request, or of one that waited in vain, is padding.
    Rendered r;
    // mDataByteSize goes in as the buffer's size and is read back as the speech written, so 1200
    // bytes mean 300 frames. The minimum keeps the count within what was asked for.
    r.frames = std::min<size_t>(list.mBuffers[0].mDataByteSize / sizeof(float), frames);
    r.finished = (flags & QUORREL_RENDER_ACTION_OFFLINE_COMPLETE) != 0;
    r.synthesised = (flags & QUORREL_RENDER_ACTION_NO_SYNTHESIS) == 0;
    return r;
  }

 private:
  const QuorrelProviderFactory& f_;
  QuorrelAudioUnit* const unit_;
  const QuorrelRenderBlock block_;
  std::vector<Voice> voices_;
  double sampleTime_ = 0;
};

// The plug-in's table, loaded once for the process.
base::Expected<const QuorrelProviderFactory*, std::string> providerFactory(const fs::path& path) {
  // The lock spans the whole load, so two threads cannot both run it. After a success `path` is
  // ignored; a failure is not remembered, so the next call tries again.
  static std::mutex mu;
  static const QuorrelProviderFactory* loaded = nullptr;
  std::lock_guard lock(mu);
  if (loaded != nullptr) return loaded;
  void* plugin = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) return base::unexpected("cannot load " + path.string() + ": " + text(dlerror()));
  const auto entry = reinterpret_cast<QuorrelProviderEntry>(dlsym(plugin, QUORREL_PROVIDER_ENTRY_SYMBOL));
  const QuorrelProviderFactory* f = entry != nullptr ? entry() : nullptr;
  if (f == nullptr) {
    return base::unexpected(path.string() + " has no " + QUORREL_PROVIDER_ENTRY_SYMBOL);
  }
  // Runs before `loaded` is set, so no caller receives a table that has not been through this
  // call.
  f->beginRequestWithExtensionContext(f->factory, nullptr);
  loaded = f;
  return loaded;
}

}  // namespace

base::Expected<std::unique_ptr<Synthesizer>, std::string> loadProviderSynthesizer(const fs::path& path) {
  ASSIGN_OR_RETURN(const QuorrelProviderFactory* f, providerFactory(path));
  const QuorrelComponentDescription description{};
  QuorrelError error{};
  QuorrelAudioUnit* unit = f->createAudioUnitWithComponentDescription(f->factory, &description, &error);
  if (unit == nullptr) {
    return base::unexpected("no audio unit: " + std::string(error.domain) + " " + std::to_string(error.code));
  }
  if (!f->allocateRenderResources(unit, &error)) {
    // No ProviderSynthesizer owns the unit yet, so it has to be released by hand here.
    f->releaseAudioUnit(unit);
    return base::unexpected("cannot allocate render resources: " + std::string(error.domain) + " " +
                            std::to_string(error.code));
  }
  return std::unique_ptr<Synthesizer>(std::make_unique<ProviderSynthesizer>(*f, unit));
}

}  // namespace quorrel::speechd
