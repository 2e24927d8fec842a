#include "bench/bench_util.h"

#include <cblas.h>

#include <algorithm>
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
  size_t n = bytes / sizeof(float);
  std::vector<float> buf(n, 1.0f);
  std::vector<double> sums(threads);
  double best = 0;
  for (int rep = 0; rep < 7; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        size_t b = n * t / threads, e = n * (t + 1) / threads;
        float acc[16] = {};
        for (size_t i = b; i + 16 <= e; i += 16)
          for (int k = 0; k < 16; ++k) acc[k] += buf[i + k];
        double s = 0;
        for (float a : acc) s += a;
        sums[t] = s;
      });
    }
    for (auto& th : ts) th.join();
    best = std::max(best, static_cast<double>(bytes) / seconds_since(t0));
  }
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
