/*
 * Turns named condition values, given as text, into one embedding that is the sum over a
 * checkpoint's conditioners. Loading reads and shape-checks the weights of each configured
 * conditioner and refuses configurations it can't handle. Summing then takes each value, or its
 * default, and either looks it up as a row of a table or parses it as a number and expands it into
 * sines and cosines. Both routes must end at the model width, since the results are added
 * together. Errors are returned as results, and the first one ends the operation.
 */
#include "vask/src/conditioners.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/strings.h"
#include "json/reader.h"
#include "tensor/ops.h"
#include "vask/src/num.h"

namespace vask {

using tensor::Linear;
using tensor::Result;
using tensor::Tensor;
using tensor::WeightPath;
namespace ops = tensor::ops;

namespace {

Result<int64_t> size_of(uint64_t v) {
  std::optional<int64_t> s = to_signed(v);
  if (!s) return tensor::fail("size " + std::to_string(v) + " is too large");
  return *s;
}

// Values used for a conditioner that the caller gives no value for.
std::optional<std::string_view> default_value(std::string_view name) {
  // Defaults are text because they take the same path as caller values: parsed as a number or
  // matched against the possible values. A name without a default makes sum() fail when no value
  // is given.
  if (name == "num_speakers") return "1";
  if (name == "padding_bonus") return "0.0";
  if (name == "duration_delta") return "0.0";
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Power of ten of the first non-zero digit of a checked decimal literal
// (no sign), saturating; used only to tell overflow from underflow.
int64_t decimal_magnitude(std::string_view t) {
  // Examples: "123.4" gives 2, "0.00123" gives -3, and "1000e-50" gives 3 - 50 = -47.
  size_t i = 0;
  int64_t mag = 0;
  bool found = false;
  int64_t int_digits = 0;
  for (; i < t.size() && is_digit(t[i]); ++i)
    if (found || t[i] != '0') found = true, ++int_digits;
  if (found) mag = int_digits - 1;
  if (i < t.size() && t[i] == '.') {
    ++i;
    int64_t zeros = 0;
    for (; i < t.size() && is_digit(t[i]); ++i) {
      if (!found && t[i] == '0') ++zeros;
      else if (!found) found = true, mag = -(zeros + 1);
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    int64_t e = 0;
    // Only digits remain here, since the caller has checked the grammar. The cap keeps a very long
    // exponent from overflowing the integer.
    for (; i < t.size(); ++i) e = std::min<int64_t>(e * 10 + (t[i] - '0'), 1'000'000'000);
    mag += neg ? -e : e;
  }
  return mag;
}

}  // namespace

// Checks the whole text against a fixed grammar before converting it, so surrounding spaces,
// trailing characters and a second sign are all refused. Infinity and NaN are accepted by name in
// either letter case.
std::optional<float> parse_condition_number(std::string_view text) {
  bool negative = false;
  std::string_view t = text;
  // The sign is taken off by hand because from_chars doesn't accept a leading plus. It is
  // multiplied back at the end, so "-0" stays negative zero.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  const float sign = negative ? -1.0f : 1.0f;
  const float inf = std::numeric_limits<float>::infinity();
  if (base::equals_ignoring_ascii_case(t, "inf") || base::equals_ignoring_ascii_case(t, "infinity")) {
    return sign * inf;
  }
  if (base::equals_ignoring_ascii_case(t, "nan")) return sign * std::numeric_limits<float>::quiet_NaN();

  // digits [. digits] [(e|E) [sign] digits], with at least one mantissa digit.
  size_t i = 0, mantissa_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
  }
  // Lets ".5" and "5." through but refuses an empty text, a lone sign and a lone dot.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;

  float v = 0.0f;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // from_chars reports overflow and underflow with the same code and leaves v unset, so the
  // decimal magnitude decides: "1e39" becomes infinity, "1e-60" becomes 0.
  if (r.ec == std::errc::result_out_of_range) {
    v = decimal_magnitude(t) > 0 ? inf : 0.0f;
  } else if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    return std::nullopt;
  }
  return sign * v;
}

// Puts the cosines in the first half and the sines in the second, with periods growing
// geometrically from 1 to max_period. With dim 4 the periods are 1 and max_period, and value 0
// gives {1, 1, 0, 0}.
Result<std::vector<float>> sin_embedding(uint64_t dim, float value, float max_period) {
  if (dim < 4 || dim % 2 != 0)
    return tensor::fail("a sinusoidal embedding needs an even dim of at least 4, got " +
                        std::to_string(dim));
  const uint64_t half = dim / 2;
  // The minimum dim of 4 keeps this at 1 or more; with dim 2 the exponent would be 0 / 0.
  const float d = static_cast<float>(half - 1);
  std::vector<float> out;
  out.resize(dim);
  for (uint64_t i = 0; i < half; ++i) {
    const float exponent = static_cast<float>(i) / d;
    const float period = std::pow(max_period, exponent);
    const float a = value / period;
    out[i] = std::cos(a);
    out[half + i] = std::sin(a);
  }
  return out;
}

// ------------------------------------------------------------ LUTConditioner

Result<LUTConditioner> LUTConditioner::load(const WeightPath& path, uint64_t n_bins,
                                            std::shared_ptr<const Tokenizer> tokenizer,
                                            uint64_t dim, uint64_t model_dim) {
  // Without this check n_bins + 1 would wrap around to 0 and pass the size conversion.
  if (n_bins == std::numeric_limits<uint64_t>::max())
    return tensor::fail("size " + std::to_string(n_bins) + " is too large");
  ASSIGN_OR_RETURN(int64_t rows, size_of(n_bins + 1));
  ASSIGN_OR_RETURN(int64_t width, size_of(dim));
  ASSIGN_OR_RETURN(int64_t model_width, size_of(model_dim));
  LUTConditioner c;
  ASSIGN_OR_RETURN(c.table_, path.get("embed.weight", {rows, width}));
  if (path.contains("learnt_padding")) {
    ASSIGN_OR_RETURN(Tensor padding, path.get("learnt_padding", {1, 1, model_width}));
    c.learnt_padding_ = padding;
  }
  if (path.contains("output_proj.weight")) {
    ASSIGN_OR_RETURN(Tensor w, path.pp("output_proj").get("weight", {model_width, width}));
    ASSIGN_OR_RETURN(Linear proj, Linear::from_f32(w));
    // Projects the whole table once at load, so a lookup is only a row gather. This has to precede
    // the padding step below, because the padding row is already at model width and the raw table
    // is at dim.
    ASSIGN_OR_RETURN(c.table_, proj.forward(c.table_));
  }
  if (c.learnt_padding_) {
    ASSIGN_OR_RETURN(Tensor row, c.learnt_padding_->squeeze(0));
    const Tensor parts[] = {c.table_, row};
    ASSIGN_OR_RETURN(c.table_, ops::cat(parts, 0));
    // The padding row is appended after the n_bins + 1 table rows and kept out of reach of ids.
    // With n_bins 4 the table has 6 rows, ids 0 to 4 are valid and row 5 is the padding.
    c.addressable_rows_ = n_bins + 1;
  }
  c.tokenizer_ = std::move(tokenizer);
  c.dim_ = dim;
  c.model_dim_ = model_dim;
  return c;
}

uint64_t LUTConditioner::id_limit() const {
  return addressable_rows_ ? *addressable_rows_ : static_cast<uint64_t>(table_.dim(0));
}

Result<Tensor> LUTConditioner::embed_tokens(std::span<const TokenId> ids) const {
  ASSIGN_OR_RETURN(int64_t model_width, size_of(model_dim_));
  // No ids is a valid input: the result keeps its three dimensions, with a length of 0.
  if (ids.empty()) return Tensor::zeros({1, 0, model_width});
  const uint64_t limit = id_limit();
  // Every id is checked before the gather, so a tokenizer that doesn't match the table is reported
  // as such.
  for (TokenId id : ids)
    if (id >= limit)
      return tensor::fail("token id " + std::to_string(id) + " is past this checkpoint's " +
                          std::to_string(limit) +
                          "-entry embedding table: the tokenizer.json does not belong to this "
                          "checkpoint");
  ASSIGN_OR_RETURN(Tensor rows, ops::gather_rows(table_, ids));
  return rows.reshape({1, static_cast<int64_t>(ids.size()), model_width});
}

Result<std::vector<TokenId>> LUTConditioner::tokenize(std::string_view text) const {
  // Tables loaded through Conditioners have no tokenizer, so this error is what they return; they
  // are addressed by value position instead.
  if (!tokenizer_) return tensor::fail("No tokenizer available for LUTConditioner");
  return tokenizer_->encode(text);
}

// ------------------------------------------------------------ Conditioners

Result<Conditioners> Conditioners::load(const WeightPath& path, const ConditionProviderConfig& config,
                                        uint64_t model_dim) {
  Conditioners out;
  if (config.conditioners.empty()) return out;
  ASSIGN_OR_RETURN(int64_t model_width, size_of(model_dim));
  for (const ConditionerConfig& cc : config.conditioners) {
    const std::string& name = cc.name();
    // With a fuser configured, each conditioner must be listed in its sum. Without one, all
    // conditioners are summed.
    if (config.fuser) {
      const std::vector<std::string>& sum = config.fuser->sum;
      if (std::find(sum.begin(), sum.end(), name) == sum.end())
        return tensor::fail("conditioner " + json::quote(name) +
                            " is not in the fuser's sum, the only fusion supported");
    }
    const WeightPath p = path.pp(name);
    if (const auto* lut = std::get_if<ConditionerConfig::Lut>(&cc.kind)) {
      if (lut->lut.tokenizer != "noop")
        return tensor::fail("unsupported tokenizer " + json::quote(lut->lut.tokenizer) +
                            " for a lut conditioner");
      if (!lut->lut.possible_values)
        return tensor::fail("a lut conditioner without possible_values is not supported");
      ASSIGN_OR_RETURN(LUTConditioner table,
                       LUTConditioner::load(p, lut->lut.n_bins, nullptr, lut->lut.dim, model_dim));
      out.items_.emplace_back(name, LutCondition{*lut->lut.possible_values, std::move(table)});
    } else {
      const ContinuousConditionerConfig& cfg =
          std::get<ConditionerConfig::Continuous>(cc.kind).continuous;
      ASSIGN_OR_RETURN(int64_t dim, size_of(cfg.dim));
      if (p.contains("learnt_padding")) {
        // The padding isn't used for continuous conditioners. It is fetched only so that a failure
        // to get it in the expected shape stops the load.
        ASSIGN_OR_RETURN(Tensor unused, p.get("learnt_padding", {1, 1, model_width}));
        (void)unused;
      }
      ContinuousCondition cond;
      if (p.contains("output_proj.weight")) {
        ASSIGN_OR_RETURN(Tensor w, p.pp("output_proj").get("weight", {model_width, dim}));
        ASSIGN_OR_RETURN(Linear proj, Linear::from_f32(w));
        // Without a projection the raw embedding goes into the sum as it is, which is why dim must
        // then equal the model width.
        cond.output_proj = std::move(proj);
      } else if (cfg.dim != model_dim) {
        return tensor::fail("conditioner of dim " + std::to_string(cfg.dim) +
                            " has no output_proj to " + std::to_string(model_dim));
      }
      cond.dim = cfg.dim;
      cond.scale_factor = cfg.scale_factor;
      cond.max_period = cfg.max_period;
      out.items_.emplace_back(name, std::move(cond));
    }
  }
  return out;
}

// Refuses unknown names first, so a misspelled condition is an error and not a silent fall back to
// the default. It then walks the conditioners in configuration order, whatever the order of the
// given values.
Result<std::optional<Tensor>> Conditioners::sum(const ConditionValues& values) const {
  for (const auto& entry : values) {
    const std::string& name = entry.first;
    const bool known = std::any_of(items_.begin(), items_.end(),
                                   [&](const auto& item) { return item.first == name; });
    if (!known)
      return tensor::fail("no conditioner named " + json::quote(name) + " in this checkpoint");
  }
  std::optional<Tensor> total;
  for (const auto& [name, condition] : items_) {
    std::string_view value;
    if (auto it = values.find(name); it != values.end()) {
      value = it->second;
    } else if (std::optional<std::string_view> d = default_value(name)) {
      value = *d;
    } else {
      return tensor::fail("conditioner " + json::quote(name) +
                          " has no default, a value has to be given for it");
    }
    Tensor embedding;
    if (const auto* c = std::get_if<ContinuousCondition>(&condition)) {
      std::optional<float> number = parse_condition_number(value);
      if (!number) return tensor::fail(json::quote(value) + " is not a number");
      // Scaling comes before the embedding, so max_period applies to the scaled number and not to
      // the one the caller wrote.
      const float scaled = *number * c->scale_factor;
      ASSIGN_OR_RETURN(std::vector<float> e, sin_embedding(c->dim, scaled, c->max_period));
      ASSIGN_OR_RETURN(embedding, Tensor::from_data({1, 1, static_cast<int64_t>(c->dim)}, e));
      if (c->output_proj) {
        ASSIGN_OR_RETURN(embedding, c->output_proj->forward(embedding));
      }
    } else {
      const auto& lut = std::get<LutCondition>(condition);
      // The position in the list is the row id: the third possible value reads row 2. The match is
      // exact, and a duplicate entry resolves to its first position.
      const auto it = std::find(lut.possible_values.begin(), lut.possible_values.end(), value);
      if (it == lut.possible_values.end())
        return tensor::fail(json::quote(value) + " is not one of the conditioner's values " +
                            json::quote_list(lut.possible_values));
      const auto position = static_cast<uint64_t>(it - lut.possible_values.begin());
      if (position > std::numeric_limits<TokenId>::max())
        return tensor::fail("condition value position " + std::to_string(position) +
                            " is out of range");
      const TokenId id = static_cast<TokenId>(position);
      ASSIGN_OR_RETURN(embedding, lut.table.embed_tokens(std::span<const TokenId>(&id, 1)));
    }
    // The first embedding starts the total, so a checkpoint without conditioners yields no tensor
    // at all instead of a zero one.
    if (!total) {
      total = embedding;
    } else {
      ASSIGN_OR_RETURN(Tensor s, ops::add(*total, embedding));
      total = s;
    }
  }
  return total;
}

// The loaded conditioners are dropped on return. To sum several sets of values, keep a
// Conditioners object and call sum() on it, which avoids loading the weights again.
Result<std::optional<Tensor>> load_summed_conditions(const WeightPath& path,
                                                     const ConditionProviderConfig& config, uint64_t model_dim,
                                                     const ConditionValues& values) {
  ASSIGN_OR_RETURN(Conditioners list, Conditioners::load(path, config, model_dim));
  return list.sum(values);
}

}  // namespace vask
