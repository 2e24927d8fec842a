#include "bench/bench_util.h"

#include <cblas.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/make_model/model_maker.h"

namespace bench {

namespace {

// A reusable barrier (generation counting).
class Barrier {
 public:
  explicit Barrier(int count) : count_(count) {}
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t gen = gen_;
    if (++waiting_ == count_) {
      waiting_ = 0;
      ++gen_;
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return gen_ != gen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_;
  int waiting_ = 0;
  uint64_t gen_ = 0;
};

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
  Barrier sync(threads + 1);
  std::vector<double> sums(threads);
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> starts(threads), ends(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const size_t b = n * t / threads / 16 * 16, e = n * (t + 1) / threads / 16 * 16;
      for (int rep = 0; rep < kReps; ++rep) {
        sync.arrive_and_wait();
        starts[t] = Clock::now();
        // Integer xor: no add-latency chain, so the loop runs at the speed
        // of the loads.
        const uint64_t* words = reinterpret_cast<const uint64_t*>(buf.data());
        uint64_t acc[8] = {};
        for (int p = 0; p < passes; ++p)
          for (size_t i = b / 2; i < e / 2; i += 8)
            for (int k = 0; k < 8; ++k) acc[k] ^= words[i + k];
        uint64_t s = 0;
        for (uint64_t a : acc) s ^= a;
        sums[t] += static_cast<double>(s);
        ends[t] = Clock::now();
        sync.arrive_and_wait();
      }
    });
  }
  // Each repetition lasts from the first thread's start to the last one's
  // end, as every thread sees it, so a late wake-up of this thread under
  // load does not shorten it.
  double best = 0;
  for (int rep = 0; rep < kReps; ++rep) {
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    auto first = *std::min_element(starts.begin(), starts.end());
    auto last = *std::max_element(ends.begin(), ends.end());
    double secs = std::chrono::duration<double>(last - first).count();
    best = std::max(best, static_cast<double>(bytes) * passes / secs);
  }
  for (auto& th : pool) th.join();
  return best;
}

// OpenBLAS's own. Its workers spin on sched_yield for a while once started,
// when the library loads and after each call, and would take cores from
// whatever is measured next; stopped, they start again with the next call.
extern "C" int blas_thread_shutdown_(void);

namespace {
// Runs after the library's own start-up, which loads first.
[[maybe_unused]] const int blas_stopped_at_start = blas_thread_shutdown_();
}  // namespace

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
  blas_thread_shutdown_();
  return best;
}

const std::filesystem::path* reference_model() {
  namespace fs = std::filesystem;
  static const std::optional<fs::path> dir = []() -> std::optional<fs::path> {
    const char* env = std::getenv("VASK_BENCH_MODEL");
    const fs::path d = env != nullptr ? fs::path(env) : fs::path(VASK_SOURCE_DIR) / "build" / "models" / "reference";
    if (fs::exists(d / "model.q8.gguf")) return d;
    std::fprintf(stderr, "bench: generating the reference model in %s\n", d.c_str());
    fs::path partial = d;
    partial += ".partial-" + std::to_string(::getpid());
    vask::model_maker::Options options;
    options.size = vask::model_maker::Size::kReference;
    const tensor::Status s = vask::model_maker::write_model(partial, options);
    std::error_code ec;
    if (!s.ok()) {
      std::fprintf(stderr, "bench: %s\n", s.error().to_string().c_str());
      fs::remove_all(partial, ec);
      return std::nullopt;
    }
    fs::remove_all(d, ec);
    fs::rename(partial, d, ec);
    if (ec) {
      std::fprintf(stderr, "bench: cannot move the model into place: %s\n", ec.message().c_str());
      return std::nullopt;
    }
    return d;
  }();
  return dir ? &*dir : nullptr;
}

}  // namespace bench
