// A worker pool for data-parallel loops.
//
//   tensor::Pool pool(4);
//   pool.parallel_for(rows, /*grain=*/16, [&](int64_t begin, int64_t end) {
//     for (int64_t r = begin; r < end; ++r) out[r] = dot(w + r * k, x, k);
//   });
//
// Work is split over independent outputs, never over a reduction, so results
// never depend on the pool size. Several threads may call parallel_for on one
// pool at once; a call made from inside a worker runs inline.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tensor {

// A non-owning reference to a callable taking (begin, end).
class RangeFn {
 public:
  template <class F>
  RangeFn(F& f) : obj_(&f), call_([](void* o, int64_t b, int64_t e) { (*static_cast<F*>(o))(b, e); }) {}
  void operator()(int64_t b, int64_t e) const { call_(obj_, b, e); }

 private:
  void* obj_;
  void (*call_)(void*, int64_t, int64_t);
};

class Pool {
 public:
  static constexpr int kMaxThreads = 8;

  // `threads` is clamped to [1, kMaxThreads]; the calling thread counts as one.
  explicit Pool(int threads = 1);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  int size() const { return size_; }
  // Changes the number of threads. Must not race with parallel_for.
  void resize(int threads);

  // Runs fn(begin, end) over disjoint ranges covering [0, n), each at least
  // `grain` long (but the last), and returns when all have run. fn must not
  // throw.
  template <class F>
  void parallel_for(int64_t n, int64_t grain, F&& fn) {
    RangeFn ref(fn);
    run(n, grain, ref);
  }

  // The process-wide pool used when a caller passes none. Starts with one
  // thread.
  static Pool& global();

 private:
  struct Job;
  void run(int64_t n, int64_t grain, RangeFn fn);
  void start_workers(int count);
  void stop_workers();
  void worker_loop();
  static void work_on(Job* job);

  int size_ = 1;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
  bool stop_ = false;                  // guarded by mu_
  std::atomic<bool> stop_flag_{false};  // stop_, readable while spinning
  std::atomic<uint64_t> epoch_{0};      // bumped whenever a job is queued
};

}  // namespace tensor
