// 1-D convolutions. Above the reference level, groups wide enough for a
// matrix product run as one: conv1d as weight · im2col columns; the
// transposed convolution as xᵀ · weight into per-tap columns, followed by an
// overlap-add. Narrow groups (depthwise layers) and the reference level use
// the direct loops of tensor/kernels/conv.h. Blocks are cut from the shapes
// alone, so results do not depend on the pool size; and an output frame is
// computed the same way however many frames the call has, so a stream
// convolved piece by piece gives the bits of one call over all of it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "tensor/kernels/conv.h"
#include "tensor/memory.h"
#include "tensor/ops.h"
#include "tensor/ops_internal.h"

namespace tensor::ops {

using namespace detail;

namespace {

// Work items below this many multiply-adds are not split over the pool.
constexpr int64_t kMinParallelWork = 1 << 15;

std::vector<float>& scratch(size_t n) {
  thread_local std::vector<float> buf;
  if (buf.size() < n) buf.resize(n);
  return buf;
}

// Checks shared by the two convolutions.
Status check_common(const char* name, const Tensor& x, const Tensor& w, int64_t stride,
                    int64_t groups) {
  RETURN_IF_ERROR(require_defined(name, {&x, &w}));
  if (x.rank() != 3)
    return fail(std::string(name) + ": input must be (batch, channels, time), got " +
                x.shape_string());
  if (w.rank() != 3) return fail(std::string(name) + ": weight must be 3-D, got " + w.shape_string());
  if (stride < 1) return fail(std::string(name) + ": stride must be at least 1, got " + str(stride));
  if (groups < 1) return fail(std::string(name) + ": groups must be at least 1, got " + str(groups));
  if (w.shape()[2] < 1) return fail(std::string(name) + ": kernel size must be at least 1");
  if (x.shape()[1] % groups != 0)
    return fail("in_channels (" + str(x.shape()[1]) + ") must be divisible by groups (" +
                str(groups) + ")");
  return {};
}

Status check_bias(const Tensor& bias, int64_t cout) {
  if (bias.defined() && !(bias.rank() == 1 && bias.shape()[0] == cout))
    return fail("bias shape mismatch: expected [" + str(cout) + "], got " + bias.shape_string());
  return {};
}

// Runs a reference kernel over every (batch, output channel) pair.
template <class F>
Status run_direct(int64_t batch, int64_t cout, int64_t work_per_channel, Pool& pool, F per_item) {
  const int64_t grain = std::max<int64_t>(1, kMinParallelWork / std::max<int64_t>(work_per_channel, 1));
  return pool.parallel_for(batch * cout, grain, [&](int64_t begin, int64_t end) {
    int64_t i = begin;
    while (i < end) {
      const int64_t b = i / cout, o0 = i % cout;
      const int64_t o1 = std::min(cout, o0 + (end - i));
      per_item(b, o0, o1);
      i += o1 - o0;
    }
  });
}

}  // namespace

Result<Tensor> conv1d(const Tensor& x0, const Tensor& w0, const Tensor& bias0, int64_t stride,
                      int64_t dilation, int64_t groups, Pool& pool) {
  RETURN_IF_ERROR(check_common("conv1d", x0, w0, stride, groups));
  if (dilation < 1) return fail("conv1d: dilation must be at least 1, got " + str(dilation));
  const int64_t batch = x0.shape()[0], cin = x0.shape()[1], t_in = x0.shape()[2];
  const int64_t cout = w0.shape()[0], kernel = w0.shape()[2];
  if (cout % groups != 0)
    return fail("out_channels (" + str(cout) + ") must be divisible by groups (" + str(groups) + ")");
  const int64_t cin_g = cin / groups, cout_g = cout / groups;
  if (w0.shape()[1] != cin_g)
    return fail("kernel in_channels/groups mismatch: expected " + str(cin_g) + ", got " +
                str(w0.shape()[1]));
  RETURN_IF_ERROR(check_bias(bias0, cout));
  int64_t span;
  if (!checked_mul(kernel - 1, dilation, &span) || span >= t_in)
    return fail("conv input of length " + str(t_in) + " is shorter than its kernel");
  const int64_t t_out = (t_in - span - 1) / stride + 1;

  ASSIGN_OR_RETURN(Tensor w, w0.contiguous());
  Tensor bias;
  if (bias0.defined()) {
    ASSIGN_OR_RETURN(bias, bias0.contiguous());
  }
  ASSIGN_OR_RETURN(Tensor out, Tensor::empty({batch, cout, t_out}));
  if (out.numel() == 0) return out;

  kernels::ConvArgs args{};
  args.x_cs = x0.strides()[1], args.x_ts = x0.strides()[2];
  args.cin = cin, args.t_in = t_in;
  args.w = w.data(), args.bias = bias.defined() ? bias.data() : nullptr;
  args.cout = cout, args.kernel = kernel, args.stride = stride, args.dilation = dilation;
  args.groups = groups, args.t_out = t_out;
  const float* px = x0.data();
  float* py = out.data();
  const int64_t xb = x0.strides()[0];

  const KernelLevel level = kernel_level();
  const int64_t kdim = cin_g * kernel;  // inner size of the product
  if (level == KernelLevel::kReference || kdim < 4 || cout_g * kdim < 32) {
    RETURN_IF_ERROR(run_direct(batch, cout, kdim * t_out, pool, [&](int64_t b, int64_t o0, int64_t o1) {
      kernels::ConvArgs a = args;
      a.x = px + b * xb;
      a.y = py + b * cout * t_out;
      kernels::conv1d_ref(a, o0, o1);
    }));
    return out;
  }

  const int64_t units = batch * groups;
  int64_t mb, nb;
  gemm_tiles(cout_g, t_out, kdim, (16 + units - 1) / units, &mb, &nb);
  const int64_t tm = (cout_g + mb - 1) / mb, tn = (t_out + nb - 1) / nb, per = tm * tn;
  // im2col of columns [t0, t0 + cols) of one (batch, group) into dst, rows
  // (c, j) of `cols` values.
  auto im2col = [&](int64_t b, int64_t g, int64_t t0, int64_t cols, float* dst) {
    const float* xg = px + b * xb + g * cin_g * args.x_cs;
    for (int64_t c = 0; c < cin_g; ++c) {
      const float* xc = xg + c * args.x_cs;
      for (int64_t j = 0; j < kernel; ++j, dst += cols) {
        const float* src = xc + (t0 * stride + j * dilation) * args.x_ts;
        if (stride == 1 && args.x_ts == 1) {
          std::memcpy(dst, src, static_cast<size_t>(cols) * sizeof(float));
        } else {
          const int64_t step = stride * args.x_ts;
          for (int64_t t = 0; t < cols; ++t) dst[t] = src[t * step];
        }
      }
    }
  };
  // A pointwise convolution over unit-stride time reads its input in place.
  const bool direct_b = kernel == 1 && stride == 1 && args.x_ts == 1 && args.x_cs >= t_in;
  // When the blocks split only the output channels, every block of a
  // (batch, group) reads the same columns: build them once.
  ScratchBuffer shared_buffer;
  float* shared = nullptr;
  if (!direct_b && tn == 1 && tm > 1) {
    ASSIGN_OR_RETURN(shared_buffer, ScratchBuffer::of(static_cast<size_t>(units * kdim * t_out) * sizeof(float)));
    shared = static_cast<float*>(shared_buffer.data());
    RETURN_IF_ERROR(pool.parallel_for(units, 1, [&](int64_t begin, int64_t end) {
      for (int64_t u = begin; u < end; ++u)
        im2col(u / groups, u % groups, 0, t_out, shared + u * kdim * t_out);
    }));
  }
  RETURN_IF_ERROR(pool.parallel_for(units * per, 1, [&](int64_t begin, int64_t end) {
    for (int64_t item = begin; item < end; ++item) {
      const int64_t unit = item / per, tile = item % per;
      const int64_t b = unit / groups, g = unit % groups;
      const int64_t i0 = (tile / tn) * mb, i1 = std::min(cout_g, i0 + mb);
      const int64_t t0 = (tile % tn) * nb, t1 = std::min(t_out, t0 + nb);
      const int64_t cols = t1 - t0;
      Gemm gm;
      gm.mode = GemmMode::kNN;
      gm.a = args.w + g * cout_g * kdim, gm.lda = kdim;
      gm.c = py + (b * cout + g * cout_g) * t_out + t0, gm.ldc = t_out;
      gm.m = cout_g, gm.n = cols, gm.k = kdim;
      gm.row_bias = args.bias ? args.bias + g * cout_g : nullptr;
      if (direct_b) {
        gm.b = px + b * xb + g * cin_g * args.x_cs + t0, gm.ldb = args.x_cs;
      } else if (shared != nullptr) {
        gm.b = shared + unit * kdim * t_out, gm.ldb = t_out;
      } else {
        std::vector<float>& col = scratch(static_cast<size_t>(kdim * cols));
        im2col(b, g, t0, cols, col.data());
        gm.b = col.data(), gm.ldb = cols;
      }
      // Columns are local to this item's block; its rows are [i0, i1).
      gemm_block(gm, i0, i1, 0, cols, level);
    }
  }));
  return out;
}

Result<Tensor> conv_transpose1d(const Tensor& x0, const Tensor& w0, const Tensor& bias0,
                                int64_t stride, int64_t groups, Pool& pool) {
  RETURN_IF_ERROR(check_common("conv_transpose1d", x0, w0, stride, groups));
  const int64_t batch = x0.shape()[0], cin = x0.shape()[1], t_in = x0.shape()[2];
  if (w0.shape()[0] != cin)
    return fail("kernel in_channels mismatch: expected " + str(cin) + ", got " + str(w0.shape()[0]));
  const int64_t cout_g = w0.shape()[1], kernel = w0.shape()[2];
  int64_t cout;
  if (!checked_mul(cout_g, groups, &cout)) return fail("conv_transpose1d: channel count overflows");
  RETURN_IF_ERROR(check_bias(bias0, cout));
  if (t_in < 1) return fail("conv_transpose1d: input has no frames");
  int64_t t_out;
  if (!checked_mul(t_in - 1, stride, &t_out) || !checked_add(t_out, kernel, &t_out))
    return fail("conv_transpose1d: output length overflows");
  const int64_t cin_g = cin / groups;

  ASSIGN_OR_RETURN(Tensor w, w0.contiguous());
  Tensor bias;
  if (bias0.defined()) {
    ASSIGN_OR_RETURN(bias, bias0.contiguous());
  }
  ASSIGN_OR_RETURN(Tensor out, Tensor::empty({batch, cout, t_out}));
  if (out.numel() == 0) return out;

  const KernelLevel level = kernel_level();
  const int64_t mrows = cout_g * kernel;  // rows of the per-tap product
  if (level == KernelLevel::kReference || cin_g < 4 || mrows < 8) {
    kernels::ConvArgs args{};
    args.x_cs = x0.strides()[1], args.x_ts = x0.strides()[2];
    args.cin = cin, args.t_in = t_in;
    args.w = w.data(), args.bias = bias.defined() ? bias.data() : nullptr;
    args.cout = cout, args.kernel = kernel, args.stride = stride, args.dilation = 1;
    args.groups = groups, args.t_out = t_out;
    const float* px = x0.data();
    const int64_t xb = x0.strides()[0];
    float* py = out.data();
    RETURN_IF_ERROR(run_direct(batch, cout, cin_g * kernel * t_in, pool,
                               [&](int64_t b, int64_t o0, int64_t o1) {
                                 kernels::ConvArgs a = args;
                                 a.x = px + b * xb;
                                 a.y = py + b * cout * t_out;
                                 kernels::conv_transpose1d_ref(a, o0, o1);
                               }));
    return out;
  }

  // The product reads time with unit stride.
  Tensor x = x0;
  if ((x0.strides()[2] != 1 || x0.strides()[1] < t_in) && t_in > 1) {
    ASSIGN_OR_RETURN(x, x0.contiguous());
  }
  const int64_t x_cs = x.strides()[1], xb = x.strides()[0];
  const float* px = x.data();
  const float* pw = w.data();
  const float* pbias = bias.defined() ? bias.data() : nullptr;
  float* py = out.data();

  // Output channels per block: a function of the shapes only.
  const int64_t units = batch * groups;
  int64_t ot = cout_g;
  while (ot > 4 && units * ((cout_g + ot - 1) / ot) < 16 && (ot / 2) * kernel * t_in * cin_g >= kMinParallelWork)
    ot = (ot + 1) / 2;
  const int64_t per = (cout_g + ot - 1) / ot;
  RETURN_IF_ERROR(pool.parallel_for(units * per, 1, [&](int64_t begin, int64_t end) {
    for (int64_t item = begin; item < end; ++item) {
      const int64_t unit = item / per, tile = item % per;
      const int64_t b = unit / groups, g = unit % groups;
      const int64_t o0 = tile * ot, o1 = std::min(cout_g, o0 + ot);
      const int64_t width = (o1 - o0) * kernel;
      std::vector<float>& colbuf = scratch(static_cast<size_t>(t_in * width));
      float* cols = colbuf.data();
      // cols[t, (o, j)] = Σ_c x[c, t] · w[c, o, j]: the weight is the wide
      // operand, read once along its rows.
      Gemm gm;
      gm.mode = GemmMode::kTN;
      gm.a = px + b * xb + g * cin_g * x_cs, gm.lda = x_cs;
      gm.b = pw + g * cin_g * mrows + o0 * kernel, gm.ldb = mrows;
      gm.c = cols, gm.ldc = width;
      gm.m = t_in, gm.n = width, gm.k = cin_g;
      gemm_block(gm, 0, t_in, 0, width, level);
      // Overlap-add of the taps, frame by frame.
      for (int64_t o = o0; o < o1; ++o) {
        float* yo = py + (b * cout + g * cout_g + o) * t_out;
        std::fill_n(yo, t_out, 0.0f);
        const float* co = cols + (o - o0) * kernel;
        for (int64_t t = 0; t < t_in; ++t) {
          float* dst = yo + t * stride;
          const float* src = co + t * width;
          for (int64_t j = 0; j < kernel; ++j) dst[j] += src[j];
        }
        if (pbias) {
          const float bv = pbias[g * cout_g + o];
          for (int64_t t = 0; t < t_out; ++t) yo[t] += bv;
        }
      }
    }
  }));
  return out;
}

}  // namespace tensor::ops
