// Heavy operations called from several threads at once on one shared pool, as
// the engine's generation and decoding workers do.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "tensor/ops.h"
#include "tensor/pool.h"

namespace tensor {
namespace {

// The values depend only on shape and seed, and the generator is local, so any thread can rebuild
// the same inputs without sharing state.
Tensor random_tensor(const Shape& shape, uint32_t seed) {
  Tensor t = *Tensor::empty(shape);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int64_t i = 0; i < t.numel(); ++i) t.data()[i] = dist(rng);
  return t;
}

// One decoding-like step: every heavy operation once. Returns all outputs.
std::vector<std::vector<float>> step(Pool& pool, uint32_t seed) {
  std::vector<std::vector<float>> out;
  Tensor x = random_tensor({1, 64, 200}, seed);
  // One step uses seeds seed to seed + 7; callers pass seeds 100 apart, so caller 1 draws from 100
  // to 107 and no two callers share inputs.
  Tensor w = random_tensor({96, 64, 7}, seed + 1), b = random_tensor({96}, seed + 2);
  out.push_back(ops::conv1d(x, w, b, 1, 1, 1, pool)->to_vector());
  Tensor wt = random_tensor({64, 32, 8}, seed + 3);
  out.push_back(ops::conv_transpose1d(x, wt, Tensor(), 4, 1, pool)->to_vector());
  Tensor a = random_tensor({70, 256}, seed + 4), lw = random_tensor({300, 256}, seed + 5);
  out.push_back(ops::linear_f32(a, lw, Tensor(), pool)->to_vector());
  Tensor q = random_tensor({1, 1, 8, 32}, seed + 6), k = random_tensor({1, 90, 2, 32}, seed + 7);
  out.push_back(ops::attention_single_query(q, k, k, Tensor(), 0.2f, pool)->to_vector());
  out.push_back(ops::softmax(a, pool)->to_vector());
  return out;
}

TEST(OpsConcurrency, ConcurrentCallersOnOnePoolGetTheirOwnResults) {
  // Size 4 starts three workers, and a calling thread takes a place too, so three callers and
  // three workers compete for four places.
  Pool pool(4);
  constexpr int kCallers = 3;
  std::vector<std::vector<std::vector<float>>> expected;
  for (int c = 0; c < kCallers; ++c) expected.push_back(step(pool, 100 * c));

  // Sized before the threads start, so each caller writes its own element without a lock.
  std::vector<std::vector<std::vector<float>>> got(kCallers);
  std::vector<std::thread> threads;
  for (int c = 0; c < kCallers; ++c)
    threads.emplace_back([&, c] {
      // Each repeat overwrites the last; only the third result is compared.
      for (int rep = 0; rep < 3; ++rep) got[c] = step(pool, 100 * c);
    });
  for (auto& t : threads) t.join();
  // Exact float equality, since Pool::run splits a loop by its length, grain and helper count, not
  // by which thread runs a chunk.
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(got[c], expected[c]) << "caller " << c;
}

}  // namespace
}  // namespace tensor
