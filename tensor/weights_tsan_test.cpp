// Weight-store fetches from several threads (also built with ThreadSanitizer).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tensor/gguf.h"
#include "tensor/weights.h"

namespace tensor {
namespace {

// Four threads fetch from one store, and afterwards every tensor must be recorded as used.
TEST(WeightsTsanTest, ConcurrentFetchesAreAllRecorded) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("weights_tsan_" + std::to_string(getpid()) + ".gguf")).string();
  gguf::Writer gw;
  constexpr int kTensors = 64;
  for (int i = 0; i < kTensors; ++i)
    ASSERT_TRUE(gw.add_f32(std::string("t").append(std::to_string(i)), Shape{2}, std::vector<float>{float(i), 1}).ok());
  ASSERT_TRUE(gw.write(path).ok());
  auto store = WeightStore::open_gguf(path);
  std::filesystem::remove(path);  // the open file stays readable
  ASSERT_TRUE(store.ok());

  // The threads only count their failures, and the total is checked after they have finished.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&, k] {
      // Thread k takes every fourth tensor, so thread 1 reads t1, t5 and so on up to t61, and
      // together they cover all 64. Later rounds fetch names that are already recorded.
      for (int rep = 0; rep < 3; ++rep)
        for (int i = k; i < kTensors; i += 4) {
          auto t = (*store)->get(std::string("t").append(std::to_string(i)), {2});
          if (!t.ok() || t->to_vector()[0] != float(i)) ++bad;
          // Reads the record of used names while other threads add to it. The exact count depends
          // on timing, so only the upper bound is checked.
          if ((*store)->unused_names().size() > kTensors) ++bad;
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE((*store)->unused_names().empty());
  EXPECT_TRUE((*store)->check_all_used(nullptr).ok());
}

}  // namespace
}  // namespace tensor
