#include "tensor/tensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tensor/pool.h"

namespace tensor {
namespace {

TEST(TensorTest, ViewsShareStorageAndHonourStrides) {
  auto x = Tensor::from_data({2, 3}, std::vector<float>{1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(x.ok());
  auto xt = x->transpose(0, 1);
  ASSERT_TRUE(xt.ok());
  EXPECT_EQ(xt->shape(), (Shape{3, 2}));
  EXPECT_FALSE(xt->is_contiguous());
  EXPECT_EQ(xt->storage(), x->storage());
  EXPECT_EQ(xt->to_vector(), (std::vector<float>{1, 4, 2, 5, 3, 6}));

  auto col = x->narrow(1, 1, 2);
  ASSERT_TRUE(col.ok());
  EXPECT_EQ(col->to_vector(), (std::vector<float>{2, 3, 5, 6}));
  auto row = x->index(0, 1);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->to_vector(), (std::vector<float>{4, 5, 6}));

  auto b = row->unsqueeze(0)->broadcast_to({3, 3});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->to_vector(), (std::vector<float>{4, 5, 6, 4, 5, 6, 4, 5, 6}));

  auto r = xt->reshape({6});  // non-contiguous: copies
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->storage(), x->storage());
  EXPECT_EQ(r->to_vector(), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  auto p = x->reshape({3, -1})->permute({1, 0});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->to_vector(), (std::vector<float>{1, 3, 5, 2, 4, 6}));
}

TEST(TensorTest, BadShapesAndIndicesAreErrors) {
  auto x = Tensor::zeros({2, 3});
  ASSERT_TRUE(x.ok());
  EXPECT_FALSE(x->reshape({4, 2}).ok());
  EXPECT_FALSE(x->reshape({-1, -1}).ok());
  EXPECT_FALSE(x->narrow(1, 2, 2).ok());
  EXPECT_FALSE(x->narrow(1, INT64_MAX, 2).ok());
  EXPECT_FALSE(x->index(0, 2).ok());
  EXPECT_FALSE(x->transpose(0, 2).ok());
  EXPECT_FALSE(x->permute({0, 0}).ok());
  EXPECT_FALSE(x->broadcast_to({4, 3}).ok());
  EXPECT_FALSE(x->squeeze(0).ok());
  EXPECT_FALSE(Tensor::zeros({int64_t{1} << 40, int64_t{1} << 40}).ok());
  EXPECT_FALSE(Tensor::zeros({-1}).ok());
  EXPECT_FALSE(Tensor::from_data({2}, std::vector<float>{1}).ok());
  auto huge = Tensor::empty({int64_t{1} << 61});
  EXPECT_FALSE(huge.ok());
}

TEST(TensorTest, ZeroSizeDimensions) {
  auto z = Tensor::zeros({0, 4});
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->numel(), 0);
  EXPECT_TRUE(z->to_vector().empty());
  auto t = z->transpose(0, 1)->contiguous();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->shape(), (Shape{4, 0}));
  auto n = Tensor::zeros({3, 4})->narrow(0, 3, 0);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->numel(), 0);
}

TEST(PoolTest, CoversEveryIndexOnceFromSeveralCallers) {
  Pool pool(4);
  constexpr int kN = 10007;
  std::vector<std::atomic<int>> hits(kN);
  auto work = [&] {
    for (int rep = 0; rep < 50; ++rep)
      ASSERT_TRUE(pool.parallel_for(kN, 64, [&](int64_t b, int64_t e) {
                        for (int64_t i = b; i < e; ++i) hits[i].fetch_add(1);
                      }).ok());
  };
  std::thread a(work), b(work);
  work();
  a.join();
  b.join();
  for (int i = 0; i < kN; ++i) ASSERT_EQ(hits[i].load(), 150) << i;
}

TEST(PoolTest, NestedCallsRunInline) {
  Pool pool(3);
  std::atomic<int64_t> sum{0};
  ASSERT_TRUE(pool.parallel_for(8, 1, [&](int64_t b, int64_t e) {
                    for (int64_t i = b; i < e; ++i)
                      ASSERT_TRUE(pool.parallel_for(4, 1, [&](int64_t b2, int64_t e2) {
                                        sum += (e2 - b2) * i;
                                      }).ok());
                  }).ok());
  EXPECT_EQ(sum.load(), 4 * (0 + 1 + 2 + 3 + 4 + 5 + 6 + 7));
  pool.resize(1);
  EXPECT_EQ(pool.size(), 1);
  pool.resize(100);
  EXPECT_EQ(pool.size(), Pool::kMaxThreads);
}

// An exception from the work, on the calling thread or a worker, ends the
// loop with an Error; the pool then runs the next loop in full.
TEST(PoolTest, ThrowingWorkComesBackAsAnError) {
  struct Case {
    const char* name;
    bool on_worker;  // else on the calling thread
    bool bad_alloc;  // else std::runtime_error("disk on fire")
    const char* message;
  } cases[] = {
      {"caller, bad_alloc", false, true, "out of memory in a parallel loop"},
      {"worker, bad_alloc", true, true, "out of memory in a parallel loop"},
      {"worker, other", true, false, "parallel loop failed: disk on fire"},
      {"caller, other", false, false, "parallel loop failed: disk on fire"},
  };
  for (int threads : {1, 4}) {
    Pool pool(threads);
    for (const Case& c : cases) {
      if (c.on_worker && threads == 1) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      // For the caller's case, seated threads hold every other place, so
      // that no worker may help and the test's loop runs on the calling
      // thread alone.
      std::atomic<bool> release{false};
      std::atomic<int> seated{0};
      std::vector<std::thread> holders;
      if (!c.on_worker) {
        for (int i = 1; i < threads; ++i) {
          holders.emplace_back([&] {
            Pool::Seat seat(pool);
            ++seated;
            while (!release.load()) std::this_thread::yield();
          });
        }
        while (seated.load() < threads - 1) std::this_thread::yield();
      }
      const std::thread::id caller = std::this_thread::get_id();
      std::atomic<int> started{0};
      Status st = pool.parallel_for(4, 1, [&](int64_t, int64_t) {
        ++started;
        const bool here = std::this_thread::get_id() == caller;
        // In a worker's case the caller holds any chunk it takes until a
        // worker has begun one.
        if (here && c.on_worker)
          while (started.load() < 2) std::this_thread::yield();
        if (here == c.on_worker) return;
        if (c.bad_alloc) throw std::bad_alloc();
        throw std::runtime_error("disk on fire");
      });
      release = true;
      for (std::thread& holder : holders) holder.join();
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().to_string(), c.message);
      const IoError* io = st.error().io_error();
      EXPECT_EQ(io != nullptr && io->kind() == IoKind::kOutOfMemory, c.bad_alloc);

      std::vector<int> hits(1000);
      ASSERT_TRUE(pool.parallel_for(1000, 1, [&](int64_t b, int64_t e) {
                        for (int64_t i = b; i < e; ++i) ++hits[i];
                      }).ok());
      EXPECT_EQ(hits, std::vector<int>(1000, 1));
    }
  }
}

// Seated threads (a generation's generator and decoder) and the workers
// that help them never compute more than size() at once, also with one
// thread, where the seated ones take turns; every loop still covers its
// range once.
TEST(PoolTest, SeatsAndWorkersStayWithinTheSize) {
  for (int size : {1, 2, 4}) {
    SCOPED_TRACE(size);
    Pool pool(size);
    std::atomic<int> computing{0}, most{0};
    auto enter = [&] {
      const int now = ++computing;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
    };
    auto spin = [] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (std::chrono::steady_clock::now() < until) {
      }
    };
    std::atomic<int64_t> covered{0};
    auto seated = [&] {
      Pool::Seat seat(pool);
      enter();
      for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(pool.parallel_for(16, 1, [&](int64_t b, int64_t e) {
                          // The seated thread is counted already; a worker
                          // counts while it runs a chunk.
                          const bool worker = Pool::Seat::held() == nullptr;
                          if (worker) enter();
                          spin();
                          covered += e - b;
                          if (worker) --computing;
                        }).ok());
        spin();  // work between loops
        if (i % 10 == 9) {
          --computing;
          seat.away([] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
          enter();
        }
      }
      --computing;
    };
    std::thread generator(seated), decoder(seated);
    generator.join();
    decoder.join();
    EXPECT_EQ(covered.load(), 2 * 60 * 16);
    EXPECT_LE(most.load(), size);
    EXPECT_GE(most.load(), std::min(size, 2));
    // A seat comes free again once its holders are gone.
    Pool::Seat again(pool);
    EXPECT_EQ(Pool::Seat::held(), &again);
    EXPECT_EQ(without_seat([] { return Pool::Seat::held(); }), nullptr);
    EXPECT_EQ(Pool::Seat::held(), &again);
  }
}

// A thread that begins a loop without a seat takes one for the loop: in a
// one-thread pool whose seat another thread holds, the loop waits for it.
// A stretch of computing that may be reached seated or not holds a seat
// with SeatUnlessHeld, which takes none on a seated thread.
TEST(PoolTest, EveryThreadThatComputesHoldsAPlace) {
  Pool pool(1);
  std::atomic<bool> holding{true};
  std::latch seated(1);
  std::thread holder([&] {
    Pool::Seat seat(pool);
    seated.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holding = false;
  });
  seated.wait();
  std::atomic<bool> ran_while_held{false};
  ASSERT_TRUE(pool.parallel_for(4, 1, [&](int64_t, int64_t) {
                    if (holding.load()) ran_while_held = true;
                  }).ok());
  holder.join();
  EXPECT_FALSE(ran_while_held.load());
  EXPECT_EQ(Pool::Seat::held(), nullptr);  // the loop's seat is given back
  EXPECT_EQ(pool.TEST_loops_begun_unseated(), 1);
  EXPECT_EQ(pool.TEST_peak_places(), 1);

  pool.TEST_reset_counts();
  {
    Pool::Seat seat(pool);
    Pool::SeatUnlessHeld nested(pool);  // would wait for ever if it took one
    EXPECT_EQ(Pool::Seat::held(), &seat);
    ASSERT_TRUE(pool.parallel_for(4, 1, [](int64_t, int64_t) {}).ok());
  }
  {
    Pool::SeatUnlessHeld own(pool);
    EXPECT_NE(Pool::Seat::held(), nullptr);
    ASSERT_TRUE(pool.parallel_for(4, 1, [](int64_t, int64_t) {}).ok());
  }
  EXPECT_EQ(Pool::Seat::held(), nullptr);
  EXPECT_EQ(pool.TEST_loops_begun_unseated(), 0);
  EXPECT_EQ(pool.TEST_peak_places(), 1);
}

// Resizing keeps exactly size() - 1 workers, also down to none.
TEST(PoolTest, ResizeKeepsSizeMinusOneWorkers) {
  Pool pool(4);
  EXPECT_EQ(pool.workers(), 3);
  pool.resize(1);
  EXPECT_EQ(pool.workers(), 0);
  pool.resize(3);
  EXPECT_EQ(pool.workers(), 2);
}

}  // namespace
}  // namespace tensor
