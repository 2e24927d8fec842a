// Float products and convolutions at the shapes the engine runs, on 1 and 4
// threads, at the reference and the best kernel level. Each figure is printed
// as GFLOP/s next to OpenBLAS on a 1024³ product with the same thread count,
// measured in the same run, and their ratio.
//
// Arguments of every benchmark: threads, kernel level (0 reference, 2 best).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <random>
#include <vector>

#include "bench/bench_util.h"
#include "tensor/cpu.h"
#include "tensor/ops.h"
#include "tensor/pool.h"

namespace {

using tensor::Tensor;

Tensor random_tensor(const tensor::Shape& shape, uint32_t seed) {
  Tensor t = *Tensor::empty(shape);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int64_t i = 0; i < t.numel(); ++i) t.data()[i] = dist(rng);
  return t;
}

double blas_reference(int threads) {
  static std::map<int, double> cache;
  auto it = cache.find(threads);
  if (it == cache.end()) it = cache.emplace(threads, bench::sgemm_gflops(1024, threads)).first;
  return it->second;
}

// Runs `op` in the benchmark loop and reports GFLOP/s for `flops` per call.
template <class F>
void run(benchmark::State& state, double flops, F op) {
  const int threads = static_cast<int>(state.range(0));
  const double ref = blas_reference(threads);
  tensor::set_kernel_level(state.range(1) == 0 ? tensor::KernelLevel::kReference
                                               : tensor::best_kernel_level());
  tensor::Pool pool(threads);
  if (!op(pool)) state.SkipWithError("operation failed");
  int64_t iters = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    bool ok = op(pool);
    benchmark::DoNotOptimize(ok);
    ++iters;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double gflops = flops * static_cast<double>(iters) / secs / 1e9;
  state.counters["GFLOP/s"] = gflops;
  state.counters["blas1024"] = ref;
  state.counters["ratio"] = gflops / ref;
  tensor::set_kernel_level(tensor::best_kernel_level());
}

void gemm(benchmark::State& state, int64_t m, int64_t n, int64_t k) {
  Tensor x = random_tensor({m, k}, 1), w = random_tensor({n, k}, 2);
  run(state, 2.0 * m * n * k, [&](tensor::Pool& p) { return tensor::ops::linear_f32(x, w, Tensor(), p).ok(); });
}

void conv(benchmark::State& state, int64_t cin, int64_t cout, int64_t t, int64_t k) {
  Tensor x = random_tensor({1, cin, t}, 3), w = random_tensor({cout, cin, k}, 4), b = random_tensor({cout}, 5);
  const double flops = 2.0 * cout * cin * k * (t - k + 1);
  run(state, flops, [&](tensor::Pool& p) { return tensor::ops::conv1d(x, w, b, 1, 1, 1, p).ok(); });
}

void conv_tr(benchmark::State& state, int64_t cin, int64_t cout, int64_t t, int64_t k, int64_t stride) {
  Tensor x = random_tensor({1, cin, t}, 6), w = random_tensor({cin, cout, k}, 7), b = random_tensor({cout}, 8);
  const double flops = 2.0 * cin * cout * k * t;
  run(state, flops, [&](tensor::Pool& p) { return tensor::ops::conv_transpose1d(x, w, b, stride, 1, p).ok(); });
}

void args(benchmark::internal::Benchmark* b) {
  for (int level : {2, 0})
    for (int threads : {1, 4}) b->Args({threads, level});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Products: one flow-model step (GEMV), codec transformer feed-forward over
// 40 frames, a 256-position prompt, and the square size of the reference.
BENCHMARK_CAPTURE(gemm, gemv_1x1024x1024, 1, 1024, 1024)->Apply(args);
BENCHMARK_CAPTURE(gemm, ff_40x2048x512, 40, 2048, 512)->Apply(args);
BENCHMARK_CAPTURE(gemm, prompt_256x1024x1024, 256, 1024, 1024)->Apply(args);
BENCHMARK_CAPTURE(gemm, square_1024, 1024, 1024, 1024)->Apply(args);
// SEANet-like convolutions on 1920 samples and on 512-channel frames.
BENCHMARK_CAPTURE(conv, c64to128_k7_t1920, 64, 128, 1920, 7)->Apply(args);
BENCHMARK_CAPTURE(conv, c128to64_k3_t1920, 128, 64, 1920, 3)->Apply(args);
BENCHMARK_CAPTURE(conv, c64to1_k7_t1920, 64, 1, 1920, 7)->Apply(args);
BENCHMARK_CAPTURE(conv, c512_k3_t40, 512, 512, 40, 3)->Apply(args);
BENCHMARK_CAPTURE(conv, c512_k7_t40, 512, 512, 40, 7)->Apply(args);
BENCHMARK_CAPTURE(conv, c512_k7_t200, 512, 512, 200, 7)->Apply(args);
// One streaming step: two new frames plus the kept context.
BENCHMARK_CAPTURE(conv, c512to1024_k7_t8, 512, 1024, 8, 7)->Apply(args);
// The first upsampling stage: 1024 -> 512 channels, kernel 16, stride 8.
BENCHMARK_CAPTURE(conv_tr, c1024to512_k16_s8_t40, 1024, 512, 40, 16, 8)->Apply(args);
BENCHMARK_CAPTURE(conv_tr, c128to64_k8_s4_t480, 128, 64, 480, 8, 4)->Apply(args);
BENCHMARK_CAPTURE(conv_tr, c1024to512_k16_s8_t2, 1024, 512, 2, 16, 8)->Apply(args);

}  // namespace

BENCHMARK_MAIN();
