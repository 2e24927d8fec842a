// The codec decoder of the reference size (24000 Hz, 12.5 frames per second,
// ratios [8, 6, 5, 4], 64 filters, latent width 512, one residual layer,
// compress 2, a two-layer 512-wide transformer with 8 heads, feed-forward
// 2048 and context 250) on random weights, decoding 1 or 16 frames per call
// on 1 or 4 threads.
//
// Printed per run: GFLOP/s of the decoder's multiply-adds (convolutions and
// transformer products), OpenBLAS sgemm on a 1024³ product with the same
// thread count measured in the same run ("blas1024"), their ratio, and the
// real-time factor ("xRT": seconds of audio decoded per second).
//
// Arguments: frames per call, threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "tensor/gguf.h"
#include "tensor/pool.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"
#include "vask/src/codec.h"

namespace {

using tensor::Shape;
using tensor::Tensor;

// The ratios multiply to 960 samples per step, so 24000 Hz needs 25 steps per second, twice the
// 12.5 latent frames; that is the factor 2 of the upsampling. write_weights and decode_flops
// repeat many of these sizes as literals, so a change here has to be made there as well.
vask::CodecConfig reference_config() {
  vask::CodecConfig c;
  c.channels = 1;
  c.sample_rate = 24000;
  c.frame_rate = 12.5;
  c.dimension = 512;
  c.quantizer_dimension = 32;
  c.quantizer_output_dimension = 512;
  c.n_filters = 64;
  c.n_residual_layers = 1;
  c.ratios = {8, 6, 5, 4};
  c.kernel_size = 7;
  c.last_kernel_size = 3;
  c.residual_kernel_size = 3;
  c.dilation_base = 2;
  c.compress = 2;
  c.transformer_d_model = 512;
  c.transformer_num_heads = 8;
  c.transformer_num_layers = 2;
  c.transformer_layer_scale = 0.01;
  c.transformer_context = 250;
  c.transformer_max_period = 10000.0f;
  c.transformer_dim_feedforward = 2048;
  return c;
}

// Collects named tensors of pseudo-random values. The seed is fixed and runs on from tensor to
// tensor, so the same sequence of add calls gives the same file. A failed add sticks in ok_, and
// callers learn of it from write alone.
class Writer {
 public:
  void add(const std::string& name, const Shape& shape, float center = 0.0f) {
    int64_t n = 1, fan = 1;
    for (int i = 0; i < shape.rank(); ++i) {
      n *= shape[i];
      if (i > 0) fan *= shape[i];
    }
    std::vector<float> v(static_cast<size_t>(n));
    // Around a nonzero center the values stay within 0.1 of it. Otherwise they shrink with the
    // inputs per output, which keeps sums over many inputs moderate: shape {1024, 512, 7} has a
    // fan of 3584 and an amplitude of about 0.017.
    const float amp = center != 0.0f ? 0.1f : 1.0f / std::sqrt(static_cast<float>(fan));
    for (float& x : v) {
      seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
      // The generator's upper 24 bits over 2^23 lie in [0, 2), so the bracket lies in [-1, 1).
      x = center + amp * (static_cast<float>((seed_ >> 40) & 0xFFFFFF) / float(1 << 23) - 1.0f);
    }
    ok_ = ok_ && w_.add_f32(name, shape, v).ok();
  }
  bool write(const std::string& path) const { return ok_ && w_.write(path).ok(); }

 private:
  tensor::gguf::Writer w_;
  uint64_t seed_ = 1;
  bool ok_ = true;
};

void add_conv(Writer& w, const std::string& p, int64_t out, int64_t in_g, int64_t k, bool bias) {
  w.add(p + ".conv.weight", {out, in_g, k});
  if (bias) w.add(p + ".conv.bias", {out});
}

// The decoder's weights under "codec", numbered as the SEANet stack counts
// its modules.
bool write_weights(const vask::CodecConfig& c, const std::string& path) {
  Writer w;
  const int64_t nf = 64, dim = 512, ff = 2048;
  int64_t width = nf << 4;
  add_conv(w, "codec.decoder.model.0", width, dim, 7, true);
  int64_t k = 1;
  // Each ratio halves the width, 1024 down to 64, and takes three module numbers: the transposed
  // convolutions are modules 2, 5, 8 and 11, the residual blocks 3, 6, 9 and 12. k ends at 13,
  // which makes the last convolution module 14.
  for (uint64_t r : c.ratios) {
    const std::string convtr = "codec.decoder.model." + std::to_string(k + 1) + ".convtr";
    // The kernel is twice the stride: ratio 8 gives {1024, 512, 16}.
    w.add(convtr + ".weight", {width, width / 2, 2 * static_cast<int64_t>(r)});
    w.add(convtr + ".bias", {width / 2});
    const std::string block = "codec.decoder.model." + std::to_string(k + 2) + ".block";
    add_conv(w, block + ".1", width / 4, width / 2, 3, true);
    add_conv(w, block + ".3", width / 2, width / 4, 1, true);
    k += 3;
    width /= 2;
  }
  add_conv(w, "codec.decoder.model." + std::to_string(k + 1), 1, nf, 3, true);
  w.add("codec.quantizer.output_proj.weight", {dim, 32, 1});
  for (int l = 0; l < 2; ++l) {
    const std::string p = "codec.decoder_transformer.transformer.layers." + std::to_string(l) + ".";
    // One matrix yields query, key and value together, hence three times the width.
    w.add(p + "self_attn.in_proj.weight", {3 * dim, dim});
    w.add(p + "self_attn.out_proj.weight", {dim, dim});
    w.add(p + "norm1.weight", {dim}, 1.0f);
    w.add(p + "norm1.bias", {dim});
    w.add(p + "norm2.weight", {dim}, 1.0f);
    w.add(p + "norm2.bias", {dim});
    w.add(p + "linear1.weight", {ff, dim});
    w.add(p + "linear2.weight", {dim, ff});
    w.add(p + "layer_scale_1.scale", {dim}, 0.5f);
    w.add(p + "layer_scale_2.scale", {dim}, 0.5f);
  }
  w.add("codec.upsample.convtr.convtr.weight", {dim, 1, 4});
  return w.write(path);
}

// Multiply-adds (times 2) of decoding `frames` frames: every convolution and
// transformer product, attention over a full window.
double decode_flops(const vask::CodecConfig& c, int64_t frames) {
  double f = 0;
  // t is the number of time steps at the current depth. For one frame it goes 2, 16, 96, 480,
  // 1920, and 1920 samples are 1/12.5 s at 24000 Hz.
  int64_t t = frames * 2;  // after the upsampling (depthwise, kernel 4)
  f += 2.0 * 512 * 4 * frames;
  const double d = 512, ff = 2048, ctx = 250;
  // Per step and layer: 4·d² for the input and output projections, 2·d·ff for the two feed-forward
  // matrices, and 2·ctx·d for scoring 250 positions and summing their values.
  f += 2 * 2.0 * t * (4 * d * d + 2 * d * ff + 2 * ctx * d);  // two layers
  int64_t width = 64 << 4;
  f += 2.0 * width * 512 * 7 * t;
  for (uint64_t r : c.ratios) {
    // A transposed convolution applies its whole kernel to each input step, so it is counted
    // before t grows; the residual block below runs at the new rate and width.
    f += 2.0 * width * (width / 2) * (2 * r) * t;
    t *= static_cast<int64_t>(r);
    width /= 2;
    f += 2.0 * (width / 2) * width * 3 * t + 2.0 * width * (width / 2) * t;
  }
  f += 2.0 * 64 * 3 * t;
  return f;
}

struct Model {
  vask::CodecConfig config = reference_config();
  std::optional<vask::CodecDecoder> decoder;
  std::string error;
};

// Built once, on the first call, and shared by all runs. A failure is kept in error, so later runs
// skip with the same message instead of trying again.
Model& model() {
  static Model m = [] {
    Model m;
    const std::string path = "/tmp/codec_bench_" + std::to_string(getpid()) + ".gguf";
    if (!write_weights(m.config, path)) {
      m.error = "cannot write weights";
      return m;
    }
    auto store = tensor::WeightStore::open_gguf(path);
    // Removing the name before the check leaves no file behind on either outcome; on Linux, a file
    // that is already open or mapped stays readable without its name.
    unlink(path.c_str());
    if (!store.ok()) {
      m.error = store.error().to_string();
      return m;
    }
    auto dec = vask::CodecDecoder::load(tensor::WeightPath(*store).pp("codec"), m.config);
    if (!dec.ok()) {
      m.error = dec.error().to_string();
      return m;
    }
    m.decoder = std::move(*dec);
    return m;
  }();
  return m;
}

// Measured once per thread count, so the 1-frame and 16-frame runs with equal threads are compared
// with the same figure. sgemm_gflops stops the BLAS workers before it returns, so they do not
// compete with the decoder.
double blas_reference(int threads) {
  static std::map<int, double> cache;
  auto it = cache.find(threads);
  if (it == cache.end()) it = cache.emplace(threads, bench::sgemm_gflops(1024, threads)).first;
  return it->second;
}

void BM_CodecDecode(benchmark::State& state) {
  const int64_t frames = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  Model& m = model();
  if (!m.decoder) {
    state.SkipWithError(m.error.c_str());
    return;
  }
  const double ref = blas_reference(threads);
  tensor::Pool pool(threads);
  auto latents = Tensor::full({1, 512, frames}, 0.1f);
  auto st = m.decoder->init_state(1, 0);
  if (!latents.ok() || !st.ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  {
    std::vector<float> v(static_cast<size_t>(512 * frames));
    uint64_t s = 7;
    for (float& x : v) {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      // 16 bits over 32768, less 1, again give values in [-1, 1).
      x = static_cast<float>((s >> 40) & 0xFFFF) / 32768.0f - 1.0f;
    }
    latents = Tensor::from_data({1, 512, frames}, v);
  }
  // Fill the attention window first: the steady state of a long stream.
  for (int64_t done = 0; done < 125; done += frames) {
    if (!m.decoder->decode_from_latent_step(*st, *latents, pool).ok()) {
      state.SkipWithError("decode failed");
      return;
    }
  }
  int64_t calls = 0;
  // The counters use this clock of their own, started after the model, the BLAS reference and the
  // warm-up are done, so none of these enters the rates.
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto pcm = m.decoder->decode_from_latent_step(*st, *latents, pool);
    if (!pcm.ok()) {
      state.SkipWithError(pcm.error().to_string().c_str());
      return;
    }
    // Marks the samples as used, so that the compiler cannot treat the result as dead.
    benchmark::DoNotOptimize(pcm->data());
    ++calls;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double gflops = decode_flops(m.config, frames) * static_cast<double>(calls) / secs / 1e9;
  const double audio = static_cast<double>(calls * frames * m.decoder->hop()) / 24000.0;
  state.counters["GFLOP/s"] = gflops;
  state.counters["blas1024"] = ref;
  state.counters["ratio"] = gflops / ref;
  state.counters["xRT"] = audio / secs;
}

// Each Args pair is frames per call, then threads. Wall time is what counts here, since the CPU
// time of the calling thread would miss work done on other threads of the pool.
BENCHMARK(BM_CodecDecode)
    ->ArgNames({"frames", "threads"})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({16, 1})
    ->Args({16, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
