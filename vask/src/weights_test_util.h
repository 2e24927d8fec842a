// Small weight files for the engine's tests: named tensors kept in memory,
// edited freely, then written to a temporary GGUF file and opened as a weight
// store; and the deterministic values that fill them. Test-only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tensor/dtype.h"
#include "tensor/gguf.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"

namespace vask::testing {

// Values uniform in [center - amp, center + amp), the same for the same seed
// and stream; tests that want unrelated values pick different streams.
inline std::vector<float> uniform_values(int64_t n, uint64_t seed, float amp, float center = 0.0f,
                                         uint64_t stream = 0) {
  std::vector<float> v(static_cast<size_t>(n));
  uint64_t s = seed * 0x9E3779B97F4A7C15ULL + stream;
  for (float& x : v) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    x = center + amp * (static_cast<float>((s >> 40) & 0xFFFFFF) / static_cast<float>(1 << 23) - 1.0f);
  }
  return v;
}

class WeightsFile {
 public:
  // Float tensors; setting a name again replaces it.
  void set(const std::string& name, const tensor::Shape& shape, std::vector<float> values) {
    floats_[name] = {shape, std::move(values)};
  }
  // A tensor stored as raw bytes of `type`.
  void set_raw(const std::string& name, tensor::DType type, const tensor::Shape& shape,
               std::vector<uint8_t> bytes) {
    raw_[name] = {type, shape, std::move(bytes)};
  }
  void remove(const std::string& name) { ASSERT_EQ(floats_.erase(name), 1u) << name; }
  void remove_if_present(const std::string& name) { floats_.erase(name); }
  bool has(const std::string& name) const { return floats_.count(name) > 0; }
  const std::vector<float>& values(const std::string& name) const { return floats_.at(name).second; }
  tensor::Tensor tensor(const std::string& name) const {
    const auto& [shape, v] = floats_.at(name);
    return *tensor::Tensor::from_data(shape, v);
  }

  // Writes every tensor to a temporary GGUF file and opens it (the file is
  // removed at once; the store keeps it open).
  tensor::WeightPath open() {
    static std::atomic<int> counter{0};
    tensor::gguf::Writer writer;
    for (const auto& [name, t] : floats_) EXPECT_TRUE(writer.add_f32(name, t.first, t.second).ok()) << name;
    for (const auto& [name, t] : raw_) EXPECT_TRUE(writer.add_raw(name, t.type, t.shape, t.bytes).ok()) << name;
    const std::string path = ::testing::TempDir() + "test_weights_" + std::to_string(getpid()) + "_" +
                             std::to_string(counter++) + ".gguf";
    EXPECT_TRUE(writer.write(path).ok());
    auto store = tensor::WeightStore::open_gguf(path);
    unlink(path.c_str());
    EXPECT_TRUE(store.ok()) << store.error().to_string();
    store_ = *store;
    return tensor::WeightPath(store_);
  }
  tensor::WeightStore& store() { return *store_; }

 private:
  struct Raw {
    tensor::DType type;
    tensor::Shape shape;
    std::vector<uint8_t> bytes;
  };
  std::map<std::string, std::pair<tensor::Shape, std::vector<float>>> floats_;
  std::map<std::string, Raw> raw_;
  std::shared_ptr<tensor::WeightStore> store_;
};

}  // namespace vask::testing
