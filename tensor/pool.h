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
//
// The size bounds the threads that compute at once. A pool of n threads has
// n - 1 workers; the thread that calls parallel_for works on its own loop. A
// thread that computes on the pool for a long stretch, loops and the work
// between them (a generation's generator and decoder, loading a model,
// priming a voice), holds a Seat: seated threads and busy workers together
// never exceed n, so two seated threads of a 4-thread pool leave room for
// two workers, and in a 1-thread pool they take turns. A thread that calls
// parallel_for without a seat takes one for the loop. A seated thread gives
// its seat up while it waits for another thread (Seat::away), and a thread
// takes its seat before any lock that a seated thread may wait for. Workers
// that find no work spin briefly (kSpinTime) and then sleep; they give way to
// a thread waiting for a seat.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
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
  // How long an idle worker, or a caller whose loop is finishing on other
  // threads, busy-waits before it sleeps. Model steps issue loops every few
  // tens of microseconds; waking a sleeping thread costs about as much.
  static constexpr std::chrono::microseconds kSpinTime{100};

  // `threads` is clamped to [1, kMaxThreads]; the calling thread counts as one.
  explicit Pool(int threads = 1);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  int size() const { return size_.load(std::memory_order_relaxed); }
  // Changes the number of threads; safe at any time. Loops already running
  // finish on the threads they have; one that starts while the workers are
  // being replaced runs on its calling thread alone. Threads holding seats
  // keep them; new seats wait until fewer than the new size are held.
  void resize(int threads);
  // Workers now running (size() - 1 once a resize is done).
  int workers() const;

  // Runs fn(begin, end) over disjoint ranges covering [0, n), each at least
  // `grain` long (but the last), and returns when all have run; a caller
  // that holds no seat (of any pool) and is no worker waits for one first
  // and holds it until then. When fn throws, on any thread, the ranges not
  // yet started are skipped and the first exception comes back as an Error
  // (std::bad_alloc as an out-of-memory I/O error); the pool stays usable.
  template <class F>
  [[nodiscard]] Status parallel_for(int64_t n, int64_t grain, F&& fn) {
    RangeFn ref(fn);
    return run(n, grain, ref);
  }

  // One of the pool's size() places, held by a thread for as long as it
  // computes (see above). The constructor waits for a free place; threads
  // waiting for one go before idle workers. A thread holds at most one.
  class Seat {
   public:
    explicit Seat(Pool& pool);
    ~Seat();
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;

    // Runs wait() with the place given up, and takes a place again before
    // returning what wait() returned. For waits on other threads, which
    // must not hold a place that those threads may need.
    template <class F>
    auto away(F&& wait) -> decltype(wait()) {
      leave();
      struct Back {
        Seat& seat;
        ~Back() { seat.take(); }
      } back{*this};
      return std::forward<F>(wait)();
    }

    // The seat the calling thread holds, or null.
    static Seat* held();

   private:
    void take();
    void leave();
    Pool& pool_;
  };

  // A Seat for the calling thread while this lives, unless the thread holds
  // one already (of any pool) or is one of a pool's workers, which hold a
  // place while they work: for a stretch of computing that seated and
  // unseated threads both reach. Waits on other threads inside it go
  // through without_seat.
  class SeatUnlessHeld {
   public:
    explicit SeatUnlessHeld(Pool& pool);
    SeatUnlessHeld(const SeatUnlessHeld&) = delete;
    SeatUnlessHeld& operator=(const SeatUnlessHeld&) = delete;

   private:
    std::optional<Seat> seat_;
  };

  // Test hooks, counted since the pool was made or the last
  // TEST_reset_counts(): the most threads that held a place at once
  // (seated threads and awake workers), and the loops begun by a thread
  // that held no seat, which took one for that loop alone (a thread whose
  // computing spans more than a loop holds a seat across it instead).
  int TEST_peak_places() const;
  int64_t TEST_loops_begun_unseated() const;
  void TEST_reset_counts();

  // The process-wide pool used when a caller passes none. Starts with one
  // thread.
  static Pool& global();

 private:
  struct Job;
  Status run(int64_t n, int64_t grain, RangeFn fn);
  void start_workers(int count);
  void stop_workers();
  void worker_loop();
  void work_on(Job* job);
  Job* next_job();  // REQUIRES: mu_ held
  void take_seat();
  void leave_seat();

  std::atomic<int> size_{1};
  mutable std::mutex resize_mu_;      // one resize at a time
  std::vector<std::thread> workers_;  // guarded by resize_mu_
  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // idle workers sleep here
  std::condition_variable done_cv_;  // callers wait here for their loop
  std::condition_variable seat_cv_;  // threads wait here for a seat
  std::deque<Job*> jobs_;            // guarded by mu_
  int helpers_ = 0;                  // workers taking jobs; guarded by mu_
  bool stop_ = false;                // guarded by mu_
  // Threads holding a place: seated threads and awake workers (spinning or
  // working). Guarded by mu_.
  int occupied_ = 0;
  int peak_occupied_ = 0;                         // guarded by mu_; for tests
  std::atomic<int64_t> loops_begun_unseated_{0};  // for tests
  // Threads waiting for a seat; written under mu_, read by busy workers.
  std::atomic<int> seat_waiters_{0};
  std::atomic<bool> stop_flag_{false};  // stop_, readable while spinning
  std::atomic<uint64_t> epoch_{0};      // bumped whenever a job is queued
};

// Runs wait() with the calling thread's seat, if it holds one, given up for
// the while (Seat::away). Any code that may run on a seated thread wraps its
// waits on other threads in this.
template <class F>
auto without_seat(F&& wait) -> decltype(wait()) {
  Pool::Seat* seat = Pool::Seat::held();
  if (seat == nullptr) return std::forward<F>(wait)();
  return seat->away(std::forward<F>(wait));
}

}  // namespace tensor
