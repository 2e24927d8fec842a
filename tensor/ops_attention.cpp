// Rotary embedding and single-query attention.
#include <algorithm>
#include <vector>

#include "tensor/kernels/activation.h"
#include "tensor/kernels/attention.h"
#include "tensor/ops.h"
#include "tensor/ops_internal.h"

namespace tensor::ops {

using namespace detail;

// Validates shapes first, then rotates each last-axis row of x into a new packed tensor. x and
// both tables are read through their strides, so views need no prior copy.
Result<Tensor> rope_interleaved(const Tensor& x, const Tensor& cos, const Tensor& sin,
                                int time_axis, int64_t first_row) {
  RETURN_IF_ERROR(require_defined("rope_interleaved", {&x, &cos, &sin}));
  if (x.rank() < 2) return fail("rope_interleaved: input needs at least 2 dimensions, got " + x.shape_string());
  const int r = x.rank();
  const int64_t d = x.shape()[r - 1];
  if (d % 2 != 0) return fail("rope_interleaved: head width " + str(d) + " is odd");
  ASSIGN_OR_RETURN(int ta, x.axis(time_axis));
  if (ta == r - 1) return fail("rope_interleaved: the time axis cannot be the last axis");
  if (cos.rank() != 2 || !(cos.shape() == sin.shape()))
    return fail("rope_interleaved: cos " + cos.shape_string() + " and sin " + sin.shape_string() +
                " must be equal 2-D tables");
  if (cos.shape()[1] != d / 2)
    return fail("rope_interleaved: tables of width " + str(cos.shape()[1]) +
                " do not fit head width " + str(d));
  const int64_t t = x.shape()[ta];
  int64_t need;
  // Row first_row + t - 1 is the last one read: first_row 5 with 3 time steps needs 8 rows. The
  // checked addition keeps a huge first_row from wrapping around and passing the comparison.
  if (first_row < 0 || !checked_add(first_row, t, &need) || need > cos.shape()[0])
    return fail("rope_interleaved: tables have " + str(cos.shape()[0]) + " rows, " +
                str(first_row) + " + " + str(t) + " needed");
  ASSIGN_OR_RETURN(Tensor out, Tensor::empty(x.shape()));
  if (out.numel() == 0) return out;

  // Walk x by pairs: a shape whose last axis counts pairs, and table strides
  // that move only with the time axis.
  Shape pairs = x.shape();
  // For x of (2, 3, 4, 8) this gives (2, 3, 4, 4): 24 rows of 4 pairs each.
  pairs[r - 1] = d / 2;
  Shape cs, ss;
  for (int i = 0; i < r; ++i) {
    // A zero stride on every axis but time makes all batches and heads at one time step share the
    // same table row.
    cs.push_back(i == ta ? cos.strides()[0] : 0);
    ss.push_back(i == ta ? sin.strides()[0] : 0);
  }
  const int64_t xs = x.strides()[r - 1];
  const int64_t cst = cos.strides()[1], sst = sin.strides()[1];
  const float* px = x.data();
  const float* pc = cos.data() + first_row * cos.strides()[0];
  const float* ps = sin.data() + first_row * sin.strides()[0];
  float* po = out.data();
  const Shape* st[3] = {&x.strides(), &cs, &ss};
  // Output rows are placed by this running count rather than by an offset, so the walk must stay
  // sequential and in row-major order.
  int64_t row = 0;
  for_each_row<3>(pairs, st, [&](const int64_t* off) {
    const float* xr = px + off[0];
    const float* cr = pc + off[1];
    const float* sr = ps + off[2];
    float* o = po + row * d;
    for (int64_t i = 0; i < d / 2; ++i) {
      const float x0 = xr[2 * i * xs], x1 = xr[(2 * i + 1) * xs];
      const float c = cr[i * cst], s = sr[i * sst];
      o[2 * i] = x0 * c - x1 * s;
      o[2 * i + 1] = x0 * s + x1 * c;
    }
    ++row;
  });
  return out;
}

// Each (batch, query head) pair is one work item: score the keys, scale and mask, apply softmax,
// then sum the values into that head's own slice of the output.
Result<Tensor> attention_single_query(const Tensor& q0, const Tensor& k0, const Tensor& v0,
                                      const Tensor& mask0, float scale, Pool& pool) {
  RETURN_IF_ERROR(require_defined("attention_single_query", {&q0, &k0, &v0}));
  if (q0.rank() != 4 || q0.shape()[1] != 1)
    return fail("attention_single_query: query must be (batch, 1, heads, head_dim), got " +
                q0.shape_string());
  if (k0.rank() != 4 || !(k0.shape() == v0.shape()))
    return fail("attention_single_query: keys " + k0.shape_string() + " and values " +
                v0.shape_string() + " must be equal (batch, positions, kv_heads, head_dim)");
  const int64_t batch = q0.shape()[0], heads = q0.shape()[2], d = q0.shape()[3];
  const int64_t pos = k0.shape()[1], kv_heads = k0.shape()[2];
  if (k0.shape()[0] != batch || k0.shape()[3] != d)
    return fail("attention_single_query: keys " + k0.shape_string() + " do not match query " +
                q0.shape_string());
  // Testing kv_heads < 1 first keeps the remainder from dividing by zero.
  if (kv_heads < 1 || heads % kv_heads != 0)
    return fail("attention_single_query: " + str(heads) + " query heads are not a multiple of " +
                str(kv_heads) + " key/value heads");
  Tensor mask;
  if (mask0.defined()) {
    auto m = mask0.broadcast_to({batch, heads, 1, pos});
    if (!m.ok())
      return fail("attention_single_query: mask " + mask0.shape_string() +
                  " does not broadcast to " + Shape{batch, heads, 1, pos}.to_string());
    mask = *m;
  }
  // The kernels read rows along head_dim with unit stride; views from a key
  // buffer already have it.
  Tensor q = q0, k = k0, v = v0;
  // A width of 1 never steps along the axis, so its stride is irrelevant. After a copy the strides
  // differ from the argument's, so the code below must use those of q, k and v, not q0, k0 and v0.
  if (d > 1 && q.strides()[3] != 1) {
    ASSIGN_OR_RETURN(q, q0.contiguous());
  }
  if (d > 1 && k.strides()[3] != 1) {
    ASSIGN_OR_RETURN(k, k0.contiguous());
  }
  if (d > 1 && v.strides()[3] != 1) {
    ASSIGN_OR_RETURN(v, v0.contiguous());
  }
  ASSIGN_OR_RETURN(Tensor out, Tensor::empty({batch, 1, heads * d}));
  // Past this point batch, heads and d are at least 1, and so is group; pos may still be 0.
  if (out.numel() == 0) return out;

  const KernelLevel level = kernel_level();
  const kernels::AttnScoresFn scores_fn = kernels::attn_scores_for(level);
  const kernels::AttnWeightedSumFn wsum_fn = kernels::attn_wsum_for(level);
  const kernels::SoftmaxRowFn softmax_fn = kernels::softmax_row_for(level);
  // With 8 query heads and 2 key/value heads, group is 4: heads 0-3 read key/value head 0 and
  // heads 4-7 read head 1.
  const int64_t group = heads / kv_heads;
  const float* pq = q.data();
  const float* pk = k.data();
  const float* pv = v.data();
  float* po = out.data();
  // Heads per chunk, from shapes alone: pos 128 and d 64 give 32768 / 8192 = 4. The inner max
  // avoids dividing by zero when pos is 0; the outer one keeps at least one head per chunk.
  const int64_t grain = std::max<int64_t>(1, (1 << 15) / std::max<int64_t>(pos * d, 1));
  RETURN_IF_ERROR(pool.parallel_for(batch * heads, grain, [&](int64_t begin, int64_t end) {
    // Kept per thread between calls and only ever grown, so it may be longer than pos; the kernels
    // are therefore given pos explicitly.
    thread_local std::vector<float> w;
    if (static_cast<int64_t>(w.size()) < pos) w.resize(static_cast<size_t>(pos));
    for (int64_t item = begin; item < end; ++item) {
      const int64_t b = item / heads, h = item % heads, g = h / group;
      const float* qh = pq + b * q.strides()[0] + h * q.strides()[2];
      const float* kh = pk + b * k.strides()[0] + g * k.strides()[2];
      const float* vh = pv + b * v.strides()[0] + g * v.strides()[2];
      // Items own disjoint ranges of d floats, so threads write without locking.
      float* oh = po + item * d;
      scores_fn(qh, kh, k.strides()[1], pos, d, w.data());
      if (mask.defined()) {
        const float* mh = mask.data() + b * mask.strides()[0] + h * mask.strides()[1];
        const int64_t ms = mask.strides()[3];
        // The mask is added after scaling, so scale does not affect it.
        for (int64_t p = 0; p < pos; ++p) w[p] = w[p] * scale + mh[p * ms];
      } else {
        for (int64_t p = 0; p < pos; ++p) w[p] *= scale;
      }
      softmax_fn(w.data(), w.data(), pos);
      wsum_fn(w.data(), vh, v.strides()[1], pos, d, oh);
    }
  }));
  return out;
}

}  // namespace tensor::ops
