#include "vask/src/synth/samples.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace vask::synth {
namespace {

TEST(Samples, GrowsKeepsOrderAndHandsOverItsBlock) {
  Samples s;
  std::vector<float> want;
  for (int piece = 0; piece < 300; ++piece) {  // well past several regrowths
    std::vector<float> p(37 + piece % 5);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<float>(want.size() + i);
    s.append(p);
    want.insert(want.end(), p.begin(), p.end());
  }
  s.append({});
  EXPECT_EQ(s, want);
  s.shrink_to_fit();
  EXPECT_EQ(s.to_vector(), want);

  Samples moved = std::move(s);
  EXPECT_TRUE(s.empty());
  const size_t n = moved.size();
  float* block = moved.release();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.release(), nullptr);
  ASSERT_EQ(n, want.size());
  EXPECT_EQ(block[n - 1], want.back());
  std::free(block);  // the C allocator's block, as the C interface's caller frees it
}

}  // namespace
}  // namespace vask::synth
