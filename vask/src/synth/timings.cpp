/*
 * Keeps one process-wide table of atomic counters: a slot per span and a histogram of decoder
 * calls by frames. A Scope reads the clock when built and passes the elapsed time to add() when
 * destroyed; add() and add_batch() drop what they get while recording is off. Readers load each
 * counter separately, so totals taken during recording may mix figures from before and after an
 * add().
 */
#include "vask/src/synth/timings.h"

#include <algorithm>
#include <atomic>

namespace vask::synth::timings {
namespace {

constexpr size_t kSpans = static_cast<size_t>(Span::kCount);

struct Slot {
  std::atomic<int64_t> ns{0}, count{0}, units{0}, first_ns{0};
};

struct Figures {
  std::atomic<bool> on{false};
  std::array<Slot, kSpans> slots;
  std::array<std::atomic<int64_t>, std::tuple_size_v<Batches>> batches{};
};

Figures& figures() {
  static Figures f;
  return f;
}

}  // namespace

void enable(bool on) { figures().on.store(on, std::memory_order_relaxed); }

bool enabled() { return figures().on.load(std::memory_order_relaxed); }

void reset() {
  Figures& f = figures();
  for (Slot& s : f.slots) {
    s.ns = 0;
    s.count = 0;
    s.units = 0;
    s.first_ns = 0;
  }
  for (std::atomic<int64_t>& b : f.batches) b = 0;
}

Totals total(Span span) {
  const Slot& s = figures().slots[static_cast<size_t>(span)];
  return Totals{s.ns.load(), s.count.load(), s.units.load(), s.first_ns.load()};
}

Batches decode_batches() {
  Batches out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = figures().batches[i].load();
  return out;
}

void add(Span span, std::chrono::nanoseconds duration, int64_t units) {
  if (!enabled()) return;
  Slot& s = figures().slots[static_cast<size_t>(span)];
  const int64_t ns = duration.count();
  // fetch_add returns the old count, so only the first occurrence after a reset sees 0 and stores
  // its duration.
  if (s.count.fetch_add(1, std::memory_order_relaxed) == 0) s.first_ns.store(ns, std::memory_order_relaxed);
  s.ns.fetch_add(ns, std::memory_order_relaxed);
  s.units.fetch_add(units, std::memory_order_relaxed);
}

void add_batch(size_t frames) {
  if (!enabled()) return;
  auto& batches = figures().batches;
  // Larger calls share the last entry: 20 frames count in entry 16.
  batches[std::min(frames, batches.size() - 1)].fetch_add(1, std::memory_order_relaxed);
}

// The switch is read once here, so a scope begun while off records nothing even if recording
// starts before it ends.
Scope::Scope(Span span, int64_t units) : span_(span), units_(units), on_(enabled()) {
  if (on_) start_ = std::chrono::steady_clock::now();
}

Scope::~Scope() {
  if (on_) add(span_, std::chrono::steady_clock::now() - start_, units_);
}

}  // namespace vask::synth::timings
