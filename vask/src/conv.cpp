/*
 * Computes 1-D convolutions and transposed convolutions over (batch, channels, time) tensors, in
 * one call or chunk by chunk. Conv1d and ConvTranspose1d hold the weights and run the float
 * operations of the tensor library, or, when an int8 form is set, rearrange the input into rows
 * for a single matrix product. The streaming classes wrap them and carry over what a chunk
 * boundary would lose: the last input samples for a convolution, the unfinished output sums for a
 * transposed one. That state belongs to the caller and the layers stay const, so the chunks of one
 * stream go in order through one state made by init_state. The create functions check the sizes
 * that the later index arithmetic relies on.
 */
#include "vask/src/conv.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "tensor/cpu.h"
#include "tensor/kernels/activation.h"
#include "tensor/ops.h"
#include "vask/src/num.h"

namespace vask {

using tensor::Pool;
using tensor::Result;
using tensor::Shape;
using tensor::Status;
using tensor::Tensor;

namespace {

// The sizes of a layer as signed counts.
Result<int64_t> size_arg(uint64_t v, const char* what) {
  // Sizes come in unsigned while shapes and strides here are int64_t. A value that does not fit
  // becomes an error naming the size instead of wrapping to a negative number.
  std::optional<int64_t> s = to_signed(v);
  if (!s)
    return tensor::fail("convolution " + std::string(what) + " " + std::to_string(v) +
                        " is too large");
  return *s;
}

// An undefined tensor means "no bias" and passes.
Status check_bias(const Tensor& bias, int64_t out) {
  if (bias.defined() && !(bias.rank() == 1 && bias.dim(0) == out))
    return tensor::fail("bias shape mismatch: expected [" + std::to_string(out) + "], got " +
                        bias.shape_string());
  return {};
}

// Only makes sure that dim(2) can be read, since the callers take the context or tail length from
// it. They compare batch and channels themselves once that length is known to be above 0.
Status check_state_rank(const Tensor& t, const char* what) {
  if (!t.defined() || t.rank() < 3)
    return tensor::fail(std::string(what) + " must have 3 dimensions, got " + t.shape_string());
  return {};
}

// The rank has to be exactly 3, because the int8 paths and join_rows address samples through dims
// and strides 0 to 2.
Status check_input(const Tensor& x, const char* what) {
  if (!x.defined() || x.rank() != 3)
    return tensor::fail(std::string(what) + " must be (batch, channels, time), got " +
                        x.shape_string());
  return {};
}

// Rows of at least this many elements per piece of pool work.
constexpr int64_t kRowGrainElems = 1 << 14;

// Rows handed out per piece of work: 1000 values a row give 16384 / 1000 = 16 rows, 20000 values
// give 0, raised to 1. An empty row counts as length 1, which avoids dividing by zero.
int64_t row_grain(int64_t row_len) {
  return std::max<int64_t>(1, kRowGrainElems / std::max<int64_t>(row_len, 1));
}

// One row of `len` values read with stride `ts` into dst, through ELU when
// `elu`.
void put_row(float* dst, const float* src, int64_t len, int64_t ts, bool elu,
             tensor::kernels::EluFn elu_fn) {
  // Packed samples go straight from source to destination. The plain copy is skipped when both are
  // the same memory, as memcpy does not allow overlap.
  if (ts == 1) {
    if (elu) {
      elu_fn(src, dst, len, 1.0f);
    } else if (dst != src) {
      std::memcpy(dst, src, static_cast<size_t>(len) * sizeof(float));
    }
    return;
  }
  // The ELU kernel takes no stride, so the samples are gathered into dst first and activated there
  // in place.
  for (int64_t t = 0; t < len; ++t) dst[t] = src[t * ts];
  if (elu) elu_fn(dst, dst, len, 1.0f);
}

// xs (B, C, context + T), contiguous and ours: the rows of prev (B, C,
// context), then those of x (B, C, T), through ELU when `elu`.
Status join_rows(const Tensor& xs, const Tensor& prev, const Tensor& x, bool elu, Pool& pool) {
  const int64_t ch = x.dim(1), context = prev.dim(2), t = x.dim(2), len = context + t;
  const tensor::kernels::EluFn elu_fn = tensor::kernels::elu_for(tensor::kernel_level());
  float* out = xs.data();
  // Row r stands for batch r / ch and channel r % ch. Each row writes only its own `len` values of
  // the output, so pieces running in parallel do not overlap.
  return pool.parallel_for(x.dim(0) * ch, row_grain(len), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const int64_t b = r / ch, c = r % ch;
      float* d = out + r * len;
      // No ELU for the carried samples, whatever `elu` says: they were cut from an already
      // activated input. A second pass would change them, for example -1 to -0.632 and then to
      // -0.468.
      put_row(d, prev.data() + b * prev.strides()[0] + c * prev.strides()[1], context,
              prev.strides()[2], false, elu_fn);
      put_row(d + context, x.data() + b * x.strides()[0] + c * x.strides()[1], t, x.strides()[2],
              elu, elu_fn);
    }
  });
}

}  // namespace

Result<Tensor> elu(const Tensor& x, Pool& pool) {
  // Other ranks, and an undefined tensor, are left to the general operation; only the
  // 3-dimensional case is split by rows here.
  if (!x.defined() || x.rank() != 3) return tensor::ops::elu(x, 1.0f);
  ASSIGN_OR_RETURN(Tensor y, Tensor::empty(x.shape()));
  RETURN_IF_ERROR(elu_into(y, x, pool));
  return y;
}

Status elu_into(const Tensor& dst, const Tensor& src, Pool& pool) {
  // The ranks are compared before strides()[2] is read. Only the destination's time stride has to
  // be 1; the source may have any layout, because put_row follows its stride.
  if (!dst.defined() || !src.defined() || dst.rank() != 3 || !(dst.shape() == src.shape()) ||
      dst.strides()[2] != 1)
    return tensor::fail("elu_into: destination " + dst.shape_string() +
                        " (time stride 1) and source " + src.shape_string() + " must match");
  const int64_t ch = dst.dim(1), t = dst.dim(2);
  const tensor::kernels::EluFn elu_fn = tensor::kernels::elu_for(tensor::kernel_level());
  return pool.parallel_for(dst.dim(0) * ch, row_grain(t), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const int64_t b = r / ch, c = r % ch;
      put_row(dst.data() + b * dst.strides()[0] + c * dst.strides()[1],
              src.data() + b * src.strides()[0] + c * src.strides()[1], t, src.strides()[2], true,
              elu_fn);
    }
  });
}

// ------------------------------------------------------------------ Conv1d

Result<Conv1d> Conv1d::create(Tensor weight, Tensor bias, int64_t stride, int64_t dilation,
                              int64_t groups) {
  if (!weight.defined() || weight.rank() != 3)
    return tensor::fail("a convolution weight must be (out, in / groups, kernel), got " +
                        weight.shape_string());
  RETURN_IF_ERROR(check_bias(bias, weight.dim(0)));
  if (stride < 1 || dilation < 1 || groups < 1 || weight.dim(2) < 1)
    return tensor::fail(
        "a convolution needs a kernel, stride, dilation and groups of at least 1, got " +
        std::to_string(weight.dim(2)) + ", " + std::to_string(stride) + ", " + std::to_string(dilation) + " and " + std::to_string(groups));
  // The window reaches over span + 1 samples, which must be at least the stride or the samples
  // between two windows would go unread. Kernel 1 with stride 2 covers 1 sample and is refused;
  // kernel 3, dilation 2, stride 5 covers 5 and passes. A product that overflows is refused by the
  // same test.
  int64_t span = 0;
  if (!tensor::checked_mul(weight.dim(2) - 1, dilation, &span) || span + 1 < stride)
    return tensor::fail("a convolution with kernel " + std::to_string(weight.dim(2)) + ", dilation " +
                        std::to_string(dilation) + " and stride " + std::to_string(stride) + " skips input samples");
  Conv1d c;
  c.weight_ = std::move(weight);
  c.bias_ = std::move(bias);
  c.stride_ = stride;
  c.dilation_ = dilation;
  c.groups_ = groups;
  return c;
}

Result<Tensor> Conv1d::forward(const Tensor& xs, Pool& pool) const {
  // An int8 form, when set, takes over completely; its errors are returned and not retried in
  // float.
  if (q8_) return forward_q8(xs, pool);
  return tensor::ops::conv1d(xs, weight_, bias_, stride_, dilation_, groups_, pool);
}

// Turns the convolution into a matrix product with one input row per output position. Positions
// advance by one sample and a row holds the window of each input channel, so this is the
// computation for stride 1 and groups 1.
Result<Tensor> Conv1d::forward_q8(const Tensor& xs, Pool& pool) const {
  RETURN_IF_ERROR(check_input(xs, "convolution input"));
  const int64_t batch = xs.dim(0), ch = xs.dim(1), len = xs.dim(2);
  const int64_t k = kernel_size(), d = dilation_, out = out_channels();
  const int64_t span = (k - 1) * d;
  // Guarantees n >= 1 below. Length 10 with kernel 3 and dilation 2 has span 4 and gives 6 output
  // positions.
  if (len <= span)
    return tensor::fail("conv input of length " + std::to_string(len) + " is shorter than its kernel");
  const int64_t n = len - span, width = ch * k;
  // One row per output position: the window of every input channel,
  // channel-major, tap-minor, as the int8 weight's columns.
  ASSIGN_OR_RETURN(Tensor rows, Tensor::empty({batch * n, width}));
  const int64_t bs = xs.strides()[0], cs = xs.strides()[1], ts = xs.strides()[2];
  RETURN_IF_ERROR(pool.parallel_for(batch * n, row_grain(width), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      // r / n is the batch and r % n the output position, which is also the first sample of its
      // window.
      const float* src = xs.data() + (r / n) * bs + (r % n) * ts;
      float* dst = rows.data() + r * width;
      // The column order has to match the int8 weight's. With 2 channels and kernel 3, tap 1 of
      // the second channel goes to column 1 * 3 + 1 = 4.
      for (int64_t c = 0; c < ch; ++c)
        for (int64_t j = 0; j < k; ++j) dst[c * k + j] = src[c * cs + j * d * ts];
    }
  }));
  ASSIGN_OR_RETURN(Tensor y, q8_->forward(rows, pool));
  // The loop below steps through y by `out`, so another width would read the wrong values.
  if (y.dim(1) != out)
    return tensor::fail("int8 convolution form has " + std::to_string(y.dim(1)) + " outputs, expected " +
                        std::to_string(out));
  // An undefined tensor again stands for "no bias". The packed form is needed because the loop
  // indexes bias.data() directly by channel.
  ASSIGN_OR_RETURN(Tensor bias, bias_.defined() ? bias_.contiguous() : Result<Tensor>(Tensor()));
  ASSIGN_OR_RETURN(Tensor ys, Tensor::empty({batch, out, n}));
  RETURN_IF_ERROR(pool.parallel_for(batch * out, row_grain(n), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const int64_t b = r / out, o = r % out;
      const float bv = bias.defined() ? bias.data()[o] : 0.0f;
      // y has one row per position with the channels side by side. Starting at channel o of the
      // batch's first position and stepping by `out` collects that channel over time.
      const float* src = y.data() + b * n * out + o;
      float* dst = ys.data() + r * n;
      for (int64_t t = 0; t < n; ++t) dst[t] = src[t * out] + bv;
    }
  }));
  return ys;
}

// --------------------------------------------------------- StreamingConv1d

Result<StreamingConv1d> StreamingConv1d::load(const tensor::WeightPath& path, uint64_t in_channels,
                                              uint64_t out_channels, uint64_t kernel_size,
                                              uint64_t stride, uint64_t dilation, PadMode pad_mode,
                                              uint64_t groups, bool bias) {
  ASSIGN_OR_RETURN(int64_t in, size_arg(in_channels, "input width"));
  ASSIGN_OR_RETURN(int64_t out, size_arg(out_channels, "output width"));
  ASSIGN_OR_RETURN(int64_t k, size_arg(kernel_size, "kernel"));
  ASSIGN_OR_RETURN(int64_t s, size_arg(stride, "stride"));
  ASSIGN_OR_RETURN(int64_t d, size_arg(dilation, "dilation"));
  ASSIGN_OR_RETURN(int64_t g, size_arg(groups, "groups"));
  // Checked here and not left to Conv1d::create, because in / g is computed before create runs.
  if (g < 1) return tensor::fail("a convolution needs at least 1 group");
  const tensor::WeightPath p = path.pp("conv");
  ASSIGN_OR_RETURN(Tensor w, p.get("weight", {out, in / g, k}));
  // Stays undefined when `bias` is false, and the store is then not asked for "bias".
  Tensor b;
  if (bias) {
    ASSIGN_OR_RETURN(b, p.get("bias", {out}));
  }
  ASSIGN_OR_RETURN(Conv1d conv, Conv1d::create(std::move(w), std::move(b), s, d, g));
  return from_conv(std::move(conv), in, pad_mode);
}

// in_channels is passed along because the weight only shows in / groups, while init_state needs
// the full input width.
StreamingConv1d StreamingConv1d::from_conv(Conv1d conv, int64_t in_channels, PadMode pad_mode) {
  StreamingConv1d c;
  c.conv_ = std::move(conv);
  c.pad_mode_ = pad_mode;
  c.in_channels_ = in_channels;
  return c;
}

Result<StreamingConv1dState> StreamingConv1d::init_state(uint64_t batch) const {
  ASSIGN_OR_RETURN(int64_t b, size_arg(batch, "batch"));
  StreamingConv1dState st;
  // Under any mode but kReplicate these zeros are the left padding of the stream. With kReplicate
  // the first chunk overwrites them.
  ASSIGN_OR_RETURN(st.prev_xs, Tensor::zeros({b, in_channels_, context()}));
  st.first_chunk = true;
  return st;
}

Result<Tensor> StreamingConv1d::forward(StreamingConv1dState& state, const Tensor& x,
                                        Pool& pool) const {
  return forward_impl(state, x, false, pool);
}

// Same result as an ELU followed by forward, without a separate activated copy of the chunk when
// there is context. The state then holds activated samples, so one stream should keep to either
// forward or forward_elu.
Result<Tensor> StreamingConv1d::forward_elu(StreamingConv1dState& state, const Tensor& x,
                                            Pool& pool) const {
  return forward_impl(state, x, true, pool);
}

Result<Tensor> StreamingConv1d::forward_impl(StreamingConv1dState& state, const Tensor& x,
                                             bool elu_first, Pool& pool) const {
  RETURN_IF_ERROR(check_state_rank(state.prev_xs, "a convolution state"));
  RETURN_IF_ERROR(check_input(x, "convolution input"));
  const int64_t context = state.prev_xs.dim(2);
  // With no context each chunk stands alone and the state is left as it is.
  if (context == 0) {
    if (!elu_first) return conv_.forward(x, pool);
    ASSIGN_OR_RETURN(Tensor e, elu(x, pool));
    return conv_.forward(e, pool);
  }
  const Tensor& prev0 = state.prev_xs;
  const int64_t batch = x.dim(0), ch = x.dim(1), t = x.dim(2);
  if (prev0.rank() != 3 || prev0.dim(0) != batch || prev0.dim(1) != ch)
    return tensor::fail("convolution input " + x.shape_string() + " does not continue its state " +
                        prev0.shape_string());
  // A chunk of at least one stride yields at least one output. As the stride is 1 or more, it also
  // ensures that the first sample read below exists.
  if (t < conv_.stride())
    return tensor::fail("a convolution chunk of " + std::to_string(t) +
                        " samples is shorter than its stride " + std::to_string(conv_.stride()));
  const int64_t len = context + t;
  ASSIGN_OR_RETURN(Tensor xs, Tensor::empty({batch, ch, len}));
  if (pad_mode_ == PadMode::kReplicate && state.first_chunk) {
    // Left padding: copies of the stream's first sample (after the ELU).
    ASSIGN_OR_RETURN(Tensor first, x.narrow(2, 0, 1));
    // The padding takes the place of carried samples, which are stored activated, so it has to be
    // activated before it is copied.
    if (elu_first) {
      ASSIGN_OR_RETURN(first, elu(first, pool));
    }
    ASSIGN_OR_RETURN(first, first.broadcast_to({batch, ch, context}));
    ASSIGN_OR_RETURN(state.prev_xs, first.contiguous());
  }
  // Fills the uninitialised xs completely: the context first, then the t new samples of each row.
  RETURN_IF_ERROR(join_rows(xs, state.prev_xs, x, elu_first, pool));
  ASSIGN_OR_RETURN(Tensor ys, conv_.forward(xs, pool));
  // Keeps the samples the next chunk's windows begin with. With kernel 4, stride 2, context 2 and
  // t = 4 the windows start at samples 0 and 2, and samples 4 and 5 are kept, where the next
  // window starts. Chunks stay on this grid when t is a multiple of the stride.
  ASSIGN_OR_RETURN(Tensor keep, xs.narrow(2, len - context, context));
  ASSIGN_OR_RETURN(state.prev_xs, keep.contiguous());
  // Cleared only after the convolution has succeeded. If the first chunk fails, the flag is still
  // set and the next call derives the padding afresh.
  if (pad_mode_ == PadMode::kReplicate) state.first_chunk = false;
  return ys;
}

// --------------------------------------------------------- ConvTranspose1d

Result<ConvTranspose1d> ConvTranspose1d::create(Tensor weight, Tensor bias, int64_t stride,
                                                int64_t groups) {
  if (!weight.defined() || weight.rank() != 3)
    return tensor::fail("a transposed convolution weight must be (in, out / groups, kernel), got " +
                        weight.shape_string());
  if (stride < 1 || groups < 1)
    return tensor::fail("a transposed convolution needs a stride and groups of at least 1, got " +
                        std::to_string(stride) + " and " + std::to_string(groups));
  int64_t out = 0;
  // The weight stores out / groups, so the full output width is a product that has to be checked
  // for overflow before the bias is compared with it.
  if (!tensor::checked_mul(weight.dim(1), groups, &out))
    return tensor::fail("transposed convolution width overflows");
  RETURN_IF_ERROR(check_bias(bias, out));
  // With kernel 2 and stride 3 the frames start at 0 and 3 and nothing reaches sample 2. The check
  // also keeps kernel - stride, the tail length in init_state, from going negative.
  if (weight.dim(2) < stride)
    return tensor::fail("a transposed convolution with kernel " + std::to_string(weight.dim(2)) +
                        " and stride " + std::to_string(stride) + " leaves gaps in its output");
  ConvTranspose1d c;
  c.weight_ = std::move(weight);
  c.bias_ = std::move(bias);
  c.stride_ = stride;
  c.groups_ = groups;
  return c;
}

Result<Tensor> ConvTranspose1d::forward(const Tensor& x, Pool& pool) const {
  if (q8_) return forward_q8(x, true, pool);
  // Inputs reach the product packed (a no-op for the stack's own tensors).
  ASSIGN_OR_RETURN(Tensor xc, x.contiguous());
  return tensor::ops::conv_transpose1d(xc, weight_, bias_, stride_, groups_, pool);
}

// The output without the bias. The streaming layer adds overlapping parts of two chunks, and a
// bias already included in both would be counted twice.
Result<Tensor> ConvTranspose1d::forward_sums(const Tensor& x, Pool& pool) const {
  if (q8_) return forward_q8(x, false, pool);
  ASSIGN_OR_RETURN(Tensor xc, x.contiguous());
  return tensor::ops::conv_transpose1d(xc, weight_, Tensor(), stride_, groups_, pool);
}

// Each input frame becomes one row of the product, which returns the k output samples that frame
// contributes to each channel. The overlap-add below is written for a kernel of twice the stride,
// so at most two frames meet in a sample.
Result<Tensor> ConvTranspose1d::forward_q8(const Tensor& x, bool add_bias, Pool& pool) const {
  RETURN_IF_ERROR(check_input(x, "transposed convolution input"));
  const int64_t batch = x.dim(0), ch = x.dim(1), t_in = x.dim(2);
  const int64_t s = stride_, k = kernel_size(), out = out_channels();
  if (t_in < 1) return tensor::fail("a transposed convolution chunk needs at least 1 frame");
  // One row per input frame: (B · T, in).
  ASSIGN_OR_RETURN(Tensor xt, x.transpose(1, 2));
  ASSIGN_OR_RETURN(Tensor rows, xt.reshape({batch * t_in, ch}));
  ASSIGN_OR_RETURN(Tensor y, q8_->forward(rows, pool));  // (B · T, out · 2s)
  // The summing loop finds a channel's samples at o * k within a row, so the row width has to be
  // exactly out * k.
  if (y.dim(1) != out * k)
    return tensor::fail("int8 transposed convolution form has " + std::to_string(y.dim(1)) +
                        " outputs, expected " + std::to_string(out * k));
  ASSIGN_OR_RETURN(Tensor bias, bias_.defined() && add_bias ? bias_.contiguous()
                                                             : Result<Tensor>(Tensor()));
  // Frame t adds its first half at t · s and its second half at (t + 1) · s.
  const int64_t len = (t_in + 1) * s, yw = out * k;
  ASSIGN_OR_RETURN(Tensor ys, Tensor::empty({batch, out, len}));
  RETURN_IF_ERROR(pool.parallel_for(batch * out, row_grain(len), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const int64_t b = r / out, o = r % out;
      const float bv = bias.defined() ? bias.data()[o] : 0.0f;
      // The first frame's samples for this batch and channel; adding yw moves on to the next
      // frame.
      const float* yb = y.data() + b * t_in * yw + o * k;
      float* dst = ys.data() + r * len;
      for (int64_t p = 0; p < len; ++p) {
        // With s = 4, sample 5 has t = 1 and ph = 1. It takes value 4 + 1 = 5 of frame 0 and value
        // 1 of frame 1.
        const int64_t t = p / s, ph = p % s;
        // In frame order, as the float convolution sums.
        float v = 0.0f;
        // The two conditions handle the ends: the first s samples have no earlier frame, and the
        // last s, where t equals t_in, have no later one.
        if (t >= 1) v += yb[(t - 1) * yw + s + ph];
        if (t < t_in) v += yb[t * yw + ph];
        dst[p] = bias.defined() ? v + bv : v;
      }
    }
  }));
  return ys;
}

// ------------------------------------------------ StreamingConvTranspose1d

Result<StreamingConvTranspose1d> StreamingConvTranspose1d::load(
    const tensor::WeightPath& path, uint64_t in_channels, uint64_t out_channels,
    uint64_t kernel_size, uint64_t stride, uint64_t groups, bool bias) {
  ASSIGN_OR_RETURN(int64_t in, size_arg(in_channels, "input width"));
  ASSIGN_OR_RETURN(int64_t out, size_arg(out_channels, "output width"));
  ASSIGN_OR_RETURN(int64_t k, size_arg(kernel_size, "kernel"));
  ASSIGN_OR_RETURN(int64_t s, size_arg(stride, "stride"));
  ASSIGN_OR_RETURN(int64_t g, size_arg(groups, "groups"));
  // Has to come before the remainder and the division by g.
  if (g < 1) return tensor::fail("a transposed convolution needs at least 1 group");
  // The weight is stored with out / g channels, so a remainder would silently lose output
  // channels.
  if (out % g != 0)
    return tensor::fail("out_channels (" + std::to_string(out) + ") must be divisible by groups (" + std::to_string(g) +
                        ")");
  const tensor::WeightPath p = path.pp("convtr");
  ASSIGN_OR_RETURN(Tensor w, p.get("weight", {in, out / g, k}));
  Tensor b;
  if (bias) {
    ASSIGN_OR_RETURN(b, p.get("bias", {out}));
  }
  ASSIGN_OR_RETURN(ConvTranspose1d c, ConvTranspose1d::create(std::move(w), std::move(b), s, g));
  return from_convtr(std::move(c));
}

// Unlike the plain convolution it needs no input width, since its state only depends on the output
// channels.
StreamingConvTranspose1d StreamingConvTranspose1d::from_convtr(ConvTranspose1d convtr) {
  StreamingConvTranspose1d c;
  c.convtr_ = std::move(convtr);
  return c;
}

Result<StreamingConvTr1dState> StreamingConvTranspose1d::init_state(uint64_t batch) const {
  ASSIGN_OR_RETURN(int64_t b, size_arg(batch, "batch"));
  StreamingConvTr1dState st;
  // Holds the kernel - stride samples at the end of a chunk that later frames still add to, 4 of
  // them for kernel 8 and stride 4. Zeros make the first chunk come out as if nothing preceded it.
  ASSIGN_OR_RETURN(st.prev_ys, Tensor::zeros({b, convtr_.out_channels(),
                                              convtr_.kernel_size() - convtr_.stride()}));
  return st;
}

Result<Tensor> StreamingConvTranspose1d::forward(StreamingConvTr1dState& state, const Tensor& x,
                                                 Pool& pool) const {
  RETURN_IF_ERROR(check_state_rank(state.prev_ys, "a transposed convolution state"));
  RETURN_IF_ERROR(check_input(x, "transposed convolution input"));
  if (x.dim(2) < 1) return tensor::fail("a transposed convolution chunk needs at least 1 frame");
  const Tensor& prev0 = state.prev_ys;
  const int64_t tail = prev0.dim(2);
  const int64_t batch = x.dim(0), out = convtr_.out_channels();
  // With an empty tail nothing is read from the state, so its other dimensions are not compared.
  if (tail > 0 && (prev0.rank() != 3 || prev0.dim(0) != batch || prev0.dim(1) != out))
    return tensor::fail("transposed convolution state " + prev0.shape_string() +
                        " does not match an output of batch " + std::to_string(batch) + " and " + std::to_string(out) +
                        " channels");
  // The tail carries sums without the bias, and the bias is added once an
  // output has all its frames, after the sum, as one call over the whole
  // stream adds it.
  ASSIGN_OR_RETURN(Tensor ys, convtr_.forward_sums(x, pool));
  const int64_t len = ys.dim(2);
  // Keeps len - tail from going negative. A tail of kernel - stride samples passes, as even one
  // frame produces a full kernel of output.
  if (tail > len)
    return tensor::fail("transposed convolution state of " + std::to_string(tail) +
                        " samples is longer than the chunk's output of " + std::to_string(len));
  ASSIGN_OR_RETURN(Tensor prev, prev0.contiguous());
  // Written separately, so the caller's state stays as it was until the swap at the end, and an
  // error before that does not alter it.
  ASSIGN_OR_RETURN(Tensor next, Tensor::empty({batch, out, tail}));
  // ys was just made by the convolution and is ours to write.
  float* py = ys.data();
  const float* pp = prev.data();
  float* pn = next.data();
  Tensor bias;
  if (convtr_.bias().defined()) {
    ASSIGN_OR_RETURN(bias, convtr_.bias().contiguous());
  }
  const float* pb = bias.defined() ? bias.data() : nullptr;
  for (int64_t row = 0; row < batch * out; ++row) {
    float* y = py + row * len;
    const float* p = pp + row * tail;
    // Has to come before the copy below, because the old and new tails can overlap. With kernel 8,
    // stride 2 and one frame, the old tail goes into samples 0 to 5 and the new one is samples 2
    // to 7, so 2 to 5 are in both.
    for (int64_t i = 0; i < tail; ++i) y[i] += p[i];
    std::copy_n(y + (len - tail), tail, pn + row * tail);
    if (pb) {
      // Rows run through the channels of one batch before the next, so the remainder is the
      // channel.
      const float bv = pb[row % out];
      // Only the first len - tail samples are complete. The rest stay without bias in the new tail
      // and get it in the chunk that finishes them.
      for (int64_t i = 0; i < len - tail; ++i) y[i] += bv;
    }
  }
  state.prev_ys = std::move(next);
  // T frames return T * stride samples. The tail stays in the state, so the samples after the last
  // chunk's complete part are not returned here.
  return ys.narrow(2, 0, len - tail);
}

}  // namespace vask
