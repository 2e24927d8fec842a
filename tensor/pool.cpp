#include "tensor/pool.h"

#include <algorithm>

namespace tensor {

namespace {
thread_local bool tls_in_worker = false;
}

struct Pool::Job {
  RangeFn fn;
  int64_t n;
  int64_t chunk;    // elements per chunk
  int64_t nchunks;
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> done{0};
  int users = 0;    // workers holding a pointer to this job; guarded by mu_
};

Pool::Pool(int threads) { resize(threads); }

Pool::~Pool() { stop_workers(); }

Pool& Pool::global() {
  static Pool pool(1);
  return pool;
}

void Pool::resize(int threads) {
  threads = std::clamp(threads, 1, kMaxThreads);
  stop_workers();
  size_ = threads;
  start_workers(threads - 1);
}

void Pool::start_workers(int count) {
  stop_ = false;
  for (int i = 0; i < count; ++i) workers_.emplace_back([this] { worker_loop(); });
}

void Pool::stop_workers() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

// Runs chunks of `job` until none is left; true when this call ran the last
// chunk to finish.
bool Pool::work_on(Job* job) {
  bool finished_last = false;
  for (;;) {
    int64_t c = job->next.fetch_add(1, std::memory_order_relaxed);
    if (c >= job->nchunks) break;
    int64_t b = c * job->chunk;
    int64_t e = std::min(job->n, b + job->chunk);
    job->fn(b, e);
    if (job->done.fetch_add(1, std::memory_order_acq_rel) + 1 == job->nchunks) finished_last = true;
  }
  return finished_last;
}

void Pool::worker_loop() {
  tls_in_worker = true;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    Job* job = jobs_.front();
    if (job->next.load(std::memory_order_relaxed) >= job->nchunks) {
      // Every chunk is taken: retire the job from the queue.
      jobs_.pop_front();
      continue;
    }
    ++job->users;
    lock.unlock();
    bool last = work_on(job);
    lock.lock();
    --job->users;
    if (last || job->users == 0) cv_.notify_all();
  }
}

void Pool::run(int64_t n, int64_t grain, RangeFn fn) {
  if (n <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  int64_t max_chunks = (n + grain - 1) / grain;
  int64_t nchunks = std::min<int64_t>(max_chunks, size_);
  if (nchunks <= 1 || workers_.empty() || tls_in_worker) {
    fn(0, n);
    return;
  }
  Job job{fn, n, (n + nchunks - 1) / nchunks, 0};
  job.nchunks = (n + job.chunk - 1) / job.chunk;
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(&job);
  }
  cv_.notify_all();
  work_on(&job);
  std::unique_lock<std::mutex> lock(mu_);
  // The job may still sit in the queue if no worker looked at it.
  auto it = std::find(jobs_.begin(), jobs_.end(), &job);
  if (it != jobs_.end()) jobs_.erase(it);
  cv_.wait(lock, [&] { return job.done.load(std::memory_order_acquire) == job.nchunks && job.users == 0; });
}

}  // namespace tensor
