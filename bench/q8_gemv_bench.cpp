// Q8_0 matrix-vector products (one activation row) at the flow transformer's
// linear shapes, as weight bytes per second next to a plain streaming read of
// the same number of bytes on the same number of threads, measured in the
// same run. "ratio" = weight bytes per second / read bandwidth (target 0.7
// or better for the SIMD kernels).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench/bench_util.h"
#include "tensor/cpu.h"
#include "tensor/linear.h"
#include "tensor/pool.h"

namespace {

using tensor::KernelLevel;

std::vector<float> values(int64_t n, uint32_t seed) {
  std::vector<float> v(n);
  uint64_t s = seed + 1;
  for (auto& x : v) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    x = static_cast<float>((s >> 40) & 0xFFFF) / 32768.0f - 1.0f;
  }
  return v;
}

// Args: in, out, threads, reference (0/1).
void BM_Q8_0Gemv(benchmark::State& state) {
  const int64_t in = state.range(0), out = state.range(1);
  const int threads = static_cast<int>(state.range(2));
  const bool reference = state.range(3) != 0;

  auto w = tensor::Tensor::from_data({out, in}, values(in * out, 1));
  auto x = tensor::Tensor::from_data({1, in}, values(in, 2));
  auto layer = tensor::Linear::quantize(tensor::DType::kQ8_0, *w);
  if (!w.ok() || !x.ok() || !layer.ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  const int64_t bytes = out * layer->qweight().row_bytes();
  tensor::Pool pool(threads);
  tensor::set_kernel_level(reference ? KernelLevel::kReference : tensor::best_kernel_level());
  state.SetLabel(tensor::kernel_level_name(tensor::kernel_level()));

  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto y = layer->forward(*x, pool);
    benchmark::DoNotOptimize(y);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  tensor::set_kernel_level(tensor::best_kernel_level());

  const double achieved = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / secs;
  const double read = bench::read_bandwidth(static_cast<size_t>(bytes), threads);
  state.counters["weight_GBps"] = achieved / 1e9;
  state.counters["read_GBps"] = read / 1e9;
  state.counters["ratio"] = achieved / read;
}

void shapes(benchmark::internal::Benchmark* b) {
  const int64_t dims[][2] = {{1024, 3072}, {1024, 4096}, {4096, 1024}};
  for (int reference : {0, 1})
    for (auto& d : dims)
      for (int threads : {1, 4}) b->Args({d[0], d[1], threads, reference});
  b->ArgNames({"in", "out", "threads", "ref"});
  b->Unit(benchmark::kMicrosecond);
  b->UseRealTime();
}

BENCHMARK(BM_Q8_0Gemv)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
