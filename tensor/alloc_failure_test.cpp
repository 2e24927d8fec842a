// Out of memory inside work run by the pool: the operation fails with an
// Error and the process goes on. This program replaces the global allocator
// with one that refuses large requests on demand; tensor storage does not
// come from it, so only the operations' own scratch memory fails.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tensor/ops.h"
#include "tensor/pool.h"

namespace {
std::atomic<size_t> g_refuse_from{SIZE_MAX};  // requests of this size and up fail
}  // namespace

// The plain forms and their nothrow twins; the array and aligned forms keep
// the library's own pairs.
void* operator new(size_t n) {
  if (n >= g_refuse_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  if (n >= g_refuse_from.load(std::memory_order_relaxed)) return nullptr;
  return std::malloc(n ? n : 1);
}
// GCC takes these replacements' free() for a mismatch with operator new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace tensor {
namespace {

Tensor filled(const Shape& shape, float step) {
  Tensor t = *Tensor::empty(shape);
  for (int64_t i = 0; i < t.numel(); ++i) t.data()[i] = static_cast<float>(i % 97) * step;
  return t;
}

TEST(AllocFailure, ScratchRefusedInsideThePoolIsAnError) {
  // Attention keeps one score row per thread, as long as the positions and
  // kept for the thread's next call: each case needs a longer row than any
  // case before it, far more than the allocator grants meanwhile.
  struct Case {
    int threads;
    int64_t positions;
  } cases[] = {{1, int64_t{1} << 18}, {4, int64_t{1} << 19}};
  const Tensor q = filled({1, 1, 4, 8}, 0.01f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads);
    const Tensor k = filled({1, c.positions, 1, 8}, 0.001f);
    Pool pool(c.threads);
    g_refuse_from = 1 << 20;
    auto refused = ops::attention_single_query(q, k, k, Tensor(), 0.5f, pool);
    g_refuse_from = SIZE_MAX;
    ASSERT_FALSE(refused.ok());
    const IoError* io = refused.error().io_error();
    ASSERT_NE(io, nullptr) << refused.error().to_string();
    EXPECT_EQ(io->kind(), IoKind::kOutOfMemory);

    // With memory back, the same pool computes the call as one thread does.
    auto again = ops::attention_single_query(q, k, k, Tensor(), 0.5f, pool);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    Pool one(1);
    auto alone = ops::attention_single_query(q, k, k, Tensor(), 0.5f, one);
    ASSERT_TRUE(alone.ok());
    EXPECT_EQ(again->to_vector(), alone->to_vector());
  }
}

}  // namespace
}  // namespace tensor
