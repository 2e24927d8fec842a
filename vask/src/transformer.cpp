/*
 * Runs a stack of attention and feed-forward layers over a stream handed in a few time steps at a
 * time, keeping past keys and values so that earlier steps are not computed again. Two attention
 * kinds share one layer type: one writes into buffers of a fixed budget, the other joins new
 * entries onto a sliding window. StreamingTransformer::forward checks the input and the states,
 * builds one mask and one rotary embedding from the position before the step, then passes the
 * tensor through the layers, each updating the state at its own index. A state therefore belongs
 * to one stream and must be fed in time order. ProjectedTransformer wraps the stack with optional
 * width changes and takes channels before time. Separately prepared Q8 copies of the linear layers
 * can be installed later and then take over from the loaded ones.
 */
#include "vask/src/transformer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "tensor/ops.h"
#include "tensor/quant.h"

namespace vask {

namespace ops = tensor::ops;
using tensor::DType;
using tensor::fail;
using tensor::Pool;
using tensor::Result;
using tensor::Shape;
using tensor::Status;
using tensor::Tensor;
using tensor::WeightPath;

namespace {

// Sizes beyond this are refused up front, so products of a few of them stay
// far from overflowing int64.
constexpr uint64_t kMaxSize = uint64_t{1} << 40;
constexpr float kNormEps = 1e-5f;
// Used when the config names no context. Only the codec attention receives it; the flow attention
// is bounded by its sequence budget instead.
constexpr uint64_t kDefaultContext = 250;
// Added to a score before the softmax, this turns the position's weight into exactly zero, while
// adding 0 leaves a score as it was.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The bound is inclusive and zero passes. Callers cast the checked values to int64_t afterwards,
// which the bound keeps from turning negative.
Status check_size(const char* what, uint64_t v) {
  if (v > kMaxSize) return fail(std::string(what) + " " + std::to_string(v) + " is too large");
  return {};
}

// A view of `shape` and `strides` into base's storage, `offset` elements past
// base's first element.
Result<Tensor> view_into(const Tensor& base, const Shape& shape, const Shape& strides,
                         int64_t offset) {
  // Strides count elements, like `offset`. Base's own offset is added because the storage may
  // begin before base's first element.
  return Tensor::view_of(base.storage(), shape, strides, base.offset() + offset);
}

// A linear layer (out, in) from "weight" under `path`, without bias, loaded
// as `kind`: a block-quantised stored weight is used as stored, anything else
// is fetched as float and quantised to `kind` (kept float for kF32).
Result<tensor::Linear> load_linear(const WeightPath& path, uint64_t out, uint64_t in, DType kind) {
  const Shape expected{static_cast<int64_t>(out), static_cast<int64_t>(in)};
  // For kF32 the stored format is not looked at, so the weight goes through the float fetch below
  // whatever its format is.
  if (kind != DType::kF32) {
    const std::optional<DType> stored = path.store().dtype(path.full_name("weight"));
    const std::optional<Shape> shape = path.shape("weight");
    if (stored && tensor::is_block_format(*stored) && shape && *shape == expected) {
      ASSIGN_OR_RETURN(std::optional<tensor::RawTensor> raw, path.get_raw("weight"));
      if (raw) {
        // The stored type is passed on, not `kind`, so the layer can end up in another block
        // format than the one asked for.
        return tensor::Linear::from_blocks(raw->type, expected[0], expected[1], std::move(raw->data),
                                           raw->nbytes);
      }
    }
  }
  // Missing names and shape mismatches get the store's own messages here.
  ASSIGN_OR_RETURN(Tensor w, path.get("weight", expected));
  if (kind == DType::kF32) return tensor::Linear::from_f32(w);
  return tensor::Linear::quantize(kind, w);
}

// Attention over several new positions: q (B, H, T, D), k and v (B, H, P, D),
// any views; mask broadcasting to (B, H, T, P) or undefined. -> (B, H, T, D).
Result<Tensor> attend(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& mask,
                      float scale, Pool& pool) {
  // Each score is the dot product of one query with one key, giving (B, H, T, P). The mask is
  // added before the softmax so that hidden positions take no share and the visible ones still sum
  // to one.
  ASSIGN_OR_RETURN(Tensor scores, ops::matmul_nt(q, k, pool));
  ASSIGN_OR_RETURN(scores, ops::affine(scores, scale, 0.0f));
  if (mask.defined()) {
    ASSIGN_OR_RETURN(scores, ops::add(scores, mask));
  }
  ASSIGN_OR_RETURN(Tensor probs, ops::softmax(scores, pool));
  return ops::matmul(probs, v, pool);
}

// (B, H, T, D) -> (B, T, H * D), contiguous.
Result<Tensor> merge_heads(const Tensor& o) {
  // Heads and channels can be fused into one axis only when they lie side by side in memory, so
  // the transposed view is made contiguous before the reshape. With 8 heads of width 64 each time
  // step becomes one row of 512.
  ASSIGN_OR_RETURN(Tensor t, o.transpose(1, 2));
  ASSIGN_OR_RETURN(t, t.contiguous());
  return t.reshape({t.dim(0), t.dim(1), t.dim(2) * t.dim(3)});
}

// (B, T, G, D) -> (B, T, G * r, D), key/value head g repeated r times in a row.
Result<Tensor> repeat_heads(const Tensor& x, int64_t r) {
  // The new axis of size 1 sits after the head axis, so the copies of a head end up next to each
  // other: 2 heads with r = 3 give 0, 0, 0, 1, 1, 1. Query heads g * r to g * r + r - 1 thus share
  // key/value head g. Placing the axis before the heads would give 0, 1, 0, 1 and pair them
  // differently.
  const int64_t b = x.dim(0), t = x.dim(1), g = x.dim(2), d = x.dim(3);
  ASSIGN_OR_RETURN(Tensor y, x.reshape({b, t, g, 1, d}));
  ASSIGN_OR_RETURN(y, y.broadcast_to({b, t, g, r, d}));
  ASSIGN_OR_RETURN(y, y.contiguous());
  return y.reshape({b, t, g * r, d});
}

// The zero tests come first in each condition because a remainder by zero is undefined. Width 512
// with 8 heads and 2 key/value heads passes: heads are 64 wide and each key/value head serves 4
// query heads.
Status check_heads(uint64_t width, uint64_t heads, uint64_t kv_heads) {
  if (heads == 0 || width % heads != 0)
    return fail("the config's " + std::to_string(heads) + " attention heads do not divide its width " +
                std::to_string(width));
  if (kv_heads == 0 || heads % kv_heads != 0)
    return fail("the config's " + std::to_string(kv_heads) + " key/value heads do not divide its " +
                std::to_string(heads) + " attention heads");
  return {};
}

// The rank is tested before dim(2) is read, so the width comparison always has a third axis to
// look at.
Status check_input(const Tensor& x, uint64_t width, const char* who) {
  if (!x.defined() || x.rank() != 3)
    return fail(std::string(who) + " input must be (batch, time, channels), got " +
                x.shape_string());
  if (static_cast<uint64_t>(x.dim(2)) != width)
    return fail(std::string(who) + " input " + x.shape_string() + " does not match width " +
                std::to_string(width));
  return {};
}

}  // namespace

// ------------------------------------------------------------------- GELU

Result<Tensor> gelu_tanh(const Tensor& x0, tensor::Pool& pool) {
  // Uses the identity (1 + tanh(a)) / 2 = 1 / (1 + exp(-2a)), which needs one exponential per
  // element. With a = sqrt(2/pi) * (v + 0.044715 v^3), c1 is 2 * sqrt(2/pi) and c3 is c1 *
  // 0.044715. For v = 1, u is 1.667124, s about 0.8412 and the result about 0.8412.
  if (!x0.defined()) return fail("gelu_tanh: input is undefined");
  // The loop walks input and output with one flat index, which is right only if the input has no
  // gaps or reordered axes.
  ASSIGN_OR_RETURN(Tensor x, x0.contiguous());
  ASSIGN_OR_RETURN(Tensor y, Tensor::empty(x.shape()));
  const float c1 = 1.595769f;
  const float c3 = 0.07135482f;
  const float* xp = x.data();
  float* yp = y.data();
  // Element i is computed from xp[i] alone and written to yp[i] alone, so the ranges can run in
  // parallel without locks and the split does not change the result.
  RETURN_IF_ERROR(pool.parallel_for(x.numel(), 1 << 14, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      const float v = xp[i];
      float u = v * v;
      u = u * c3 + c1;
      u = u * v;
      // For strongly negative inputs exp(-u) overflows to infinity and s becomes 0, so the result
      // is a zero and not a NaN: v = -11 gives u of about -112.5, past the float range of exp.
      const float s = 1.0f / (1.0f + std::exp(-u));
      yp[i] = s * v;
    }
  }));
  return y;
}

// ------------------------------------------------------- StreamingMHAState

Result<StreamingMHAState> StreamingMHAState::create(uint64_t batch, uint64_t seq_budget,
                                                    uint64_t heads, uint64_t head_dim) {
  return allocate(batch, seq_budget, heads, head_dim, true);
}

// With `zeroed` false the buffers hold arbitrary values, so a caller must fill the positions below
// pos_ before anything reads them. The sizes are checked before the casts to int64_t below.
Result<StreamingMHAState> StreamingMHAState::allocate(uint64_t batch, uint64_t seq_budget,
                                                      uint64_t heads, uint64_t head_dim,
                                                      bool zeroed) {
  RETURN_IF_ERROR(check_size("batch size", batch));
  RETURN_IF_ERROR(check_size("sequence budget", seq_budget));
  RETURN_IF_ERROR(check_size("head count", heads));
  RETURN_IF_ERROR(check_size("head width", head_dim));
  // Stored head by head, so that attention over one head reads its history
  // as one contiguous run; the buffers are (batch, seq_budget, heads,
  // head_dim) views of that storage.
  const Shape stored{static_cast<int64_t>(batch), static_cast<int64_t>(heads),
                     static_cast<int64_t>(seq_budget), static_cast<int64_t>(head_dim)};
  StreamingMHAState s;
  ASSIGN_OR_RETURN(Tensor k, zeroed ? Tensor::zeros(stored) : Tensor::empty(stored));
  ASSIGN_OR_RETURN(s.k_buf_, k.transpose(1, 2));
  ASSIGN_OR_RETURN(Tensor v, zeroed ? Tensor::zeros(stored) : Tensor::empty(stored));
  ASSIGN_OR_RETURN(s.v_buf_, v.transpose(1, 2));
  return s;
}

// Writes the new entries behind the filled ones and returns views of the whole history, new
// entries included. The views alias the buffers; later calls write only past their end, so the
// contents they show stay as they are.
Result<std::pair<Tensor, Tensor>> StreamingMHAState::complete_kv(const Tensor& k, const Tensor& v) {
  if (!k.defined() || !v.defined()) return fail("complete_kv: keys or values are undefined");
  if (k.rank() < 2)
    return fail("complete_kv: keys need at least 2 dimensions, got " + k.shape_string());
  if (!(k.shape() == v.shape()))
    return fail("complete_kv: keys " + k.shape_string() + " and values " + v.shape_string() +
                " differ");
  const Shape& buf = k_buf_.shape();
  // Axis 1 is left out of this comparison because it counts the new positions, which only have to
  // fit into the remaining room. That is tested next.
  if (k.rank() != 4 || k.dim(0) != buf[0] || k.dim(2) != buf[2] || k.dim(3) != buf[3])
    return fail("complete_kv: keys " + k.shape_string() + " do not fit buffers " +
                buf.to_string());
  const auto t = static_cast<uint64_t>(k.dim(1));
  // Compared with the remaining room, since pos_ never exceeds the budget and the subtraction
  // cannot wrap. With a budget of 100 and pos_ at 98, 2 new positions fit and 3 are refused.
  if (t > seq_budget() - pos_)
    return fail("cannot store " + std::to_string(t) + " KV positions at position " + std::to_string(pos_) +
                " of a budget of " + std::to_string(seq_budget()));
  const auto at = static_cast<int64_t>(pos_);
  ASSIGN_OR_RETURN(Tensor kd, k_buf_.narrow(1, at, k.dim(1)));
  ASSIGN_OR_RETURN(Tensor vd, v_buf_.narrow(1, at, k.dim(1)));
  // Both copies finish before pos_ moves. If one fails, pos_ still marks the old end, and the next
  // successful call overwrites whatever was written past it.
  RETURN_IF_ERROR(ops::copy_into(kd, k));
  RETURN_IF_ERROR(ops::copy_into(vd, v));
  pos_ += t;
  ASSIGN_OR_RETURN(Tensor kv, k_buf_.narrow(1, 0, static_cast<int64_t>(pos_)));
  ASSIGN_OR_RETURN(Tensor vv, v_buf_.narrow(1, 0, static_cast<int64_t>(pos_)));
  return std::pair<Tensor, Tensor>(std::move(kv), std::move(vv));
}

// Row i stands for the query at position pos_ + i and sees columns 0 to pos_ + i. With pos_ = 2
// and t = 3 there are 5 columns: row 0 sees 0 to 2, row 2 sees all 5. It has to be built before
// complete_kv stores the step, as that moves pos_. The two axes broadcast over batch and heads.
Result<Tensor> StreamingMHAState::materialize_causal_mask(uint64_t t) const {
  RETURN_IF_ERROR(check_size("mask length", t));
  const uint64_t n = pos_ + t;
  ASSIGN_OR_RETURN(Tensor m, Tensor::empty({static_cast<int64_t>(t), static_cast<int64_t>(n)}));
  float* p = m.data();
  for (uint64_t i = 0; i < t; ++i)
    for (uint64_t j = 0; j < n; ++j) p[i * n + j] = j <= pos_ + i ? 0.0f : kNegInf;
  return m;
}

// Copies the filled positions into new buffers and leaves this state unchanged. The budget may
// grow or shrink, as long as the filled positions still fit; an equal count is accepted.
Result<StreamingMHAState> StreamingMHAState::with_seq_budget(uint64_t seq_budget) const {
  if (pos_ > seq_budget)
    return fail("cannot fit " + std::to_string(pos_) + " filled KV positions into a budget of " +
                std::to_string(seq_budget));
  if (k_buf_.rank() != 4) return fail("key buffer " + k_buf_.shape_string() + " is not 4-D");
  const Shape& s = k_buf_.shape();
  // Positions are read only once written, so the room past the filled ones
  // is left as allocated: writing zeros over a whole budget would cost more
  // than the copy.
  ASSIGN_OR_RETURN(StreamingMHAState out,
                   allocate(static_cast<uint64_t>(s[0]), seq_budget, static_cast<uint64_t>(s[2]),
                            static_cast<uint64_t>(s[3]), false));
  // With nothing filled there is nothing to copy, and the new state is complete as allocated.
  if (pos_ > 0) {
    const auto n = static_cast<int64_t>(pos_);
    ASSIGN_OR_RETURN(Tensor kd, out.k_buf_.narrow(1, 0, n));
    ASSIGN_OR_RETURN(Tensor ks, k_buf_.narrow(1, 0, n));
    RETURN_IF_ERROR(ops::copy_into(kd, ks));
    ASSIGN_OR_RETURN(Tensor vd, out.v_buf_.narrow(1, 0, n));
    ASSIGN_OR_RETURN(Tensor vs, v_buf_.narrow(1, 0, n));
    RETURN_IF_ERROR(ops::copy_into(vd, vs));
  }
  // Carried over so that the next complete_kv continues behind the copied entries and does not
  // overwrite them.
  out.pos_ = pos_;
  return out;
}

// ----------------------------------------------------------------- KvCache

Result<std::pair<Tensor, Tensor>> KvCache::append(const Tensor& k_new, const Tensor& v_new) {
  // Takes keys and values as (batch, heads, time, width) and joins them to the window along axis
  // 2. The window may outgrow the context here; the attention calls trim once it has used the
  // joined result.
  if (!k_new.defined() || !v_new.defined()) return fail("KvCache: new keys or values are undefined");
  if (k_new.rank() < 3)
    return fail("KvCache: new keys need at least 3 dimensions, got " + k_new.shape_string());
  if (!(k_new.shape() == v_new.shape()))
    return fail("KvCache: new keys " + k_new.shape_string() + " and values " +
                v_new.shape_string() + " differ");
  Tensor k = k_new, v = v_new;
  // The first append has nothing to join, so the new tensors become the window themselves.
  if (k_.defined()) {
    const Tensor ks[2] = {k_, k_new};
    const Tensor vs[2] = {v_, v_new};
    ASSIGN_OR_RETURN(k, ops::cat(ks, 2));
    ASSIGN_OR_RETURN(v, ops::cat(vs, 2));
  }
  // Counts the positions ever appended. trim shortens the window but leaves this count alone, so
  // it goes on giving a position in the stream, not an index into the window.
  pos_ += static_cast<uint64_t>(k_new.dim(2));
  // Set only after both joins succeeded, so that a failed join leaves the old keys and values
  // paired.
  k_ = k;
  v_ = v;
  return std::pair<Tensor, Tensor>(std::move(k), std::move(v));
}

// Keeps the newest context_ - 1 entries, so that one more step makes a window of exactly context_.
// With a context of 250 and 250 entries, the oldest one is dropped and 249 stay.
Status KvCache::trim() {
  if (!k_.defined() || !v_.defined()) return {};
  const int64_t len = k_.dim(2);
  // A context of 0 is handled apart because the unsigned context_ - 1 would wrap to a huge value
  // and nothing would be dropped. Here it empties the window.
  const auto keep = static_cast<int64_t>(std::min<uint64_t>(context_ == 0 ? 0 : context_ - 1,
                                                            static_cast<uint64_t>(len)));
  if (len <= keep) return {};
  // Views of the window: the next append copies them once, into its join.
  ASSIGN_OR_RETURN(Tensor k, k_.narrow(2, len - keep, keep));
  // Both views are made before either member is replaced, so a failure cannot leave keys and
  // values of different lengths.
  ASSIGN_OR_RETURN(Tensor v, v_.narrow(2, len - keep, keep));
  k_ = std::move(k);
  v_ = std::move(v);
  return {};
}

// Unlike the causal mask, this also hides entries older than the context. Columns index the cached
// entries followed by the new ones, not positions in the stream, so the mask must be built before
// the step is appended.
Result<Tensor> materialize_context_mask(const KvCache& cache, uint64_t t) {
  RETURN_IF_ERROR(check_size("mask length", t));
  const uint64_t l = cache.length(), c = cache.context(), n = l + t;
  ASSIGN_OR_RETURN(Tensor m, Tensor::empty({1, 1, static_cast<int64_t>(t), static_cast<int64_t>(n)}));
  float* p = m.data();
  for (uint64_t i = 0; i < t; ++i) {
    const uint64_t q = l + i;
    // A query at q sees the c newest columns up to itself. The lower bound is written as q < j + c
    // because q - c would wrap for small q. With l = 2, t = 3 and c = 3, row 0 (q = 2) sees
    // columns 0 to 2 and row 2 (q = 4) sees 2 to 4.
    for (uint64_t j = 0; j < n; ++j) p[i * n + j] = (j <= q && q < j + c) ? 0.0f : kNegInf;
  }
  return m;
}

// ------------------------------------------------ StreamingTransformerState

Result<StreamingTransformerState> StreamingTransformerState::with_seq_budget(
    uint64_t seq_budget) const {
  std::vector<LayerAttentionState> out;
  out.reserve(layers_.size());
  for (const LayerAttentionState& l : layers_) {
    // Only the fixed buffers have a budget to change. A KvCache grows with each append and is
    // taken over as it is.
    if (const auto* flow = std::get_if<StreamingMHAState>(&l)) {
      ASSIGN_OR_RETURN(StreamingMHAState s, flow->with_seq_budget(seq_budget));
      out.emplace_back(std::move(s));
    } else {
      out.push_back(l);
    }
  }
  return StreamingTransformerState(std::move(out));
}

// The first layer speaks for all of them, since a forward pass feeds each layer the same number of
// time steps. While a pass is running the layers differ, so the value must be read before the
// first layer advances.
uint64_t StreamingTransformerState::pos() const {
  if (layers_.empty()) return 0;
  return std::visit([](const auto& s) { return s.pos(); }, layers_.front());
}

// --------------------------------------------- StreamingMultiheadAttention

Result<StreamingMultiheadAttention> StreamingMultiheadAttention::load(
    const WeightPath& path, uint64_t d_model, uint64_t attn_dim, uint64_t num_heads,
    uint64_t num_kv_heads, DType weight_kind) {
  RETURN_IF_ERROR(check_heads(attn_dim, num_heads, num_kv_heads));
  StreamingMultiheadAttention a;
  a.num_heads_ = num_heads;
  a.attn_dim_ = attn_dim;
  a.num_kv_heads_ = num_kv_heads;
  const uint64_t d = attn_dim / num_heads;
  // One projection yields queries, keys and values side by side. For attn_dim 512, 8 heads and 2
  // key/value heads, d is 64 and the output is 512 + 2 * 2 * 64 = 768 wide.
  ASSIGN_OR_RETURN(a.in_proj_,
                   load_linear(path.pp("in_proj"), attn_dim + 2 * num_kv_heads * d, d_model,
                               weight_kind));
  // attn_dim may differ from d_model, so this layer also brings the result back to the width the
  // residual sum needs.
  ASSIGN_OR_RETURN(a.out_proj_, load_linear(path.pp("out_proj"), d_model, attn_dim, weight_kind));
  return a;
}

// Sized by the query heads, not the key/value heads, because forward repeats the key/value heads
// before it stores them.
Result<StreamingMHAState> StreamingMultiheadAttention::init_state(uint64_t batch,
                                                                  uint64_t seq_budget) const {
  return StreamingMHAState::create(batch, seq_budget, num_heads_, head_dim());
}

// Changes nothing, so the transformer can ask every layer whether a step fits before the first one
// writes. forward asks again, which covers callers that use the attention directly.
Status StreamingMultiheadAttention::check_step(const Tensor& x,
                                               const StreamingMHAState& state) const {
  if (!x.defined() || x.rank() != 3)
    return fail("attention input must be (batch, time, channels), got " + x.shape_string());
  const Shape& buf = state.k_buf().shape();
  if (buf.rank() != 4 || buf[0] != x.dim(0) || static_cast<uint64_t>(buf[2]) != num_heads_ ||
      static_cast<uint64_t>(buf[3]) != head_dim())
    return fail("key/value buffers " + buf.to_string() + " do not fit input " + x.shape_string() +
                " with " + std::to_string(num_heads_) + " heads of width " + std::to_string(head_dim()));
  const auto t = static_cast<uint64_t>(x.dim(1));
  if (t > state.seq_budget() - state.pos())
    return fail("cannot store " + std::to_string(t) + " KV positions at position " + std::to_string(state.pos()) +
                " of a budget of " + std::to_string(state.seq_budget()));
  return {};
}

// The input is projected once and cut into queries, keys and values by views. Queries and keys are
// rotated, the step is stored, and the new queries then attend to the whole stored history.
Result<Tensor> StreamingMultiheadAttention::forward(const Tensor& x, const RotaryEmbedding& rope,
                                                    StreamingMHAState& state, const Tensor& mask,
                                                    Pool& pool) const {
  RETURN_IF_ERROR(check_step(x, state));
  const int64_t b = x.dim(0), t = x.dim(1);
  const auto h = static_cast<int64_t>(num_heads_), g = static_cast<int64_t>(num_kv_heads_);
  const auto d = static_cast<int64_t>(head_dim()), w = static_cast<int64_t>(attn_dim_);
  const int64_t n = w + 2 * g * d;

  ASSIGN_OR_RETURN(Tensor qkv, in_proj_.forward(x, pool));  // (B, T, n), contiguous
  // All three views step through the same rows of n elements and differ only in where they begin.
  // With w = 512, g = 2 and d = 64, a row holds queries in 0 to 511, keys in 512 to 639 and values
  // in 640 to 767.
  const Shape row_strides{t * n, n, d, 1};
  ASSIGN_OR_RETURN(Tensor q, view_into(qkv, {b, t, h, d}, row_strides, 0));
  ASSIGN_OR_RETURN(Tensor k, view_into(qkv, {b, t, g, d}, row_strides, w));
  ASSIGN_OR_RETURN(Tensor v, view_into(qkv, {b, t, g, d}, row_strides, w + g * d));
  // Keys are rotated before they are stored, so the history keeps its rotation and is not rotated
  // again on later steps. `rope` must therefore start at the state's position before this step.
  // Values carry no rotation.
  ASSIGN_OR_RETURN(q, rope.rotate(q));
  ASSIGN_OR_RETURN(k, rope.rotate(k));
  // Repeating after the rotation means each key/value head is rotated once and not h / g times.
  if (g != h) {
    ASSIGN_OR_RETURN(k, repeat_heads(k, h / g));
    ASSIGN_OR_RETURN(v, repeat_heads(v, h / g));
  }
  ASSIGN_OR_RETURN(auto kv, state.complete_kv(k, v));  // views (B, P, H, D) of the buffers
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));

  Tensor o;
  // A single new position may look at the whole history including itself, so the transformer
  // passes no mask here. The kernel takes the (B, time, H, D) views directly, and the transposes
  // of the general path are not needed.
  if (t == 1) {
    ASSIGN_OR_RETURN(o, ops::attention_single_query(q, kv.first, kv.second, mask, scale, pool));
  } else {
    ASSIGN_OR_RETURN(Tensor qh, q.transpose(1, 2));
    ASSIGN_OR_RETURN(Tensor kh, kv.first.transpose(1, 2));
    ASSIGN_OR_RETURN(Tensor vh, kv.second.transpose(1, 2));
    ASSIGN_OR_RETURN(Tensor oh, attend(qh, kh, vh, mask, scale, pool));
    ASSIGN_OR_RETURN(o, merge_heads(oh));
  }
  return out_proj_.forward(o, pool);
}

// ----------------------------------------- CodecStreamingMultiheadAttention

Result<CodecStreamingMultiheadAttention> CodecStreamingMultiheadAttention::load(
    const WeightPath& path, uint64_t embed_dim, uint64_t num_heads, uint64_t context) {
  // Each query head has its own key/value head in this kind, hence the head count is passed twice.
  RETURN_IF_ERROR(check_heads(embed_dim, num_heads, num_heads));
  CodecStreamingMultiheadAttention a;
  a.embed_dim_ = embed_dim;
  a.num_heads_ = num_heads;
  a.context_ = context;
  // Loaded as float regardless of the transformer's weight kind; prepare_q8 later makes its copies
  // from these layers.
  ASSIGN_OR_RETURN(a.in_proj_,
                   load_linear(path.pp("in_proj"), 3 * embed_dim, embed_dim, DType::kF32));
  ASSIGN_OR_RETURN(a.out_proj_, load_linear(path.pp("out_proj"), embed_dim, embed_dim, DType::kF32));
  return a;
}

Result<Tensor> CodecStreamingMultiheadAttention::forward(const Tensor& x,
                                                         const RotaryEmbedding& rope,
                                                         KvCache& cache, const Tensor& mask,
                                                         Pool& pool) const {
  RETURN_IF_ERROR(check_input(x, embed_dim_, "codec attention"));
  const int64_t b = x.dim(0), t = x.dim(1);
  const auto e = static_cast<int64_t>(embed_dim_), h = static_cast<int64_t>(num_heads_);
  const int64_t d = e / h;

  Tensor qkv;
  // Once apply_q8 has installed the pair, it replaces both projections: this one and the output
  // projection at the end.
  if (proj_q8_) {
    ASSIGN_OR_RETURN(qkv, proj_q8_->first.forward(x, pool));
  } else {
    ASSIGN_OR_RETURN(qkv, in_proj_.forward(x, pool));
  }
  // Queries, keys and values each take e elements of a 3 * e row. For e = 512 they begin at 0, 512
  // and 1024.
  const Shape row_strides{t * 3 * e, 3 * e, d, 1};
  ASSIGN_OR_RETURN(Tensor q, view_into(qkv, {b, t, h, d}, row_strides, 0));
  ASSIGN_OR_RETURN(Tensor k, view_into(qkv, {b, t, h, d}, row_strides, e));
  ASSIGN_OR_RETURN(Tensor v, view_into(qkv, {b, t, h, d}, row_strides, 2 * e));
  ASSIGN_OR_RETURN(auto qk, rope.forward(q, k));
  // The cache keeps (B, H, time, D).
  ASSIGN_OR_RETURN(Tensor kh, qk.second.transpose(1, 2));
  ASSIGN_OR_RETURN(kh, kh.contiguous());
  ASSIGN_OR_RETURN(Tensor vh, v.transpose(1, 2));
  ASSIGN_OR_RETURN(vh, vh.contiguous());
  ASSIGN_OR_RETURN(auto kv, cache.append(kh, vh));
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));

  Tensor o;
  // No mask is needed for the context either: trim left at most context - 1 entries after the last
  // call, so the window with this step stays within the context. The cache's heads-first layout is
  // turned back to time-first for the kernel.
  if (t == 1) {
    ASSIGN_OR_RETURN(Tensor ks, kv.first.transpose(1, 2));  // (B, L + 1, H, D) views
    ASSIGN_OR_RETURN(Tensor vs, kv.second.transpose(1, 2));
    ASSIGN_OR_RETURN(o, ops::attention_single_query(qk.first, ks, vs, mask, scale, pool));
    RETURN_IF_ERROR(cache.trim());
  } else {
    ASSIGN_OR_RETURN(Tensor qh, qk.first.transpose(1, 2));
    ASSIGN_OR_RETURN(Tensor oh, attend(qh, kv.first, kv.second, mask, scale, pool));
    // After several steps at once the window can be longer than the context. The mask has already
    // hidden the old entries from this step, and trimming restores the bound that the single-step
    // path relies on.
    RETURN_IF_ERROR(cache.trim());
    ASSIGN_OR_RETURN(o, merge_heads(oh));
  }
  if (proj_q8_) return proj_q8_->second.forward(o, pool);
  return out_proj_.forward(o, pool);
}

// ----------------------------------------------- StreamingTransformerLayer

namespace {

// Both variants are told apart by one alternative each, so equal answers mean a fitting pair. The
// std::get calls on the state depend on this; on a wrong pair they would throw
// std::bad_variant_access where the caller expects a Result.
bool kinds_match(const AttentionKind& attn, const LayerAttentionState& state) {
  return std::holds_alternative<StreamingMultiheadAttention>(attn) ==
         std::holds_alternative<StreamingMHAState>(state);
}

constexpr const char* kKindMismatch = "attention kind and state type mismatch";

}  // namespace

// Normalises before each half and adds the half's output to its unnormalised input: x1 = x +
// attention(norm1(x)), then x1 + feed_forward(norm2(x1)). Each half is scaled before the sum if
// the layer has scales.
Result<Tensor> StreamingTransformerLayer::forward(const Tensor& x, const RotaryEmbedding& rope,
                                                  LayerAttentionState& state, const Tensor& mask,
                                                  Pool& pool) const {
  if (!kinds_match(self_attn_, state)) return fail(kKindMismatch);
  ASSIGN_OR_RETURN(Tensor y, ops::layer_norm(x, norm1_weight_, norm1_bias_, kNormEps, pool));
  Tensor a;
  if (const auto* flow = std::get_if<StreamingMultiheadAttention>(&self_attn_)) {
    ASSIGN_OR_RETURN(a, flow->forward(y, rope, std::get<StreamingMHAState>(state), mask, pool));
  } else {
    const auto& codec = std::get<CodecStreamingMultiheadAttention>(self_attn_);
    ASSIGN_OR_RETURN(a, codec.forward(y, rope, std::get<KvCache>(state), mask, pool));
  }
  if (layer_scale_1_) {
    ASSIGN_OR_RETURN(a, layer_scale_1_->forward(a));
  }
  ASSIGN_OR_RETURN(Tensor x1, ops::add(x, a));
  ASSIGN_OR_RETURN(Tensor z, ops::layer_norm(x1, norm2_weight_, norm2_bias_, kNormEps, pool));
  Tensor f;
  // The pair is installed as a whole, so the two feed-forward projections switch together, as this
  // test and the one after the activation see the same optional.
  if (ff_q8_) {
    ASSIGN_OR_RETURN(f, ff_q8_->first.forward(z, pool));
  } else {
    ASSIGN_OR_RETURN(f, linear1_.forward(z, pool));
  }
  if (gelu_ == Gelu::kTanh) {
    ASSIGN_OR_RETURN(f, gelu_tanh(f, pool));
  } else {
    ASSIGN_OR_RETURN(f, ops::gelu(f));
  }
  if (ff_q8_) {
    ASSIGN_OR_RETURN(f, ff_q8_->second.forward(f, pool));
  } else {
    ASSIGN_OR_RETURN(f, linear2_.forward(f, pool));
  }
  if (layer_scale_2_) {
    ASSIGN_OR_RETURN(f, layer_scale_2_->forward(f));
  }
  return ops::add(x1, f);
}

// Batch and budget matter only for the fixed buffers. The codec state needs neither, as it takes
// its shape from the first append.
Result<LayerAttentionState> StreamingTransformerLayer::init_state(uint64_t batch,
                                                                  uint64_t seq_budget) const {
  if (const auto* flow = std::get_if<StreamingMultiheadAttention>(&self_attn_)) {
    ASSIGN_OR_RETURN(StreamingMHAState s, flow->init_state(batch, seq_budget));
    return LayerAttentionState(std::move(s));
  }
  return LayerAttentionState(std::get<CodecStreamingMultiheadAttention>(self_attn_).init_state());
}

// Builds the copies without touching the layer, so it goes on running as before until apply_q8
// moves them in. A flow layer is refused because its projections have no place to hold such
// copies.
Result<LayerQ8> StreamingTransformerLayer::prepare_q8() const {
  const auto* codec = std::get_if<CodecStreamingMultiheadAttention>(&self_attn_);
  if (!codec) return fail("only a codec transformer can be quantized this way");
  ASSIGN_OR_RETURN(Q8Linear in_proj, Q8Linear::from_linear(codec->in_proj()));
  ASSIGN_OR_RETURN(Q8Linear out_proj, Q8Linear::from_linear(codec->out_proj()));
  ASSIGN_OR_RETURN(Q8Linear linear1, Q8Linear::from_linear(linear1_));
  ASSIGN_OR_RETURN(Q8Linear linear2, Q8Linear::from_linear(linear2_));
  return LayerQ8{std::move(in_proj), std::move(out_proj), std::move(linear1), std::move(linear2)};
}

// ---------------------------------------------------- StreamingTransformer

Result<StreamingTransformer> StreamingTransformer::load(const WeightPath& path,
                                                        const StreamingTransformerConfig& config,
                                                        DType weight_kind) {
  const uint64_t heads = config.num_heads;
  // The presence of flow_attention selects the attention kind for the whole stack. Without it, the
  // attention is as wide as the model and has one key/value head per query head.
  const uint64_t width = config.flow_attention ? config.flow_attention->attn_dim : config.d_model;
  const uint64_t kv_heads = config.flow_attention ? config.flow_attention->num_kv_heads : heads;
  RETURN_IF_ERROR(check_heads(width, heads, kv_heads));
  if (weight_kind != DType::kF32 && !tensor::is_block_format(weight_kind))
    return fail("unsupported transformer weight kind " +
                std::to_string(static_cast<uint64_t>(static_cast<uint32_t>(weight_kind))));
  // Checked before any weight is read, and before the casts to int64_t and the sums of widths that
  // follow.
  RETURN_IF_ERROR(check_size("transformer width", config.d_model));
  RETURN_IF_ERROR(check_size("attention width", width));
  RETURN_IF_ERROR(check_size("feed-forward width", config.dim_feedforward));
  RETURN_IF_ERROR(check_size("layer count", config.num_layers));

  StreamingTransformer st;
  st.d_model_ = config.d_model;
  // All layers share this width, which lets forward build one rotary embedding for the whole
  // stack. The division is exact, as check_heads has passed.
  st.head_dim_ = width / heads;
  st.max_period_ = config.max_period;
  const uint64_t context = config.context.value_or(kDefaultContext);
  const auto dm = static_cast<int64_t>(config.d_model);
  // The reserve is capped because num_layers may be as large as kMaxSize. A config with an absurd
  // count then fails at the first missing weight, not in one enormous allocation.
  st.layers_.reserve(static_cast<size_t>(std::min<uint64_t>(config.num_layers, 1024)));
  for (uint64_t i = 0; i < config.num_layers; ++i) {
    const WeightPath lp = path.pp("layers").pp(static_cast<size_t>(i));
    StreamingTransformerLayer layer;
    const WeightPath ap = lp.pp("self_attn");
    if (config.flow_attention) {
      ASSIGN_OR_RETURN(layer.self_attn_,
                       StreamingMultiheadAttention::load(ap, config.d_model, width, heads,
                                                         kv_heads, weight_kind));
    } else {
      // weight_kind is not handed to the codec attention, whose projections stay float. The
      // feed-forward layers below follow it for both kinds.
      ASSIGN_OR_RETURN(layer.self_attn_,
                       CodecStreamingMultiheadAttention::load(ap, config.d_model, heads, context));
    }
    ASSIGN_OR_RETURN(layer.norm1_weight_, lp.pp("norm1").get("weight", {dm}));
    ASSIGN_OR_RETURN(layer.norm1_bias_, lp.pp("norm1").get("bias", {dm}));
    ASSIGN_OR_RETURN(layer.norm2_weight_, lp.pp("norm2").get("weight", {dm}));
    ASSIGN_OR_RETURN(layer.norm2_bias_, lp.pp("norm2").get("bias", {dm}));
    ASSIGN_OR_RETURN(layer.linear1_, load_linear(lp.pp("linear1"), config.dim_feedforward,
                                                 config.d_model, weight_kind));
    ASSIGN_OR_RETURN(layer.linear2_, load_linear(lp.pp("linear2"), config.d_model,
                                                 config.dim_feedforward, weight_kind));
    if (config.layer_scale) {
      ASSIGN_OR_RETURN(layer.layer_scale_1_, LayerScale::load(lp.pp("layer_scale_1"), config.d_model));
      ASSIGN_OR_RETURN(layer.layer_scale_2_, LayerScale::load(lp.pp("layer_scale_2"), config.d_model));
    }
    st.layers_.push_back(std::move(layer));
  }
  return st;
}

// Makes one state per layer in layer order, which is how forward pairs them.
Result<StreamingTransformerState> StreamingTransformer::init_state(uint64_t batch,
                                                                   uint64_t seq_budget) const {
  std::vector<LayerAttentionState> states;
  states.reserve(layers_.size());
  for (const StreamingTransformerLayer& layer : layers_) {
    if (const auto* flow = std::get_if<StreamingMultiheadAttention>(&layer.self_attn())) {
      ASSIGN_OR_RETURN(StreamingMHAState s, flow->init_state(batch, seq_budget));
      states.emplace_back(std::move(s));
    } else {
      states.emplace_back(std::get<CodecStreamingMultiheadAttention>(layer.self_attn()).init_state());
    }
  }
  return StreamingTransformerState(std::move(states));
}

Result<Tensor> StreamingTransformer::forward(const Tensor& xs, StreamingTransformerState& state,
                                             Pool& pool) const {
  if (!xs.defined() || xs.rank() != 3)
    return fail("transformer input must be (batch, time, channels), got " + xs.shape_string());
  std::vector<LayerAttentionState>& states = state.layers();
  if (states.size() != layers_.size())
    return fail("the state has " + std::to_string(uint64_t{states.size()}) + " layer states for " +
                std::to_string(uint64_t{layers_.size()}) + " layers");
  // With no layers the input comes back as it is, whatever its width. The return also guards the
  // states.front() calls below, which need at least one state.
  if (layers_.empty()) return xs;
  RETURN_IF_ERROR(check_input(xs, d_model_, "transformer"));
  // Everything that can be refused is refused before any state changes.
  for (size_t i = 0; i < layers_.size(); ++i) {
    const AttentionKind& attn = layers_[i].self_attn();
    if (!kinds_match(attn, states[i])) return fail(kKindMismatch);
    // The raw input can stand in for each layer's own input here, because check_step reads only
    // batch and time, and the layers keep both unchanged.
    if (const auto* flow = std::get_if<StreamingMultiheadAttention>(&attn))
      RETURN_IF_ERROR(flow->check_step(xs, std::get<StreamingMHAState>(states[i])));
  }

  const auto t = static_cast<uint64_t>(xs.dim(1));
  Tensor mask;
  // One mask serves all layers because they hold equally many positions. It must be made before
  // the loop: once the first layer has stored the step, its state would already count the new
  // positions.
  if (t != 1) {
    if (const auto* flow = std::get_if<StreamingMHAState>(&states.front())) {
      ASSIGN_OR_RETURN(mask, flow->materialize_causal_mask(t));
    } else {
      ASSIGN_OR_RETURN(mask, materialize_context_mask(std::get<KvCache>(states.front()), t));
    }
  }
  // Starts at the position before this step and covers t positions, so chunks of a stream are
  // rotated as if they had arrived in one piece. After 10 steps, a chunk of 4 gets positions 10 to
  // 13.
  ASSIGN_OR_RETURN(RotaryEmbedding rope,
                   RotaryEmbedding::create(head_dim_, state.pos(), t, max_period_));
  Tensor x = xs;
  for (size_t i = 0; i < layers_.size(); ++i) {
    ASSIGN_OR_RETURN(x, layers_[i].forward(x, rope, states[i], mask, pool));
  }
  return x;
}

void StreamingTransformer::set_gelu(Gelu gelu) {
  for (StreamingTransformerLayer& layer : layers_) layer.set_gelu(gelu);
}

// The result holds one entry per layer in layer order, as apply_q8 matches them by index. The
// first layer that fails ends the call, with the transformer unchanged.
Result<std::vector<LayerQ8>> StreamingTransformer::prepare_q8() const {
  std::vector<LayerQ8> out;
  out.reserve(layers_.size());
  for (const StreamingTransformerLayer& layer : layers_) {
    ASSIGN_OR_RETURN(LayerQ8 q, layer.prepare_q8());
    out.push_back(std::move(q));
  }
  return out;
}

// Surplus copies are ignored, and layers beyond the last copy keep their loaded weights. The
// replaced linear layers are not freed; forward merely prefers the copies.
void StreamingTransformer::apply_q8(std::vector<LayerQ8> copies) {
  const size_t n = std::min(copies.size(), layers_.size());
  for (size_t i = 0; i < n; ++i) {
    StreamingTransformerLayer& layer = layers_[i];
    LayerQ8& c = copies[i];
    // For a layer without codec attention the two attention copies are dropped and only the
    // feed-forward pair is installed.
    if (auto* codec = std::get_if<CodecStreamingMultiheadAttention>(&layer.self_attn_))
      codec->proj_q8_.emplace(std::move(c.in_proj), std::move(c.out_proj));
    layer.ff_q8_.emplace(std::move(c.linear1), std::move(c.linear2));
  }
}

// ---------------------------------------------------- ProjectedTransformer

Result<ProjectedTransformer> ProjectedTransformer::load(const WeightPath& path,
                                                        const ProjectedTransformerConfig& config) {
  // flow_attention is not set here, and no weight kind is passed to the load below, so both keep
  // their declared defaults.
  StreamingTransformerConfig sc;
  sc.d_model = config.d_model;
  sc.num_heads = config.num_heads;
  sc.num_layers = config.num_layers;
  sc.layer_scale = config.layer_scale;
  sc.max_period = config.max_period;
  sc.dim_feedforward = config.dim_feedforward;
  sc.context = config.context;
  ProjectedTransformer p;
  ASSIGN_OR_RETURN(p.transformer_, StreamingTransformer::load(path.pp("transformer"), sc));
  RETURN_IF_ERROR(check_size("input width", config.input_dimension));
  // Equal widths need no projection, and then no input_proj weight is looked up.
  if (config.input_dimension != config.d_model) {
    ASSIGN_OR_RETURN(tensor::Linear l, load_linear(path.pp("input_proj"), config.d_model,
                                                   config.input_dimension, DType::kF32));
    p.input_proj_ = std::move(l);
  }
  p.output_projs_.reserve(config.output_dimensions.size());
  for (size_t i = 0; i < config.output_dimensions.size(); ++i) {
    const uint64_t width = config.output_dimensions[i];
    if (width == config.d_model) {
      // An empty entry marks an output that is passed through unprojected. It keeps the list
      // aligned with output_dimensions, and since the weight path uses i, later projections keep
      // their number: for widths {d_model, 32} the only weight is read under index 1.
      p.output_projs_.emplace_back();
      continue;
    }
    RETURN_IF_ERROR(check_size("output width", width));
    ASSIGN_OR_RETURN(tensor::Linear l, load_linear(path.pp("output_proj").pp(i), width,
                                                   config.d_model, DType::kF32));
    p.output_projs_.emplace_back(std::move(l));
  }
  return p;
}

// Input and outputs are (batch, channels, time), while the transformer works on (batch, time,
// channels), so both ends are transposed. The state advances once per call, however many outputs
// there are.
Result<std::vector<Tensor>> ProjectedTransformer::forward(const Tensor& xs,
                                                          StreamingTransformerState& state,
                                                          Pool& pool) const {
  if (!xs.defined() || xs.rank() != 3)
    return fail("projected transformer input must be (batch, channels, time), got " +
                xs.shape_string());
  ASSIGN_OR_RETURN(Tensor ys, xs.transpose(1, 2));
  ASSIGN_OR_RETURN(ys, ys.contiguous());
  if (input_proj_) {
    ASSIGN_OR_RETURN(ys, input_proj_->forward(ys, pool));
  }
  ASSIGN_OR_RETURN(ys, transformer_.forward(ys, state, pool));
  std::vector<Tensor> out;
  out.reserve(output_projs_.size());
  for (const std::optional<tensor::Linear>& proj : output_projs_) {
    // Each output starts from the same transformer result, not from the output before it.
    Tensor z = ys;
    if (proj) {
      ASSIGN_OR_RETURN(z, proj->forward(ys, pool));
    }
    ASSIGN_OR_RETURN(z, z.transpose(1, 2));
    ASSIGN_OR_RETURN(z, z.contiguous());
    out.push_back(std::move(z));
  }
  return out;
}

}  // namespace vask
