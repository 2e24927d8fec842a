// One streaming step (a single new position) of a flow transformer of the
// reference size: width 1024, 16 heads, 6 layers, feed-forward 4096, Q8_0
// linear layers, random weights with a fixed seed. The step runs on a clone of
// a state primed to `pos` positions, as generation does.
//
// Printed next to it, measured in the same run: the time to read the layers'
// weight bytes once at the plain streaming-read bandwidth of the same thread
// count ("weights_ms"), and "ratio" = step time / that time. The step also
// reads the cached keys and values (kv_MB); the target is a ratio of 1.5 or
// better on 4 threads.
//
// BM_FlowPrompt runs a prompt of several positions through the same stack in
// one forward, as priming a voice (40) and a chunk's text prompt (about 20)
// do: "forward_ms", its rate of the linear layers' arithmetic ("GF") and that
// rate over the same-run OpenBLAS sgemm rate on 1024 x 1024 ("of_sgemm").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "tensor/gguf.h"
#include "tensor/quant.h"
#include "tensor/weights.h"
#include "vask/src/transformer.h"

namespace {

using tensor::DType;
using tensor::Tensor;

constexpr int64_t kWidth = 1024;
constexpr int64_t kHeads = 16;
constexpr int64_t kLayers = 6;
constexpr int64_t kFeedForward = 4096;
constexpr int64_t kBudget = 1024;

std::vector<float> values(int64_t n, uint32_t seed, float amp, float center = 0.0f) {
  std::vector<float> v(static_cast<size_t>(n));
  uint64_t s = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (float& x : v) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    x = center + amp * (static_cast<float>((s >> 40) & 0xFFFF) / 32768.0f - 1.0f);
  }
  return v;
}

struct Model {
  vask::StreamingTransformer tf;
  int64_t weight_bytes = 0;
};

// Writes the weights (linear layers as Q8_0 blocks) to a temporary GGUF file
// and loads the stack from it.
std::unique_ptr<Model> build_model() {
  tensor::gguf::Writer w;
  uint32_t seed = 1;
  auto add_q8 = [&](const std::string& name, int64_t out, int64_t in) {
    const std::vector<float> v = values(out * in, seed++, 1.0f / std::sqrt(static_cast<float>(in)));
    std::vector<uint8_t> q(static_cast<size_t>(*tensor::storage_bytes(DType::kQ8_0, out * in)));
    if (!tensor::quantize(DType::kQ8_0, v.data(), q.data(), out * in).ok()) return false;
    return w.add_raw(name, DType::kQ8_0, {out, in}, q).ok();
  };
  auto add_f32 = [&](const std::string& name, float center, float amp) {
    return w.add_f32(name, {kWidth}, values(kWidth, seed++, amp, center)).ok();
  };
  bool ok = true;
  for (int64_t i = 0; i < kLayers; ++i) {
    const std::string p = "tf.layers." + std::to_string(i) + ".";
    ok = ok && add_q8(p + "self_attn.in_proj.weight", 3 * kWidth, kWidth);
    ok = ok && add_q8(p + "self_attn.out_proj.weight", kWidth, kWidth);
    ok = ok && add_q8(p + "linear1.weight", kFeedForward, kWidth);
    ok = ok && add_q8(p + "linear2.weight", kWidth, kFeedForward);
    ok = ok && add_f32(p + "norm1.weight", 1.0f, 0.1f) && add_f32(p + "norm1.bias", 0.0f, 0.1f);
    ok = ok && add_f32(p + "norm2.weight", 1.0f, 0.1f) && add_f32(p + "norm2.bias", 0.0f, 0.1f);
  }
  if (!ok) return nullptr;
  const std::string path = "/tmp/transformer_bench_" + std::to_string(getpid()) + ".gguf";
  if (!w.write(path).ok()) return nullptr;
  auto store = tensor::WeightStore::open_gguf(path);
  unlink(path.c_str());
  if (!store.ok()) return nullptr;

  vask::StreamingTransformerConfig c;
  c.d_model = kWidth;
  c.num_heads = kHeads;
  c.num_layers = kLayers;
  c.max_period = 10000.0f;
  c.dim_feedforward = kFeedForward;
  c.flow_attention = vask::FlowAttentionConfig{kWidth, kHeads};
  auto tf = vask::StreamingTransformer::load(tensor::WeightPath(*store).pp("tf"), c, DType::kQ8_0);
  if (!tf.ok()) return nullptr;
  auto m = std::make_unique<Model>();
  m->tf = std::move(*tf);
  m->tf.set_gelu(vask::Gelu::kTanh);
  for (const auto& layer : m->tf.layers()) {
    const auto& attn = std::get<vask::StreamingMultiheadAttention>(layer.self_attn());
    for (const tensor::Linear* l : {&attn.in_proj(), &attn.out_proj(), &layer.linear1(), &layer.linear2()})
      m->weight_bytes += l->qweight().rows * l->qweight().row_bytes();
    m->weight_bytes += 4 * kWidth * 4;  // the two layer norms
  }
  return m;
}

// The benchmarks' one model; nothing (and `state` skipped) when it cannot be
// built.
Model* model(benchmark::State& state) {
  static std::unique_ptr<Model> m = build_model();
  if (!m) state.SkipWithError("building the model failed");
  return m.get();
}

// Times one forward of `input` per iteration, each on a fresh copy of
// `start` (copied outside the timing, as a chunk's state is cloned before it
// runs). Returns the mean seconds, or nothing after reporting an error.
std::optional<double> time_forwards(benchmark::State& state, Model& m,
                                    const vask::StreamingTransformerState& start, const Tensor& input,
                                    tensor::Pool& pool) {
  double secs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vask::StreamingTransformerState st = start;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto y = m.tf.forward(input, st, pool);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!y.ok()) {
      state.SkipWithError(y.error().to_string().c_str());
      return std::nullopt;
    }
    benchmark::DoNotOptimize(y);
  }
  return secs / static_cast<double>(state.iterations());
}

// Args: pos, threads.
void BM_FlowStep(benchmark::State& state) {
  const int64_t pos = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  Model* m = model(state);
  if (!m) return;
  tensor::Pool pool(threads);
  auto primed = m->tf.init_state(1, kBudget);
  auto prompt = Tensor::from_data({1, pos, kWidth}, values(pos * kWidth, 99, 1.0f));
  auto frame = Tensor::from_data({1, 1, kWidth}, values(kWidth, 98, 1.0f));
  if (!primed.ok() || !prompt.ok() || !frame.ok() || !m->tf.forward(*prompt, *primed, pool).ok()) {
    state.SkipWithError("priming failed");
    return;
  }

  const std::optional<double> timed = time_forwards(state, *m, *primed, *frame, pool);
  if (!timed) return;
  const double step = *timed;
  const double read = bench::read_bandwidth(static_cast<size_t>(m->weight_bytes), threads);
  const double weights = static_cast<double>(m->weight_bytes) / read;
  state.counters["step_ms"] = step * 1e3;
  state.counters["weights_ms"] = weights * 1e3;
  state.counters["ratio"] = step / weights;
  state.counters["weight_MB"] = static_cast<double>(m->weight_bytes) / 1e6;
  state.counters["kv_MB"] = static_cast<double>(2 * kLayers * (pos + 1) * kWidth * 4) / 1e6;
  state.counters["read_GBps"] = read / 1e9;
}

// Args: positions, threads. A prompt of that many positions in one forward on
// a fresh state, as priming a voice and a chunk's text prompt run.
void BM_FlowPrompt(benchmark::State& state) {
  const int64_t positions = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  Model* m = model(state);
  if (!m) return;
  tensor::Pool pool(threads);
  auto fresh = m->tf.init_state(1, kBudget);
  auto prompt = Tensor::from_data({1, positions, kWidth}, values(positions * kWidth, 99, 1.0f));
  if (!fresh.ok() || !prompt.ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  const std::optional<double> timed = time_forwards(state, *m, *fresh, *prompt, pool);
  if (!timed) return;
  const double forward = *timed;
  const double flops = 2.0 * static_cast<double>(positions) * static_cast<double>(kLayers) *
                       static_cast<double>(4 * kWidth * kWidth + 2 * kWidth * kFeedForward);
  const double sgemm = bench::sgemm_gflops(1024, threads) * 1e9;
  state.counters["forward_ms"] = forward * 1e3;
  state.counters["GF"] = flops / forward / 1e9;
  state.counters["of_sgemm"] = flops / forward / sgemm;
}

BENCHMARK(BM_FlowStep)
    ->ArgsProduct({{100, 800}, {1, 4}})
    ->ArgNames({"pos", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FlowPrompt)
    ->ArgsProduct({{20, 40}, {4}})
    ->ArgNames({"positions", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
