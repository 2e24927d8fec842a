// Conditioners of the flow language model: the text conditioner (token ids
// to embeddings through a lookup table) and the checkpoint's named static
// conditions, whose embeddings are summed into one condition.
//
//   ASSIGN_OR_RETURN(LUTConditioner text, LUTConditioner::load(root.pp("conditioner"), n_bins,
//                                                              tokenizer, lut_dim, d_model));
//   ASSIGN_OR_RETURN(std::vector<TokenId> ids, text.tokenize("Hello."));
//   ASSIGN_OR_RETURN(Tensor emb, text.embed_tokens(ids));          // (1, T, d_model)
//
//   ASSIGN_OR_RETURN(Conditioners named, Conditioners::load(cond_path, config.condition_provider,
//                                                           config.flow_lm.d_model));
//   ASSIGN_OR_RETURN(std::optional<Tensor> sum, named.sum({{"num_speakers", "2"}}));
//
// Everything here is immutable after load and may serve several threads at
// once. Failures are the tensor library's errors; names and values in the
// messages are written in double quotes with escapes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tensor/error.h"
#include "tensor/linear.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"
#include "vask/src/tokenizer.h"

namespace vask {

// ------------------------------------------------------------ configuration

// A lookup-table conditioner: a requested value selects one table row.
struct LutConditionerConfig {
  uint64_t n_bins = 0;                                // the table has n_bins + 1 rows
  uint64_t dim = 0;                                   // width of a row
  std::string tokenizer;                              // must be "noop" to be built
  std::optional<std::vector<std::string>> possible_values;  // value i selects row i
};

// A sinusoidal embedding of a number.
struct ContinuousConditionerConfig {
  float scale_factor = 1.0f;      // a value is multiplied by this before embedding
  uint64_t dim = 0;               // embedding width (even, at least 4)
  float max_period = 10000.0f;    // base of the frequency progression
};

// One row of "conditioners": a named conditioner of one of two kinds.
struct ConditionerConfig {
  struct Lut {
    std::string name;
    LutConditionerConfig lut;
  };
  struct Continuous {
    std::string name;
    ContinuousConditionerConfig continuous;
  };
  std::variant<Lut, Continuous> kind;

  const std::string& name() const {
    return std::visit([](const auto& k) -> const std::string& { return k.name; }, kind);
  }
};

// How condition embeddings are combined: summed. With a fuser, every
// conditioner's name must be listed in `sum`.
struct FuserConfig {
  std::vector<std::string> sum;  // conditioner names
};

// "conditioners" and "fuser" of "config.json": the named conditions added to
// the flow model's input.
struct ConditionProviderConfig {
  std::vector<ConditionerConfig> conditioners;  // in file order
  std::optional<FuserConfig> fuser;
};

// ------------------------------------------------------------ text conditioner

// Token ids to rows of a table of n_bins + 1 embeddings of the model width.
// An optional projection is applied to the whole table at load; an optional
// learnt padding row is appended after it but is never reachable by an id.
class LUTConditioner {
 public:
  // Under `path`: "embed.weight" (n_bins + 1, dim); then, when present,
  // "learnt_padding" (1, 1, model_dim); then, when "output_proj.weight"
  // exists, the bias-free projection (model_dim, dim), applied to the table.
  // `tokenizer` (may be null) is kept for tokenize(). Fails with the store's
  // error, or with a shape error when a learnt padding row does not fit the
  // table's width.
  static tensor::Result<LUTConditioner> load(const tensor::WeightPath& path, uint64_t n_bins,
                                             std::shared_ptr<const Tokenizer> tokenizer,
                                             uint64_t dim, uint64_t model_dim);

  // ids -> (1, T, model_dim); zeros (1, 0, model_dim) for no ids. Fails with
  // "token id {id} is past this checkpoint's {n}-entry embedding table: the
  // tokenizer.json does not belong to this checkpoint" for the first id at or
  // past n = n_bins + 1, or with a shape error when the table's width is not
  // the model width.
  tensor::Result<tensor::Tensor> embed_tokens(std::span<const TokenId> ids) const;

  // The held tokenizer's encoding of `text`; fails with "No tokenizer
  // available for LUTConditioner" without one.
  tensor::Result<std::vector<TokenId>> tokenize(std::string_view text) const;

  // The held tokenizer, or null.
  const Tokenizer* tokenizer() const { return tokenizer_.get(); }
  // "learnt_padding" as read, (1, 1, model_dim), when the checkpoint has it.
  const std::optional<tensor::Tensor>& learnt_padding() const { return learnt_padding_; }
  // (rows, width): n_bins + 1 rows, plus the padding row when present.
  const tensor::Tensor& table() const { return table_; }
  // Ids below this are accepted (n_bins + 1).
  uint64_t id_limit() const;
  uint64_t dim() const { return dim_; }
  uint64_t model_dim() const { return model_dim_; }

 private:
  tensor::Tensor table_;
  std::optional<tensor::Tensor> learnt_padding_;
  std::optional<uint64_t> addressable_rows_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  uint64_t dim_ = 0;
  uint64_t model_dim_ = 0;
};

// ------------------------------------------------------------ named conditions

// A condition chosen from a fixed list of values; value i selects row i.
struct LutCondition {
  std::vector<std::string> possible_values;
  LUTConditioner table;
};

// A number, scaled, embedded sinusoidally into `dim` values and projected to
// the model width when the checkpoint has a projection.
struct ContinuousCondition {
  std::optional<tensor::Linear> output_proj;  // dim -> model width, no bias
  uint64_t dim = 0;
  float scale_factor = 1.0f;
  float max_period = 10000.0f;
};

using Condition = std::variant<LutCondition, ContinuousCondition>;

// Condition values by conditioner name.
using ConditionValues = std::map<std::string, std::string>;

// The checkpoint's named conditioners, in configuration order.
class Conditioners {
 public:
  // Builds every conditioner of config.conditioners, projecting to
  // `model_dim` values, from the weights under
  // `path` + "." + its name (the path is the one of
  // "flow_lm.condition_provider.conditioners"). Reads nothing when there are
  // none. Fails, for the first conditioner at fault, with
  //   "conditioner {name} is not in the fuser's sum, the only fusion supported"
  //   "unsupported tokenizer {tokenizer} for a lut conditioner"
  //   "a lut conditioner without possible_values is not supported"
  //   "conditioner of dim {dim} has no output_proj to {model width}"
  // or the store's error.
  static tensor::Result<Conditioners> load(const tensor::WeightPath& path,
                                           const ConditionProviderConfig& config, uint64_t model_dim);

  // The sum, in list order, of every conditioner's embedding (1, 1, model
  // width) for its value in `values`, or its built-in default ("num_speakers"
  // "1", "padding_bonus" "0.0", "duration_delta" "0.0"); nothing when there
  // are no conditioners. Fails with
  //   "no conditioner named {name} in this checkpoint" (checked first)
  //   "conditioner {name} has no default, a value has to be given for it"
  //   "{value} is not a number"
  //   "{value} is not one of the conditioner's values [{v0}, {v1}, ...]"
  // or the errors of sin_embedding and LUTConditioner::embed_tokens.
  tensor::Result<std::optional<tensor::Tensor>> sum(const ConditionValues& values) const;

  const std::vector<std::pair<std::string, Condition>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, Condition>> items_;
};

// Conditioners::load, then sum of `values`; only the sum is kept.
tensor::Result<std::optional<tensor::Tensor>> load_summed_conditions(const tensor::WeightPath& path,
                                                                     const ConditionProviderConfig& config,
                                                                     uint64_t model_dim,
                                                                     const ConditionValues& values);

// cos(a_0) .. cos(a_{h-1}), sin(a_0) .. sin(a_{h-1}) with h = dim / 2 and
// a_i = value / max_period^(i / (h - 1)), in 32-bit float. Fails with "a
// sinusoidal embedding needs an even dim of at least 4, got {dim}".
tensor::Result<std::vector<float>> sin_embedding(uint64_t dim, float value, float max_period);

// A condition value read as a number: an optional sign, then decimal digits
// with an optional point and exponent, or "inf", "infinity" or "nan" in any
// letter case; rounded to the nearest float. Nothing else, white space
// included, is a number.
std::optional<float> parse_condition_number(std::string_view text);

}  // namespace vask
