// A worker pool for data-parallel loops.
//
//   tensor::Pool pool(4);
//   RETURN_IF_ERROR(pool.parallel_for(rows, /*grain=*/16, [&](int64_t begin, int64_t end) {
//     for (int64_t r = begin; r < end; ++r) out[r] = dot(w + r * k, x, k);
//   }));
//
// Work is split over independent outputs, never over a reduction, so results
// never depend on the pool size. Several threads may call parallel_for on one
// pool at once, and any thread may resize it meanwhile; a call made from
// inside a worker runs inline.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tensor/error.h"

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

  int size() const { return size_.load(std::memory_order_relaxed); }
  // Changes the number of threads; safe at any time. Loops already running
  // finish on the threads they have; one that starts while the workers are
  // being replaced runs on its calling thread alone.
  void resize(int threads);

  // Runs fn(begin, end) over disjoint ranges covering [0, n), each at least
  // `grain` long (but the last), and returns when all have run. When fn
  // throws, on any thread, the ranges not yet started are skipped and the
  // first exception comes back as an Error (std::bad_alloc as an
  // out-of-memory I/O error); the pool stays usable.
  template <class F>
  [[nodiscard]] Status parallel_for(int64_t n, int64_t grain, F&& fn) {
    RangeFn ref(fn);
    return run(n, grain, ref);
  }

  // The process-wide pool used when a caller passes none. Starts with one
  // thread.
  static Pool& global();

 private:
  struct Job;
  Status run(int64_t n, int64_t grain, RangeFn fn);
  void start_workers(int count);
  void stop_workers();
  void worker_loop();
  static void work_on(Job* job);

  std::atomic<int> size_{1};
  std::mutex resize_mu_;              // one resize at a time
  std::vector<std::thread> workers_;  // guarded by resize_mu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
  int helpers_ = 0;                    // workers taking jobs; guarded by mu_
  bool stop_ = false;                  // guarded by mu_
  std::atomic<bool> stop_flag_{false};  // stop_, readable while spinning
  std::atomic<uint64_t> epoch_{0};      // bumped whenever a job is queued
};

}  // namespace tensor
