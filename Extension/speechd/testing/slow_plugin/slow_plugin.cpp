// For tests: a plug-in in the place of the speech extension's that hands
// every call on to the extension's plug-in ("QuorrelSpeechProvider.real.so"
// beside it) but holds each request's audio back until kSynthesisSeconds
// after the request, as a synthesis that takes that long would; a cancel or
// a new request lets a waiting render call go at once. The samples are the
// extension's own.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "speech/provider_abi/quorrel_provider.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kSynthesisSeconds = 1.8;

const QuorrelProviderFactory* real = nullptr;
QuorrelProviderFactory table;

std::mutex mu;
std::condition_variable changed;
Clock::time_point readyAt;
uint64_t generation = 0;

void synthesize(QuorrelAudioUnit* unit, const QuorrelSpeechRequest* request) {
  {
    std::lock_guard lock(mu);
    readyAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSynthesisSeconds));
    ++generation;
  }
  changed.notify_all();
  real->synthesizeSpeechRequest(unit, request);
}

void cancel(QuorrelAudioUnit* unit) {
  {
    std::lock_guard lock(mu);
    readyAt = Clock::now();
    ++generation;
  }
  changed.notify_all();
  real->cancelSpeechRequest(unit);
}

struct Block {
  QuorrelRenderBlock inner;
};

int32_t render(void* context, uint32_t* flags, const QuorrelAudioTimeStamp* stamp, uint32_t frames, int64_t bus,
               QuorrelAudioBufferList* data, const void* events, const void* pull) {
  {
    std::unique_lock lock(mu);
    const uint64_t asked = generation;
    changed.wait_until(lock, readyAt, [&] { return generation != asked || Clock::now() >= readyAt; });
  }
  const QuorrelRenderBlock& inner = static_cast<Block*>(context)->inner;
  return inner.render(inner.context, flags, stamp, frames, bus, data, events, pull);
}

void release(void* context) {
  auto* block = static_cast<Block*>(context);
  block->inner.release(block->inner.context);
  delete block;
}

QuorrelRenderBlock renderBlock(QuorrelAudioUnit* unit) {
  auto* block = new Block{real->internalRenderBlock(unit)};
  return QuorrelRenderBlock{render, block, release};
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const QuorrelProviderFactory* quorrel_provider_factory(void) {
  static const QuorrelProviderFactory* made = [] () -> const QuorrelProviderFactory* {
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&quorrel_provider_factory), &self) == 0 || self.dli_fname == nullptr) {
      return nullptr;
    }
    std::string path = self.dli_fname;
    path = path.substr(0, path.rfind('/') + 1) + "QuorrelSpeechProvider.real.so";
    void* plugin = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const auto entry =
        plugin != nullptr ? reinterpret_cast<QuorrelProviderEntry>(dlsym(plugin, QUORREL_PROVIDER_ENTRY_SYMBOL)) : nullptr;
    real = entry != nullptr ? entry() : nullptr;
    if (real == nullptr) return nullptr;
    table = *real;
    table.synthesizeSpeechRequest = synthesize;
    table.cancelSpeechRequest = cancel;
    table.internalRenderBlock = renderBlock;
    return &table;
  }();
  return made;
}
