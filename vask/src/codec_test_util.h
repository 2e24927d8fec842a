// Test helpers for the codec modules: small weight files written on the fly
// (vask/src/weights_test_util.h), deterministic noise, and a plain
// convolution to compare against.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tensor/tensor.h"
#include "tensor/weights.h"
#include "vask/src/codec.h"
#include "vask/src/weights_test_util.h"

namespace vask::testing_util {

using tensor::Shape;
using tensor::Tensor;
using tensor::WeightPath;
using tensor::WeightStore;

// Values in [center - amp, center + amp), the same for the same seed.
inline std::vector<float> noise(int64_t n, uint32_t seed, float amp, float center = 0.0f) {
  return testing::uniform_values(n, seed, amp, center, 11);
}

inline Tensor make(const Shape& shape, const std::vector<float>& v) {
  auto t = Tensor::from_data(shape, v);
  EXPECT_TRUE(t.ok()) << t.error().to_string();
  return *t;
}

inline Tensor random_tensor(const Shape& shape, uint32_t seed, float amp = 1.0f) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return make(shape, noise(n, seed, amp));
}

// Largest |a - b| over two equally long lists; infinity when the lengths differ.
inline double max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  double m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(double(a[i]) - double(b[i])));
  return m;
}

inline double max_abs(const std::vector<float>& a) {
  double m = 0;
  for (float v : a) m = std::max(m, std::fabs(double(v)));
  return m;
}

// Named float tensors written to a GGUF file and opened as a weight store.
class TestWeights : public testing::WeightsFile {
 public:
  // Adds a tensor of noise scaled by 1 / sqrt(fan_in) (fan_in: the product
  // of all but the first dimension, at least 1).
  void add(const std::string& name, const Shape& shape, uint32_t seed = 0, float gain = 1.0f) {
    int64_t n = 1, fan = 1;
    for (int i = 0; i < shape.rank(); ++i) {
      n *= shape[i];
      if (i > 0) fan *= shape[i];
    }
    set(name, shape,
        noise(n, seed ? seed : next_seed_++, gain / std::sqrt(float(std::max<int64_t>(fan, 1)))));
  }

 private:
  uint32_t next_seed_ = 1000;
};

// A plain convolution in double: x (B, cin, t), w (cout, cin / groups, k).
inline std::vector<float> conv_ref(const std::vector<float>& x, int64_t b, int64_t cin, int64_t t,
                                   const std::vector<float>& w, int64_t cout, int64_t k,
                                   int64_t stride, int64_t dilation, int64_t groups,
                                   const std::vector<float>* bias) {
  const int64_t cin_g = cin / groups, cout_g = cout / groups;
  const int64_t t_out = (t - (k - 1) * dilation - 1) / stride + 1;
  std::vector<float> y(static_cast<size_t>(b * cout * t_out));
  for (int64_t bb = 0; bb < b; ++bb)
    for (int64_t o = 0; o < cout; ++o)
      for (int64_t i = 0; i < t_out; ++i) {
        const int64_t g = o / cout_g;
        double acc = bias ? (*bias)[o] : 0.0;
        for (int64_t c = 0; c < cin_g; ++c)
          for (int64_t j = 0; j < k; ++j)
            acc += double(w[(o * cin_g + c) * k + j]) *
                   x[(bb * cin + g * cin_g + c) * t + i * stride + j * dilation];
        y[(bb * cout + o) * t_out + i] = static_cast<float>(acc);
      }
  return y;
}

// Weights of a codec transformer with layer scales under `prefix`.
inline void add_transformer(TestWeights& w, const std::string& prefix, const CodecConfig& c,
                            uint64_t input_width, uint64_t output_width) {
  const auto dm = static_cast<int64_t>(c.transformer_d_model);
  const auto ff = static_cast<int64_t>(c.transformer_dim_feedforward);
  for (uint64_t i = 0; i < c.transformer_num_layers; ++i) {
    const std::string p = prefix + ".transformer.layers." + std::to_string(i) + ".";
    w.add(p + "self_attn.in_proj.weight", {3 * dm, dm});
    w.add(p + "self_attn.out_proj.weight", {dm, dm});
    w.set(p + "norm1.weight", {dm}, noise(dm, uint32_t(7 + i), 0.2f, 1.0f));
    w.set(p + "norm1.bias", {dm}, noise(dm, uint32_t(8 + i), 0.1f));
    w.set(p + "norm2.weight", {dm}, noise(dm, uint32_t(9 + i), 0.2f, 1.0f));
    w.set(p + "norm2.bias", {dm}, noise(dm, uint32_t(10 + i), 0.1f));
    w.add(p + "linear1.weight", {ff, dm});
    w.add(p + "linear2.weight", {dm, ff});
    w.set(p + "layer_scale_1.scale", {dm}, noise(dm, uint32_t(11 + i), 0.2f, 0.5f));
    w.set(p + "layer_scale_2.scale", {dm}, noise(dm, uint32_t(12 + i), 0.2f, 0.5f));
  }
  if (input_width != c.transformer_d_model)
    w.add(prefix + ".input_proj.weight", {dm, static_cast<int64_t>(input_width)});
  if (output_width != c.transformer_d_model)
    w.add(prefix + ".output_proj.0.weight", {static_cast<int64_t>(output_width), dm});
}

inline void add_conv(TestWeights& w, const std::string& prefix, int64_t out, int64_t in_g,
                     int64_t k, bool bias = true) {
  w.add(prefix + ".conv.weight", {out, in_g, k});
  if (bias) w.set(prefix + ".conv.bias", {out}, noise(out, uint32_t(3 + out), 0.1f));
}

inline void add_convtr(TestWeights& w, const std::string& prefix, int64_t in, int64_t out_g,
                       int64_t k, bool bias = true) {
  w.add(prefix + ".convtr.weight", {in, out_g, k});
  if (bias) w.set(prefix + ".convtr.bias", {out_g}, noise(out_g, uint32_t(5 + out_g), 0.1f));
}

inline void add_block(TestWeights& w, const std::string& prefix, int64_t dim,
                      const CodecConfig& c) {
  const int64_t hidden = dim / static_cast<int64_t>(c.compress);
  add_conv(w, prefix + ".block.1", hidden, dim, static_cast<int64_t>(c.residual_kernel_size));
  add_conv(w, prefix + ".block.3", dim, hidden, 1);
}

// The SEANet decoder's weights under prefix + ".model.{k}", numbered as the
// stack counts its modules.
inline void add_seanet_decoder(TestWeights& w, const std::string& prefix, const CodecConfig& c,
                               int64_t input_width) {
  const auto nf = static_cast<int64_t>(c.n_filters);
  const auto L = static_cast<int64_t>(c.ratios.size());
  const auto R = static_cast<int64_t>(c.n_residual_layers);
  const std::string m = prefix + ".model.";
  int64_t width = nf << L;
  add_conv(w, m + "0", width, input_width, static_cast<int64_t>(c.kernel_size));
  for (int64_t i = 0; i < L; ++i) {
    const auto r = static_cast<int64_t>(c.ratios[i]);
    add_convtr(w, m + std::to_string(2 + i * (R + 2)), width, width / 2, 2 * r);
    for (int64_t j = 0; j < R; ++j)
      add_block(w, m + std::to_string(3 + i * (R + 2) + j), width / 2, c);
    width /= 2;
  }
  add_conv(w, m + std::to_string(2 + L * (R + 2)), static_cast<int64_t>(c.channels), nf,
           static_cast<int64_t>(c.last_kernel_size));
}

inline void add_seanet_encoder(TestWeights& w, const std::string& prefix, const CodecConfig& c) {
  const auto nf = static_cast<int64_t>(c.n_filters);
  const auto L = static_cast<int64_t>(c.ratios.size());
  const auto R = static_cast<int64_t>(c.n_residual_layers);
  const std::string m = prefix + ".model.";
  add_conv(w, m + "0", nf, static_cast<int64_t>(c.channels), static_cast<int64_t>(c.kernel_size));
  int64_t width = nf;
  for (int64_t i = 0; i < L; ++i) {
    const auto q = static_cast<int64_t>(c.ratios[L - 1 - i]);
    for (int64_t j = 0; j < R; ++j) add_block(w, m + std::to_string(1 + i * (R + 2) + j), width, c);
    add_conv(w, m + std::to_string(1 + i * (R + 2) + R + 1), 2 * width, width, 2 * q);
    width *= 2;
  }
  add_conv(w, m + std::to_string(2 + L * (R + 2)), static_cast<int64_t>(c.dimension), width,
           static_cast<int64_t>(c.last_kernel_size));
}

// A small codec: 2400 Hz at 100 frames per second, ratios [4, 3] (step rate
// 200, so an upsampling stride of 2 and a hop of 24), two filters, one
// residual layer, a two-layer transformer with a context of 5.
inline CodecConfig small_codec() {
  CodecConfig c;
  c.channels = 1;
  c.sample_rate = 2400;
  c.frame_rate = 100.0;
  c.dimension = 6;
  c.quantizer_dimension = 4;
  c.quantizer_output_dimension = 6;
  c.n_filters = 2;
  c.n_residual_layers = 1;
  c.ratios = {4, 3};
  c.kernel_size = 5;
  c.last_kernel_size = 3;
  c.residual_kernel_size = 3;
  c.dilation_base = 2;
  c.compress = 2;
  c.transformer_d_model = 8;
  c.transformer_num_heads = 2;
  c.transformer_num_layers = 2;
  c.transformer_layer_scale = 0.01;
  c.transformer_context = 5;
  c.transformer_max_period = 100.0f;
  c.transformer_dim_feedforward = 16;
  return c;
}

}  // namespace vask::testing_util
