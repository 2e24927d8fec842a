// One latent frame of the flow language model at the reference size
// (transformer width 1024, 16 heads, 6 layers, feed-forward 4096, q8_0
// linear layers; flow network width 512, depth 6, latents of 32 values):
// transformer step, end-of-speech head and flow decoding with 1 and 4
// integration steps, on 1 and 4 threads, from a state primed with 128
// positions. Random weights, written once to a temporary GGUF file.
//
// Counters: "frame_ms" per frame; "read_ms" the time to stream every weight
// byte of the model once at the read bandwidth measured in the same run on
// the same threads; "ratio" = frame_ms / read_ms. BM_FlowDecode times the
// flow part alone (noise, head, integration) for the split, and
// BM_FlowDecodePlain the same integration with one full flow-network pass
// per step (nothing computed ahead), for the gain of the precomputed
// condition terms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "tensor/gguf.h"
#include "tensor/linear.h"
#include "tensor/ops.h"
#include "tensor/pool.h"
#include "tensor/weights.h"
#include "vask/src/flow_lm.h"
#include "vask/src/tts_model.h"

namespace {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

constexpr int64_t kD = 1024, kHeads = 16, kLayers = 6, kFf = 4096;
constexpr int64_t kFlow = 512, kDepth = 6, kLatent = 32, kBins = 64;
// The state holds at most 256 positions and starts with 128 of them filled, so BM_FlowFrame has
// room for 128 more before it must rewind.
constexpr uint64_t kBudget = 256, kPrimed = 128;

// Fills n floats from a 64-bit linear congruential generator, so the same seed gives the same
// weights on every run. The odd multiplier spreads small consecutive seeds far apart.
std::vector<float> values(int64_t n, uint64_t seed, float amp) {
  std::vector<float> v(static_cast<size_t>(n));
  uint64_t s = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (float& x : v) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes 16 of the upper bits, since the low bits of such a generator repeat with short
    // periods. The result lies in [-amp, amp): 0 gives -amp, 32768 gives 0 and 65535 gives just
    // under amp.
    x = amp * (static_cast<float>((s >> 40) & 0xFFFF) / 32768.0f - 1.0f);
  }
  return v;
}

// The sizes set here must agree with the tensor shapes that build() writes; for example, lut_dim
// is the column count of the embedding table.
vask::TTSConfig config(uint64_t steps) {
  vask::TTSConfig c;
  vask::FlowLMConfig& f = c.flow_lm;
  f.d_model = kD;
  f.num_heads = kHeads;
  f.num_layers = kLayers;
  f.dim_feedforward = kFf;
  f.n_bins = kBins;
  f.lut_dim = kD;
  f.flow_dim = kFlow;
  f.flow_depth = kDepth;
  f.ldim = kLatent;
  f.time_rms_norm = vask::TimeRmsNorm::kRms;
  c.lsd_decode_steps = steps;
  c.eos_threshold = -4.0f;
  // build() passes on only whether an id is present, so having one matters there and its text does
  // not.
  c.model_id = vask::ModelId{"bench", 0};
  return c;
}

// ok becomes true only at the very end of build(), so the other members may be used only after
// checking it.
struct Setup {
  std::unique_ptr<vask::FlowLM> lm[2];  // lsd_decode_steps 1 and 4
  vask::TTSState primed;
  int64_t bytes = 0;  // every weight byte in the file
  bool ok = false;
};

// Collects random tensors for the model file and adds up their stored size. A failure is sticky:
// once ok_ is false no further tensor is added and write() returns false, so callers check only
// once, at the end.
class Builder {
 public:
  void f32(const std::string& name, const Shape& shape, float amp = 0.05f) {
    const int64_t n = *shape.checked_numel();
    // The seed advances with each tensor, so no two share values, and reordering the calls in
    // build() changes the weights.
    ok_ = ok_ && w_.add_f32(name, shape, values(n, ++seed_, amp)).ok();
    bytes_ += n * 4;
  }
  void q8(const std::string& name, int64_t rows, int64_t cols) {
    auto t = Tensor::from_data({rows, cols}, values(rows * cols, ++seed_, 0.05f));
    auto q = t.ok() ? tensor::QMatrix::quantize(DType::kQ8_0, *t) : tensor::fail("no tensor");
    if (!q.ok()) {
      ok_ = false;
      return;
    }
    // The count uses the quantized row size, not four bytes per value. In GGUF, q8_0 packs 32
    // values into 34 bytes, so a row of 1024 columns takes 1088 bytes instead of 4096.
    const int64_t n = rows * q->row_bytes();
    ok_ = ok_ && w_.add_raw(name, DType::kQ8_0, {rows, cols},
                            std::span<const uint8_t>(q->data.get(), static_cast<size_t>(n)))
                     .ok();
    bytes_ += n;
  }
  bool write(const std::string& path) { return ok_ && w_.write(path).ok(); }
  int64_t bytes() const { return bytes_; }

 private:
  tensor::gguf::Writer w_;
  uint64_t seed_ = 0;
  int64_t bytes_ = 0;
  bool ok_ = true;
};

// Writes the weights, loads them once per step count and primes the state. Any failure returns
// early with ok still false.
Setup build() {
  Setup s;
  Builder b;
  const std::string p = "flow_lm.";
  // The table has one row more than n_bins, 65 for 64 bins.
  b.f32(p + "conditioner.embed.weight", {kBins + 1, kD}, 1.0f);
  const std::string fn = p + "flow_net.";
  for (int i = 0; i < 2; ++i) {
    const std::string te = fn + "time_embed." + std::to_string(i) + ".";
    b.f32(te + "mlp.0.weight", {kFlow, 256});
    b.f32(te + "mlp.0.bias", {kFlow});
    b.f32(te + "mlp.2.weight", {kFlow, kFlow});
    b.f32(te + "mlp.2.bias", {kFlow});
    b.f32(te + "mlp.3.alpha", {kFlow}, 1.0f);
    b.f32(te + "freqs", {128}, 100.0f);
  }
  b.f32(fn + "cond_embed.weight", {kFlow, kD});
  b.f32(fn + "cond_embed.bias", {kFlow});
  b.f32(fn + "input_proj.weight", {kFlow, kLatent});
  b.f32(fn + "input_proj.bias", {kFlow});
  for (int i = 0; i < kDepth; ++i) {
    const std::string rb = fn + "res_blocks." + std::to_string(i) + ".";
    b.f32(rb + "in_ln.weight", {kFlow}, 1.0f);
    b.f32(rb + "in_ln.bias", {kFlow});
    b.f32(rb + "mlp.0.weight", {kFlow, kFlow});
    b.f32(rb + "mlp.0.bias", {kFlow});
    b.f32(rb + "mlp.2.weight", {kFlow, kFlow});
    b.f32(rb + "mlp.2.bias", {kFlow});
    b.f32(rb + "adaLN_modulation.1.weight", {3 * kFlow, kFlow});
    b.f32(rb + "adaLN_modulation.1.bias", {3 * kFlow});
  }
  b.f32(fn + "final_layer.linear.weight", {kLatent, kFlow});
  b.f32(fn + "final_layer.linear.bias", {kLatent});
  b.f32(fn + "final_layer.adaLN_modulation.1.weight", {2 * kFlow, kFlow});
  b.f32(fn + "final_layer.adaLN_modulation.1.bias", {2 * kFlow});
  for (int i = 0; i < kLayers; ++i) {
    const std::string l = p + "transformer.layers." + std::to_string(i) + ".";
    b.q8(l + "self_attn.in_proj.weight", 3 * kD, kD);
    b.q8(l + "self_attn.out_proj.weight", kD, kD);
    b.f32(l + "norm1.weight", {kD}, 1.0f);
    b.f32(l + "norm1.bias", {kD});
    b.f32(l + "norm2.weight", {kD}, 1.0f);
    b.f32(l + "norm2.bias", {kD});
    b.q8(l + "linear1.weight", kFf, kD);
    b.q8(l + "linear2.weight", kD, kFf);
  }
  b.f32(p + "emb_std", {kLatent}, 1.0f);
  b.f32(p + "emb_mean", {kLatent}, 1.0f);
  b.f32(p + "bos_emb", {kLatent}, 1.0f);
  b.f32(p + "input_linear.weight", {kD, kLatent}, 0.2f);
  b.f32(p + "out_norm.weight", {kD}, 1.0f);
  b.f32(p + "out_norm.bias", {kD});
  b.f32(p + "out_eos.weight", {1, kD});
  b.f32(p + "out_eos.bias", {1});

  // The process id keeps benchmark processes running at the same time from overwriting each
  // other's file.
  const std::string path = "/tmp/flow_lm_bench_" + std::to_string(getpid()) + ".gguf";
  if (!b.write(path)) return s;
  auto store = tensor::WeightStore::open_gguf(path);
  // On POSIX, unlinking removes only the name, and data still open or mapped stays readable. Doing
  // it before the check below also removes the file when opening fails.
  unlink(path.c_str());
  if (!store.ok()) return s;
  const tensor::WeightPath root = tensor::WeightPath(*store).pp("flow_lm");
  // Slot 0 gets 1 step and slot 1 gets 4. The benchmarks choose with "steps == 1 ? 0 : 1", so a
  // new step count in args() also needs a model here.
  const uint64_t steps[2] = {1, 4};
  for (int i = 0; i < 2; ++i) {
    const vask::TTSConfig c = config(steps[i]);
    auto lm = vask::FlowLM::load(root, nullptr, c.flow_lm, c.condition_provider, c.lsd_decode_steps,
                                 c.model_id.has_value(), {}, DType::kQ8_0);
    if (!lm.ok()) {
      std::fprintf(stderr, "load failed: %s\n", lm.error().to_string().c_str());
      return s;
    }
    s.lm[i] = std::make_unique<vask::FlowLM>(std::move(*lm));
  }
  auto state = s.lm[0]->init_state(1, kBudget);
  if (!state.ok()) return s;
  auto prompt = Tensor::from_data({1, static_cast<int64_t>(kPrimed), kD},
                                  values(static_cast<int64_t>(kPrimed) * kD, 99, 1.0f));
  // The output is dropped; the call is made for the 128 positions it leaves in the state. Both
  // models read the same weights, so the state primed by the first also serves the second.
  if (!s.lm[0]->transformer().forward(*prompt, state->transformer_state).ok()) return s;
  s.primed = *state;
  s.bytes = b.bytes();
  s.ok = true;
  return s;
}

Setup& setup() {
  // Built on the first call and then shared by all benchmarks. Each calls it before starting its
  // clock, so the build is not timed. A failed build is kept too, and every benchmark then skips.
  static Setup s = build();
  return s;
}

// Turns the time of the whole loop into per-frame counters. With 2 s over 100 iterations and a
// read time of 10 ms, frame_ms is 20 and ratio is 2. Callers compute secs before the call, so the
// bandwidth measurement stays out of it.
void report(benchmark::State& state, double secs, int threads) {
  // The byte count is that of the whole model, so the flow-only benchmarks are also compared with
  // reading all weights, not just those of the flow network.
  const double frame = secs / static_cast<double>(state.iterations());
  const double read = static_cast<double>(setup().bytes) /
                      bench::read_bandwidth(static_cast<size_t>(setup().bytes), threads);
  state.counters["frame_ms"] = frame * 1e3;
  state.counters["read_ms"] = read * 1e3;
  state.counters["ratio"] = frame / read;
}

// Args: integration steps, threads.
void BM_FlowFrame(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("setup failed");
    return;
  }
  const uint64_t steps = static_cast<uint64_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const vask::FlowLM& lm = *s.lm[steps == 1 ? 0 : 1];
  tensor::Pool pool(threads);
  auto rng = vask::NormalRng::create(4242424242424242ULL, 0.3f);
  // Zero length in the second dimension: no extra embeddings go in with the frame.
  const Tensor none = *Tensor::zeros({1, 0, kD});
  vask::TTSState st = s.primed;
  vask::StepInput in = vask::StepInput::start(1);

  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Rewinding at the budget lets the loop run for any number of iterations and keeps the context
    // between 128 and 256 positions. The input stays the last latent.
    if (st.transformer_state.pos() == kBudget) st = s.primed;  // shares the prompt, no copy
    auto f = lm.sample_next_latent_parts(in, none, st, steps, *rng, pool);
    if (!f.ok()) {
      state.SkipWithError(f.error().to_string().c_str());
      return;
    }
    in = vask::StepInput::previous(f->latent);
  }
  report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
         threads);
}

void BM_FlowDecode(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("setup failed");
    return;
  }
  const uint64_t steps = static_cast<uint64_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const vask::FlowLM& lm = *s.lm[steps == 1 ? 0 : 1];
  tensor::Pool pool(threads);
  auto rng = vask::NormalRng::create(4242424242424242ULL, 0.3f);
  // A fixed random vector takes the place of the transformer output, so no transformer step is
  // timed.
  const Tensor h = *Tensor::from_data({1, kD}, values(kD, 7, 1.0f));
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto f = lm.sample_from(h, 1, steps, *rng, pool);
    // Keeps the compiler from discarding a result that nothing reads.
    benchmark::DoNotOptimize(f);
  }
  report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
         threads);
}

void BM_FlowDecodePlain(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("setup failed");
    return;
  }
  const uint64_t steps = static_cast<uint64_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const vask::FlowLM& lm = *s.lm[steps == 1 ? 0 : 1];
  tensor::Pool pool(threads);
  auto rng = vask::NormalRng::create(4242424242424242ULL, 0.3f);
  const Tensor h = *Tensor::from_data({1, kD}, values(kD, 7, 1.0f));
  // The step size of the Euler integration, 0.25 for 4 steps. The loop below runs once per entry
  // of the model's time table, so the model must be the one loaded for this step count.
  const Tensor dt = *Tensor::scalar(1.0f / static_cast<float>(steps));
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Tensor x = *lm.sample_noise(*rng, 1);
    // The end-of-speech head is run although its result is unused, so that the timing covers the
    // same parts as BM_FlowDecode.
    auto logits = lm.out_eos().forward(h, pool);
    benchmark::DoNotOptimize(logits);
    for (const Tensor& t : lm.time_embedding_table()) {
      Tensor v = *lm.flow_net().forward(h, t, x, pool);
      // One Euler step: x moves along the predicted velocity v for a time dt.
      x = *tensor::ops::add(x, *tensor::ops::mul(v, dt));
    }
    benchmark::DoNotOptimize(x);
  }
  report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
         threads);
}

// Registers the four pairs 1/1, 1/4, 4/1 and 4/4. The order of steps and threads must match
// range(0) and range(1) in the benchmarks.
void args(benchmark::internal::Benchmark* b) {
  for (int steps : {1, 4})
    for (int threads : {1, 4}) b->Args({steps, threads});
  b->ArgNames({"steps", "threads"});
  b->Unit(benchmark::kMillisecond);
  // Work done on pool threads would not show in the main thread's CPU time, so wall time decides
  // the iteration count and the reported time.
  b->UseRealTime();
}

BENCHMARK(BM_FlowFrame)->Apply(args);
BENCHMARK(BM_FlowDecode)->Apply(args);
BENCHMARK(BM_FlowDecodePlain)->Apply(args);

}  // namespace

BENCHMARK_MAIN();
