#include "bench/bench_util.h"

#include <cblas.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace bench {

namespace {
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

double read_bandwidth(size_t bytes, int threads) {
  // Persistent threads read their slice `passes` times between two barriers,
  // so thread start-up never enters the figure, even for small buffers.
  const size_t n = bytes / sizeof(float);
  std::vector<float> buf(n, 1.0f);
  const int passes = static_cast<int>(std::clamp<size_t>((size_t{256} << 20) / std::max<size_t>(bytes, 1), 1, 4096));
  constexpr int kReps = 7;
  std::barrier sync(threads + 1);
  std::vector<double> sums(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const size_t b = n * t / threads / 16 * 16, e = n * (t + 1) / threads / 16 * 16;
      for (int rep = 0; rep < kReps; ++rep) {
        sync.arrive_and_wait();
        float acc[16] = {};
        for (int p = 0; p < passes; ++p)
          for (size_t i = b; i < e; i += 16)
            for (int k = 0; k < 16; ++k) acc[k] += buf[i + k];
        double s = 0;
        for (float a : acc) s += a;
        sums[t] += s;
        sync.arrive_and_wait();
      }
    });
  }
  double best = 0;
  for (int rep = 0; rep < kReps; ++rep) {
    sync.arrive_and_wait();
    auto t0 = std::chrono::steady_clock::now();
    sync.arrive_and_wait();
    best = std::max(best, static_cast<double>(bytes) * passes / seconds_since(t0));
  }
  for (auto& th : pool) th.join();
  return best;
}

double sgemm_gflops(int n, int threads) {
  openblas_set_num_threads(threads);
  std::vector<float> a(static_cast<size_t>(n) * n, 0.5f), b(a), c(a);
  double best = 0;
  for (int rep = 0; rep < 5; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n,
                0.0f, c.data(), n);
    best = std::max(best, 2.0 * n * n * n / seconds_since(t0) / 1e9);
  }
  return best;
}

}  // namespace bench
