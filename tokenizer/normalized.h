// Text that remembers where it came from.
//
// A NormalizedString holds the current (normalised) text and, for each of
// its bytes, the offset in the original text where the character it came
// from starts. Normalisers rewrite it through transform(); pre-tokenisers
// cut it into slices, and each slice knows its start in the original text
// (original_start()), which some pre-tokenisers depend on.
//
// PreTokenizedString is the list of pieces the pipeline works on: pieces
// already resolved to an added token carry its id and are left alone by
// later stages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/error.h"
#include "tokenizer/regex.h"

namespace tokenizer {

// One output character of a transformation and how it relates to the input:
// 0 replaces the next input character, +1 is inserted, -n replaces the next
// input character and also removes the n characters after it.
struct Change {
  char32_t c;
  int32_t change;
};

// A span of text found by a Pattern: either a match or the gap between two.
struct Match {
  size_t begin, end;
  bool is_match;
};

// What splits and replacements look for.
class Pattern {
 public:
  static Pattern literal(std::string s);
  static Pattern regex(Regex r);
  // Every character for which `pred` holds is a match of its own.
  static Pattern chars(std::function<bool(char32_t)> pred);
  static Pattern one_char(char32_t c);
  // The same pattern with matches and gaps swapped.
  Pattern inverted() const;

  // Matches and gaps covering `text` in order (an empty text gives one empty
  // gap).
  Result<std::vector<Match>> find_matches(std::string_view text) const;

 private:
  enum class Kind { kLiteral, kRegex, kChars };
  Kind kind_ = Kind::kLiteral;
  std::string literal_;
  std::optional<Regex> regex_;
  std::function<bool(char32_t)> pred_;
  bool invert_ = false;
};

// A literal string or a regular expression to search for, as configured.
struct PatternConfig {
  bool is_regex = false;
  std::string text;
};
Result<Pattern> make_pattern(const PatternConfig& config);

enum class SplitBehavior { kRemoved, kIsolated, kMergedWithPrevious, kMergedWithNext, kContiguous };

class NormalizedString {
 public:
  NormalizedString() = default;
  explicit NormalizedString(std::string_view original);

  const std::string& get() const { return text_; }
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }
  // Offset, in the original text, of the start of this string.
  size_t original_start() const { return shift_; }

  // Replaces the characters of bytes [begin, end) by `dest`, skipping the
  // first `removed_first` characters of the range (they are dropped).
  void transform_range(size_t begin, size_t end, const std::vector<Change>& dest, size_t removed_first);
  void transform(const std::vector<Change>& dest, size_t removed_first) {
    transform_range(0, text_.size(), dest, removed_first);
  }

  // Rewrites every character through `fn`, which appends the replacement
  // characters (possibly none) of one input character.
  void map_chars(const std::function<void(char32_t, std::u32string&)>& fn);
  // Drops the characters for which `keep` is false.
  void filter(const std::function<bool(char32_t)>& keep);
  void prepend(std::string_view s);
  Status replace(const Pattern& pattern, std::string_view content);

  // The slice of bytes [begin, end) (character boundaries).
  NormalizedString slice(size_t begin, size_t end) const;
  Result<std::vector<NormalizedString>> split(const Pattern& pattern, SplitBehavior behavior) const;

 private:
  std::string text_;
  std::vector<uint32_t> align_;  // per byte of text_: original start of its character, relative to shift_
  size_t shift_ = 0;
};

class PreTokenizedString {
 public:
  struct Piece {
    NormalizedString text;
    std::optional<uint32_t> token_id;  // set for pieces that are an added token
  };

  explicit PreTokenizedString(std::string_view text);

  // Replaces each piece without a token by what `fn` gives for it; empty
  // results are dropped.
  Status split(const std::function<Result<std::vector<Piece>>(NormalizedString&&)>& fn);
  Status split_plain(const std::function<Result<std::vector<NormalizedString>>(NormalizedString&&)>& fn);
  // Rewrites each piece without a token in place.
  Status normalize(const std::function<Status(NormalizedString&)>& fn);

  std::vector<Piece>& pieces() { return pieces_; }
  const std::vector<Piece>& pieces() const { return pieces_; }

 private:
  std::vector<Piece> pieces_;
};

}  // namespace tokenizer
