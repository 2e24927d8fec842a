#include "tensor/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tensor/ops.h"

namespace tensor {
namespace {

TEST(MemoryBlockTest, ReservesCommitsAndDiscards) {
  constexpr uint64_t kSize = 5 << 20;
  auto block = MemoryBlock::reserve(kSize);
  ASSERT_TRUE(block.ok());
  const MemoryBlock& b = **block;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % (2 << 20), 0u);
  EXPECT_EQ(b.size(), kSize);
  ASSERT_TRUE(b.commit(100, 3 << 20).ok());
  ASSERT_TRUE(b.commit(kSize - 10, 1000).ok());  // clipped to the block
  std::memset(b.data(), 7, kSize);
  b.discard(4096, 2 * 4096 + 1);  // whole pages only: [4096, 12288)
  EXPECT_EQ(b.data()[4095], 7);
  EXPECT_EQ(b.data()[4096], 0);
  EXPECT_EQ(b.data()[3 * 4096 - 1], 0);
  EXPECT_EQ(b.data()[3 * 4096], 7);
}

TEST(BufferCacheTest, KeepsBuffersByClassUpToTheLimit) {
  if (!BufferCache::kKeeps) GTEST_SKIP() << "this build keeps no buffers";
  BufferCache& cache = BufferCache::global();
  const size_t held = cache.held_bytes();
  // A buffer given back serves the next request of its class, however big.
  auto [p, capacity] = cache.take(5000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(capacity, 8192u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  cache.give(p, capacity);
  EXPECT_EQ(cache.held_bytes(), held + capacity);
  const size_t fresh = cache.fresh_bytes();
  auto [again, again_capacity] = cache.take(8000);
  EXPECT_EQ(again, p);
  EXPECT_EQ(again_capacity, capacity);
  EXPECT_EQ(cache.fresh_bytes(), fresh);
  cache.give(again, again_capacity);

  // Small buffers go back at once.
  auto [small, small_capacity] = cache.take(100);
  ASSERT_NE(small, nullptr);
  cache.give(small, small_capacity);
  EXPECT_EQ(cache.held_bytes(), held + capacity);

  // Beyond the limit, the buffers given back longest ago go.
  std::vector<std::pair<void*, size_t>> big;
  for (size_t bytes = 0; bytes < BufferCache::kLimitBytes + (8 << 20); bytes += 4 << 20)
    big.push_back(cache.take(4 << 20));
  for (const auto& [q, c] : big) cache.give(q, c);
  EXPECT_LE(cache.held_bytes(), BufferCache::kLimitBytes);
  auto [last, last_capacity] = cache.take(4 << 20);
  EXPECT_EQ(last, big.back().first);
  cache.give(last, last_capacity);
}

// Repeating the same computation takes no fresh memory: the buffers of the
// first run serve every later one.
TEST(BufferCacheTest, ARepeatedComputationReusesItsBuffers) {
  if (!BufferCache::kKeeps) GTEST_SKIP() << "this build keeps no buffers";
  Pool pool(1);
  auto a = Tensor::full({64, 300}, 0.5f), w = Tensor::full({500, 300}, 0.25f);
  ASSERT_TRUE(a.ok() && w.ok());
  auto run = [&] {
    auto h = ops::linear_f32(*a, *w, Tensor(), pool);
    ASSERT_TRUE(h.ok());
    auto g = ops::gelu(*h);
    ASSERT_TRUE(g.ok());
    auto y = ops::matmul_nt(*g, *g, pool);
    ASSERT_TRUE(y.ok());
  };
  run();
  const size_t fresh = BufferCache::global().fresh_bytes();
  for (int i = 0; i < 3; ++i) run();
  EXPECT_EQ(BufferCache::global().fresh_bytes(), fresh);
}

}  // namespace
}  // namespace tensor
