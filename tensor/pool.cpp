#include "tensor/pool.h"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tensor {

namespace {

thread_local bool tls_in_worker = false;
thread_local Pool::Seat* tls_seat = nullptr;  // the seat this thread holds, while held

inline void cpu_relax() {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

// Busy-waits until pred() holds or Pool::kSpinTime has passed; returns pred().
template <class Pred>
bool spin_until(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + Pool::kSpinTime;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (pred()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return pred();
  }
}

// The exception being handled, as an Error. Call only inside a catch block.
Error current_exception_error() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return Error::io(IoError::with_message(IoKind::kOutOfMemory, "out of memory in a parallel loop"));
  } catch (const std::exception& e) {
    return Error::msg(std::string("parallel loop failed: ") + e.what());
  } catch (...) {
    return Error::msg("parallel loop failed");
  }
}

}  // namespace

struct Pool::Job {
  RangeFn fn;
  int64_t n;
  int64_t chunk = 0;  // elements per chunk; 0 while the loop runs inline
  int64_t nchunks = 0;
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> done{0};
  // Workers holding a pointer to this job. Raised only under mu_ while the
  // job is queued; a worker's decrement is its last touch of the job.
  std::atomic<int> users{0};
  // Set by the first chunk that throws; later chunks are skipped. `error`
  // is written once, before that chunk counts as done.
  std::atomic<bool> failed{false};
  std::optional<Error> error{};
};

Pool::Pool(int threads) { resize(threads); }

Pool::~Pool() { stop_workers(); }

Pool& Pool::global() {
  // Never destroyed: a host's threads may still compute while the process
  // exits.
  static Pool* const pool = new Pool(1);
  return *pool;
}

// Stopping the old workers lets each finish the chunks it holds; jobs still
// queued are finished by their callers, and loops that start meanwhile find
// no helpers and run inline.
void Pool::resize(int threads) {
  threads = std::clamp(threads, 1, kMaxThreads);
  std::lock_guard<std::mutex> lock(resize_mu_);
  stop_workers();
  size_.store(threads, std::memory_order_relaxed);
  start_workers(threads - 1);
  std::lock_guard<std::mutex> lock2(mu_);
  seat_cv_.notify_all();
}

int Pool::workers() const {
  std::lock_guard<std::mutex> lock(resize_mu_);
  return static_cast<int>(workers_.size());
}

void Pool::start_workers(int count) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = false;
    stop_flag_.store(false);
    helpers_ = count;
  }
  for (int i = 0; i < count; ++i) workers_.emplace_back([this] { worker_loop(); });
}

void Pool::stop_workers() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    stop_flag_.store(true);
    helpers_ = 0;
    work_cv_.notify_all();
  }
  for (auto& t : workers_) t.join();
  workers_.clear();
}

Pool::Job* Pool::next_job() {
  // Retire jobs whose chunks are all taken.
  while (!jobs_.empty() && jobs_.front()->next.load(std::memory_order_relaxed) >= jobs_.front()->nchunks)
    jobs_.pop_front();
  return jobs_.empty() ? nullptr : jobs_.front();
}

void Pool::work_on(Job* job) {
  // A worker leaves the rest of a loop to its caller once a thread waits
  // for a seat; the caller takes every chunk left.
  const bool worker = tls_in_worker;
  for (;;) {
    if (worker && seat_waiters_.load(std::memory_order_relaxed) > 0) return;
    int64_t c = job->next.fetch_add(1, std::memory_order_relaxed);
    if (c >= job->nchunks) return;
    if (!job->failed.load(std::memory_order_relaxed)) {
      int64_t b = c * job->chunk;
      int64_t e = std::min(job->n, b + job->chunk);
      try {
        job->fn(b, e);
      } catch (...) {
        if (!job->failed.exchange(true, std::memory_order_relaxed)) job->error = current_exception_error();
      }
    }
    job->done.fetch_add(1, std::memory_order_acq_rel);
  }
}

void Pool::worker_loop() {
  tls_in_worker = true;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Asleep: holding no place.
    work_cv_.wait(lock, [&] {
      return stop_ || (next_job() != nullptr && occupied_ < size() &&
                       seat_waiters_.load(std::memory_order_relaxed) == 0);
    });
    if (stop_) return;
    ++occupied_;
    peak_occupied_ = std::max(peak_occupied_, occupied_);
    // Awake: take jobs, and spin a while for the next one.
    for (;;) {
      if (stop_ || occupied_ > size() || seat_waiters_.load(std::memory_order_relaxed) > 0) break;
      if (Job* job = next_job()) {
        job->users.fetch_add(1, std::memory_order_relaxed);
        lock.unlock();
        work_on(job);
        job->users.fetch_sub(1, std::memory_order_acq_rel);  // last touch of *job
        lock.lock();
        // Under the lock, so the caller's check of its predicate cannot
        // miss it.
        done_cv_.notify_all();
        continue;
      }
      const uint64_t seen = epoch_.load(std::memory_order_relaxed);
      lock.unlock();
      const bool woke = spin_until([&] {
        return epoch_.load(std::memory_order_acquire) != seen || stop_flag_.load(std::memory_order_relaxed) ||
               seat_waiters_.load(std::memory_order_relaxed) > 0;
      });
      lock.lock();
      if (!woke) break;
    }
    --occupied_;
    seat_cv_.notify_all();
  }
}

void Pool::take_seat() {
  std::unique_lock<std::mutex> lock(mu_);
  // Counted as waiting only when it must wait, so that awake workers keep
  // spinning while seats come and go.
  if (occupied_ >= size()) {
    seat_waiters_.fetch_add(1, std::memory_order_relaxed);
    seat_cv_.wait(lock, [&] { return occupied_ < size(); });
    seat_waiters_.fetch_sub(1, std::memory_order_relaxed);
  }
  ++occupied_;
  peak_occupied_ = std::max(peak_occupied_, occupied_);
  // Workers that gave way may help again.
  if (!jobs_.empty()) work_cv_.notify_all();
}

void Pool::leave_seat() {
  std::lock_guard<std::mutex> lock(mu_);
  --occupied_;
  seat_cv_.notify_all();
  if (!jobs_.empty()) work_cv_.notify_one();
}

Pool::Seat::Seat(Pool& pool) : pool_(pool) { take(); }

Pool::Seat::~Seat() { leave(); }

Pool::Seat* Pool::Seat::held() { return tls_seat; }

void Pool::Seat::take() {
  pool_.take_seat();
  tls_seat = this;
}

void Pool::Seat::leave() {
  tls_seat = nullptr;
  pool_.leave_seat();
}

Pool::SeatUnlessHeld::SeatUnlessHeld(Pool& pool) {
  if (tls_seat == nullptr && !tls_in_worker) seat_.emplace(pool);
}

int Pool::TEST_peak_places() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_occupied_;
}

int64_t Pool::TEST_loops_begun_unseated() const { return loops_begun_unseated_.load(); }

void Pool::TEST_reset_counts() {
  std::lock_guard<std::mutex> lock(mu_);
  peak_occupied_ = occupied_;
  loops_begun_unseated_ = 0;
}

Status Pool::run(int64_t n, int64_t grain, RangeFn fn) {
  if (n <= 0) return {};
  // Every thread that computes holds a place: a caller without one takes a
  // seat for the loop, and gives it up once the loop is done.
  std::optional<Seat> seat;
  if (tls_seat == nullptr && !tls_in_worker) {
    loops_begun_unseated_.fetch_add(1, std::memory_order_relaxed);
    seat.emplace(*this);
  }
  grain = std::max<int64_t>(grain, 1);
  const int64_t max_chunks = (n + grain - 1) / grain;
  Job job{.fn = fn, .n = n};
  // A one-thread pool queues nothing, so a seated caller's loop takes no
  // lock; the count of helpers, read under it, is what counts while a resize
  // runs.
  if (max_chunks > 1 && !tls_in_worker && size() > 1) {
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t nchunks = std::min<int64_t>(max_chunks, helpers_ + 1);
    if (nchunks > 1) {
      job.chunk = (n + nchunks - 1) / nchunks;
      job.nchunks = (n + job.chunk - 1) / job.chunk;
      jobs_.push_back(&job);
      epoch_.fetch_add(1, std::memory_order_release);
      if (occupied_ < size() && seat_waiters_.load(std::memory_order_relaxed) == 0) work_cv_.notify_all();
    }
  }
  if (job.nchunks == 0) {
    try {
      fn(0, n);
    } catch (...) {
      return base::unexpected(current_exception_error());
    }
    return {};
  }
  work_on(&job);
  {
    // No new worker may pick the job up once it leaves the queue.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find(jobs_.begin(), jobs_.end(), &job);
    if (it != jobs_.end()) jobs_.erase(it);
  }
  auto finished = [&] {
    return job.done.load(std::memory_order_acquire) == job.nchunks &&
           job.users.load(std::memory_order_acquire) == 0;
  };
  if (!spin_until(finished)) {
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, finished);
  }
  if (job.error) return base::unexpected(std::move(*job.error));
  return {};
}

}  // namespace tensor
