// Regular expressions as tokenizer files write them (Oniguruma flavour:
// `\p{L}`, look-around, `\s` meaning Unicode white space), run by ICU's
// regex engine over UTF-8 text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizer/error.h"


namespace tokenizer {

class Regex {
 public:
  // Compiles `pattern`; a pattern ICU cannot compile gives kInvalidFile with
  // ICU's reason and the offending offset.
  static Result<Regex> compile(std::string_view pattern);

  // Appends the byte ranges [begin, end) of the non-overlapping matches in
  // `text`, left to right. Fails (kInvalidInput) when a match takes too long,
  // which only a pathological pattern does.
  Status find_all(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) const;

  const std::string& source() const { return source_; }

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;  // immutable, shared between copies and threads
  std::string source_;
};

}  // namespace tokenizer
