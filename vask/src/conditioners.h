// Named conditioners of the flow language model: configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vask {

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

}  // namespace vask
