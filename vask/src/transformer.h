// Streaming transformer: causal pre-norm layers with rotary positions that
// process only the new positions of a sequence against a caller-owned state.
//
//   ASSIGN_OR_RETURN(StreamingTransformer tf,
//                    StreamingTransformer::load(root.pp("transformer"), config, DType::kQ8_0));
//   tf.set_gelu(Gelu::kErf);                                   // before sharing
//   ASSIGN_OR_RETURN(StreamingTransformerState st, tf.init_state(1, 512));
//   ASSIGN_OR_RETURN(Tensor y, tf.forward(prompt, st, pool));  // (1, T, d_model)
//   ASSIGN_OR_RETURN(y, tf.forward(frame, st, pool));          // one more position
//
// Two attention kinds exist. The flow kind (StreamingMultiheadAttention,
// grouped-query heads) keeps keys and values in buffers preallocated for a
// sequence budget and written in place; the codec kind
// (CodecStreamingMultiheadAttention) appends to a cache that is cut back to a
// context window after every call.
//
// Components are immutable after loading and setup (set_gelu, apply_q8) and
// may serve any number of threads, each with its own state. States are plain
// values; copying one is cheap and copies no key/value data (see
// StreamingTransformerState). Every operation reports failure with the tensor
// library's error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tensor/dtype.h"
#include "tensor/error.h"
#include "tensor/linear.h"
#include "tensor/pool.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"
#include "vask/src/layer_scale.h"
#include "vask/src/q8.h"
#include "vask/src/rope.h"

namespace vask {

// Activation of a transformer's feed-forward blocks. Written in
// "config.json" by name: "tanh", "erf" (declaration order matters: it is the
// order of the names in error texts).
enum class Gelu : uint8_t {
  kTanh,  // tanh approximation of GELU
  kErf,   // exact GELU, 0.5 * x * (1 + erf(x / sqrt(2)))
};

// The activation a transformer runs: the configured one when given, else
// exact GELU for a checkpoint that carries a "model_id" and the tanh
// approximation for one that does not.
inline Gelu effective_gelu(std::optional<Gelu> configured, bool has_model_id) {
  if (configured) return *configured;
  return has_model_id ? Gelu::kErf : Gelu::kTanh;
}

// The tanh approximation of GELU, x * sigmoid(1.595769 * x + 0.07135482 * x^3),
// elementwise; a new contiguous tensor of x's shape.
tensor::Result<tensor::Tensor> gelu_tanh(const tensor::Tensor& x,
                                         tensor::Pool& pool = tensor::Pool::global());

// ---------------------------------------------------------------- states

// Keys and values of one flow-attention layer, in buffers of shape
// (batch, seq_budget, heads, head_dim) allocated once (views of storage kept
// head by head). Positions [0, pos()) hold the keys and values of sequence
// positions 0 .. pos() - 1.
//
// Copies share the buffers. A state writes only positions [pos(), pos() + t)
// when it advances, so a state whose pos() is at most that start is never
// disturbed by a sharer; a sharer further ahead has lost those positions and
// must not be used again.
class StreamingMHAState {
 public:
  // Zero buffers of shape (batch, seq_budget, heads, head_dim) and pos 0.
  static tensor::Result<StreamingMHAState> create(uint64_t batch, uint64_t seq_budget,
                                                  uint64_t heads, uint64_t head_dim);

  // Stores k and v, each (batch, t, heads, head_dim) (any views, equal
  // shapes), at positions [pos, pos + t) and advances pos by t. Returns views
  // (no copies) of positions [0, pos) of the two buffers. Fails, with nothing
  // written and pos unchanged, on a shape that does not fit the buffers or
  // pos + t beyond the budget.
  tensor::Result<std::pair<tensor::Tensor, tensor::Tensor>> complete_kv(const tensor::Tensor& k,
                                                                        const tensor::Tensor& v);
  // The additive mask of a call over t new positions: (t, pos + t), 0 where
  // key j <= pos + i, -inf elsewhere.
  tensor::Result<tensor::Tensor> materialize_causal_mask(uint64_t t) const;
  // A state with new buffers of `seq_budget` positions holding a copy of the
  // filled positions (the positions after them hold unspecified values until
  // written). Fails with "cannot fit {pos} filled KV positions into a budget
  // of {seq_budget}" when they do not fit. This state is unchanged.
  tensor::Result<StreamingMHAState> with_seq_budget(uint64_t seq_budget) const;

  uint64_t pos() const { return pos_; }
  uint64_t seq_budget() const { return static_cast<uint64_t>(k_buf_.dim(1)); }
  const tensor::Tensor& k_buf() const { return k_buf_; }
  const tensor::Tensor& v_buf() const { return v_buf_; }

 private:
  static tensor::Result<StreamingMHAState> allocate(uint64_t batch, uint64_t seq_budget,
                                                    uint64_t heads, uint64_t head_dim, bool zeroed);

  tensor::Tensor k_buf_;
  tensor::Tensor v_buf_;
  uint64_t pos_ = 0;
};

// Keys and values of one codec-attention layer: the most recent positions,
// (batch, heads, L, head_dim), rotary rotation applied. Tensors are replaced,
// never written in place, so copies never disturb each other. The kept
// window is a view of the last join, so each step copies the window once.
class KvCache {
 public:
  // An empty cache (no keys, no values) with a window of `context` positions.
  explicit KvCache(uint64_t context) : context_(context) {}

  // Joins k_new and v_new, each (batch, heads, T, head_dim), after the cached
  // positions along axis 2, keeps the results and returns them
  // (batch, heads, L + T, head_dim); pos advances by T. On failure nothing
  // changes.
  tensor::Result<std::pair<tensor::Tensor, tensor::Tensor>> append(const tensor::Tensor& k_new,
                                                                   const tensor::Tensor& v_new);
  // Keeps only the last context - 1 positions (none when context is 0 or 1).
  tensor::Status trim();

  bool empty() const { return !k_.defined(); }
  // Cached positions L (0 when empty).
  uint64_t length() const { return k_.defined() ? static_cast<uint64_t>(k_.dim(2)) : 0; }
  uint64_t context() const { return context_; }
  // Positions appended since creation: the stream position of the next one.
  uint64_t pos() const { return pos_; }
  const tensor::Tensor& k() const { return k_; }  // undefined when empty
  const tensor::Tensor& v() const { return v_; }

 private:
  tensor::Tensor k_;
  tensor::Tensor v_;
  uint64_t context_ = 0;
  uint64_t pos_ = 0;
};

// The additive mask of a call over t new positions on a codec cache holding L
// positions with context C: (1, 1, t, L + t), 0 where L + i - C < j <= L + i,
// -inf elsewhere.
tensor::Result<tensor::Tensor> materialize_context_mask(const KvCache& cache, uint64_t t);

// The state of one layer; its kind matches the layer's attention.
using LayerAttentionState = std::variant<StreamingMHAState, KvCache>;

// The streaming state of a whole stack: one entry per layer, all at the same
// position.
//
// Copying a state clones it: the copy holds new handles to the same key/value
// storage and copies of the positions; no key/value data is copied. A
// flow-kind state writes only at and after its own position, so a state that
// is only copied (a primed voice prompt) keeps its content however its copies
// advance. Two copies that advance past the same position must not both be
// used afterwards, and two copies must never run at the same time.
class StreamingTransformerState {
 public:
  StreamingTransformerState() = default;
  explicit StreamingTransformerState(std::vector<LayerAttentionState> layers)
      : layers_(std::move(layers)) {}

  // A state whose flow-kind layers own new buffers of `seq_budget` positions
  // holding the filled positions (codec-kind layers are copied). Fails with
  // "cannot fit {} filled KV positions into a budget of {}" when a layer holds
  // more. This state is unchanged and shares nothing with the result.
  tensor::Result<StreamingTransformerState> with_seq_budget(uint64_t seq_budget) const;

  // The first layer's position (0 without layers): the rotary start of the
  // next forward call.
  uint64_t pos() const;

  std::vector<LayerAttentionState>& layers() { return layers_; }
  const std::vector<LayerAttentionState>& layers() const { return layers_; }

 private:
  std::vector<LayerAttentionState> layers_;
};

// ------------------------------------------------------------- attentions

// Flow attention: H query heads of width D over W = H * D, G key/value heads
// (query head h uses key/value head h / (H / G)), one joint input projection
// (W + 2 * G * D, d_model) laid out queries, keys, values.
class StreamingMultiheadAttention {
 public:
  // Fetches "in_proj.weight" (W + 2 * G * D, d_model), then
  // "out_proj.weight" (d_model, W) under `path`, as linear layers of
  // `weight_kind` (see StreamingTransformer::load). Refuses head counts as
  // StreamingTransformer::load does.
  static tensor::Result<StreamingMultiheadAttention> load(const tensor::WeightPath& path,
                                                          uint64_t d_model, uint64_t attn_dim,
                                                          uint64_t num_heads,
                                                          uint64_t num_kv_heads,
                                                          tensor::DType weight_kind);

  // x (B, T, d_model) -> (B, T, d_model). Stores the new keys and values in
  // `state` (repeated to H heads) and attends over all its positions; mask
  // (broadcasting to (B, H, T, pos + T)) is optional. T = 1 reads the buffers
  // in place through the library's single-query attention.
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x, const RotaryEmbedding& rope,
                                         StreamingMHAState& state, const tensor::Tensor& mask,
                                         tensor::Pool& pool) const;
  // Succeeds when a call over x would fit `state` (batch, heads, head width,
  // budget), so forward can fail only on allocation after this.
  tensor::Status check_step(const tensor::Tensor& x, const StreamingMHAState& state) const;

  tensor::Result<StreamingMHAState> init_state(uint64_t batch, uint64_t seq_budget) const;

  uint64_t num_heads() const { return num_heads_; }
  uint64_t attn_dim() const { return attn_dim_; }
  uint64_t num_kv_heads() const { return num_kv_heads_; }
  uint64_t head_dim() const { return attn_dim_ / num_heads_; }
  const tensor::Linear& in_proj() const { return in_proj_; }
  const tensor::Linear& out_proj() const { return out_proj_; }

 private:
  tensor::Linear in_proj_;
  tensor::Linear out_proj_;
  uint64_t num_heads_ = 1;
  uint64_t attn_dim_ = 0;
  uint64_t num_kv_heads_ = 1;
};

// Codec attention: E = embed_dim split into H heads, float projections
// in_proj (3E, E) and out_proj (E, E), a window of `context` positions.
class CodecStreamingMultiheadAttention {
 public:
  // Fetches "in_proj.weight" (3E, E), then "out_proj.weight" (E, E).
  // Refuses a head count that is 0 or does not divide E.
  static tensor::Result<CodecStreamingMultiheadAttention> load(const tensor::WeightPath& path,
                                                               uint64_t embed_dim,
                                                               uint64_t num_heads,
                                                               uint64_t context);

  // x (B, T, E) -> (B, T, E). Appends to `cache`, attends, then trims it.
  // mask: optional, (1, 1, T, L + T). Fails before touching the cache on a
  // bad x; a failure after the append leaves it appended and untrimmed.
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x, const RotaryEmbedding& rope,
                                         KvCache& cache, const tensor::Tensor& mask,
                                         tensor::Pool& pool) const;

  KvCache init_state() const { return KvCache(context_); }

  uint64_t embed_dim() const { return embed_dim_; }
  uint64_t num_heads() const { return num_heads_; }
  uint64_t context() const { return context_; }
  const tensor::Linear& in_proj() const { return in_proj_; }
  const tensor::Linear& out_proj() const { return out_proj_; }
  // The int8 copies (in_proj, out_proj) used in place of the float
  // projections, when installed.
  const std::optional<std::pair<Q8Linear, Q8Linear>>& proj_q8() const { return proj_q8_; }

 private:
  friend class StreamingTransformer;
  tensor::Linear in_proj_;
  tensor::Linear out_proj_;
  std::optional<std::pair<Q8Linear, Q8Linear>> proj_q8_;
  uint64_t embed_dim_ = 0;
  uint64_t num_heads_ = 1;
  uint64_t context_ = 0;
};

using AttentionKind = std::variant<StreamingMultiheadAttention, CodecStreamingMultiheadAttention>;

// Int8 copies of the four weight matrices of one codec layer.
struct LayerQ8 {
  Q8Linear in_proj;   // the attention's input projection
  Q8Linear out_proj;  // the attention's output projection
  Q8Linear linear1;   // first feed-forward product
  Q8Linear linear2;   // second feed-forward product
};

// ------------------------------------------------------------------ layers

// One pre-norm layer: x + ls1(attn(norm1(x))), then + ls2(ff(norm2(.))) with
// ff = linear2(gelu(linear1(.))). Layer norms have epsilon 1e-5.
class StreamingTransformerLayer {
 public:
  // x (B, T, d_model) -> (B, T, d_model); `state` must be of the kind of the
  // layer's attention, else "attention kind and state type mismatch" with the
  // state untouched.
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x, const RotaryEmbedding& rope,
                                         LayerAttentionState& state, const tensor::Tensor& mask,
                                         tensor::Pool& pool) const;
  // Flow kind: zero buffers (batch, seq_budget, H, D). Codec kind: an empty
  // cache (batch and budget unused).
  tensor::Result<LayerAttentionState> init_state(uint64_t batch, uint64_t seq_budget) const;
  // Int8 copies of the layer's four matrices; fails with "only a codec
  // transformer can be quantized this way" on a flow-attention layer, or with
  // the conversion's error. The layer is not changed.
  tensor::Result<LayerQ8> prepare_q8() const;

  void set_gelu(Gelu gelu) { gelu_ = gelu; }
  Gelu gelu() const { return gelu_; }
  const AttentionKind& self_attn() const { return self_attn_; }
  const tensor::Linear& linear1() const { return linear1_; }
  const tensor::Linear& linear2() const { return linear2_; }
  const std::optional<LayerScale>& layer_scale_1() const { return layer_scale_1_; }
  const std::optional<LayerScale>& layer_scale_2() const { return layer_scale_2_; }
  const std::optional<std::pair<Q8Linear, Q8Linear>>& ff_q8() const { return ff_q8_; }

 private:
  friend class StreamingTransformer;
  AttentionKind self_attn_;
  tensor::Tensor norm1_weight_, norm1_bias_;
  tensor::Tensor norm2_weight_, norm2_bias_;
  tensor::Linear linear1_;
  tensor::Linear linear2_;
  std::optional<LayerScale> layer_scale_1_;
  std::optional<LayerScale> layer_scale_2_;
  Gelu gelu_ = Gelu::kErf;
  std::optional<std::pair<Q8Linear, Q8Linear>> ff_q8_;
};

// ------------------------------------------------------------------- stack

// Flow-attention sizes of a stack.
struct FlowAttentionConfig {
  uint64_t attn_dim = 0;      // W, query width; need not equal d_model
  uint64_t num_kv_heads = 0;  // G, key/value heads; divides num_heads
};

// The sizes a stack is loaded with.
struct StreamingTransformerConfig {
  uint64_t d_model = 0;          // residual stream width
  uint64_t num_heads = 0;        // attention heads; must divide the attention width
  uint64_t num_layers = 0;       // layers
  // Only its presence matters: present, every layer loads
  // "layer_scale_1.scale" and "layer_scale_2.scale".
  std::optional<double> layer_scale;
  float max_period = 10000.0f;   // rotary frequency base
  uint64_t dim_feedforward = 0;  // feed-forward hidden width
  // Codec attention window, in positions; absent: 250. Unused by flow layers.
  std::optional<uint64_t> context;
  // Present: flow attention in every layer. Absent: codec attention of width
  // d_model with num_heads heads.
  std::optional<FlowAttentionConfig> flow_attention;
};

class StreamingTransformer {
 public:
  // Loads "layers.{i}.…" under `path`:
  //   self_attn.in_proj.weight, self_attn.out_proj.weight (see the attentions)
  //   norm1.weight, norm1.bias, norm2.weight, norm2.bias   (d_model)
  //   linear1.weight (dim_feedforward, d_model), linear2.weight (d_model, dim_feedforward)
  //   layer_scale_1.scale, layer_scale_2.scale             (d_model, with layer_scale)
  // No linear layer has a bias. `weight_kind` (kF32 or a block format) is how
  // the flow attention's projections and every linear1 / linear2 load and
  // multiply: a block-quantised stored weight is taken as stored, a float one
  // is quantised to the kind on load. Codec attention projections always
  // load as float. Every layer starts with the exact GELU.
  //
  // Fails, before fetching anything, with "the config's {H} attention heads
  // do not divide its width {W}" or "the config's {G} key/value heads do not
  // divide its {H} attention heads"; then with the store's error for a
  // missing weight or a stored shape that differs.
  static tensor::Result<StreamingTransformer> load(const tensor::WeightPath& path,
                                                   const StreamingTransformerConfig& config,
                                                   tensor::DType weight_kind = tensor::DType::kF32);

  // A fresh state: one entry per layer (see StreamingTransformerLayer).
  tensor::Result<StreamingTransformerState> init_state(uint64_t batch, uint64_t seq_budget) const;

  // xs (B, T, d_model), not modified -> (B, T, d_model), the residual stream
  // after the last layer (no final norm). Advances every layer state by T.
  // One rotary table set starts at state.pos(); a mask is built only when
  // T > 1. Before any state is touched, fails on xs of another rank or width,
  // a state with another number of layers, a layer state of the wrong kind
  // ("attention kind and state type mismatch") or a flow state without room
  // or of another batch size; a failure after that (allocation) may leave
  // the layers at different positions, and the state should be dropped.
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& xs, StreamingTransformerState& state,
                                         tensor::Pool& pool = tensor::Pool::global()) const;

  // Sets the activation of every layer. Setup only, before sharing.
  void set_gelu(Gelu gelu);

  // Int8 copies of every layer's matrices (codec layers only), in layer
  // order, or the first error. The stack is not changed.
  tensor::Result<std::vector<LayerQ8>> prepare_q8() const;
  // Installs entry i into layer i for the common prefix; surplus entries are
  // dropped and layers without an entry keep what they had. Setup only.
  void apply_q8(std::vector<LayerQ8> copies);

  const std::vector<StreamingTransformerLayer>& layers() const { return layers_; }
  uint64_t d_model() const { return d_model_; }
  uint64_t head_dim() const { return head_dim_; }
  float max_period() const { return max_period_; }

 private:
  std::vector<StreamingTransformerLayer> layers_;
  uint64_t d_model_ = 0;
  uint64_t head_dim_ = 0;
  float max_period_ = 10000.0f;
};

// ------------------------------------------------------ projected transformer

struct ProjectedTransformerConfig {
  uint64_t input_dimension = 0;             // channels of the input sequences
  std::vector<uint64_t> output_dimensions;  // one result per entry, in order
  uint64_t d_model = 0;
  uint64_t num_heads = 0;
  uint64_t num_layers = 0;
  std::optional<double> layer_scale;  // only its presence matters
  float max_period = 10000.0f;
  uint64_t context = 250;             // attention window of every layer
  uint64_t dim_feedforward = 0;
};

// A codec-attention stack between (batch, channels, time) sequences, with an
// input projection when input_dimension != d_model and one output projection
// per requested width that differs from d_model.
class ProjectedTransformer {
 public:
  // Loads the stack under path + "transformer" (float weights), then
  // "input_proj.weight" (d_model, input_dimension) when needed, then
  // "output_proj.{i}.weight" (output_dimensions[i], d_model) for each output
  // whose width differs from d_model.
  static tensor::Result<ProjectedTransformer> load(const tensor::WeightPath& path,
                                                   const ProjectedTransformerConfig& config);

  tensor::Result<StreamingTransformerState> init_state(uint64_t batch, uint64_t seq_budget) const {
    return transformer_.init_state(batch, seq_budget);
  }

  // xs (B, input_dimension, T) -> one tensor (B, output_dimensions[i], T) per
  // output, in order. The stack runs once and advances the state by T.
  tensor::Result<std::vector<tensor::Tensor>> forward(
      const tensor::Tensor& xs, StreamingTransformerState& state,
      tensor::Pool& pool = tensor::Pool::global()) const;

  const StreamingTransformer& transformer() const { return transformer_; }
  // For setup before sharing (set_gelu, apply_q8).
  StreamingTransformer& transformer() { return transformer_; }
  const std::optional<tensor::Linear>& input_proj() const { return input_proj_; }
  const std::vector<std::optional<tensor::Linear>>& output_projs() const { return output_projs_; }

 private:
  StreamingTransformer transformer_;
  std::optional<tensor::Linear> input_proj_;
  std::vector<std::optional<tensor::Linear>> output_projs_;
};

}  // namespace vask
