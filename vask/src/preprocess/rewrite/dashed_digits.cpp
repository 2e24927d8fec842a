/*
 * Reads a word of digit groups in two passes: the first rejects other characters and counts the
 * separators, the second cuts the word into pieces. Pieces that form a date are refused, and the
 * others are written out with spaces between them. The date tests use the same pieces and can also
 * be called on their own.
 */
#include "vask/src/preprocess/rewrite/dashed_digits.h"

#include <vector>

namespace vask::preprocess::rewrite::dashed_digits {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number of at most two characters with an optional leading '+'; -1 when
// the text is not one.
int small_number(std::string_view s) {
  // The limit counts the '+', so "+12" is refused. It also keeps the value at 99 or less, so the
  // sum below cannot overflow.
  if (s.size() >= 3) return -1;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return -1;
  int v = 0;
  for (char c : s) {
    if (!is_digit(c)) return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

bool day_month(std::string_view a, std::string_view b) {
  const int x = small_number(a), y = small_number(b);
  if (x < 0 || y < 0) return false;
  // The second half starts at 13 because the first already accepts pairs where both numbers are at
  // most 12.
  return (x >= 1 && x <= 31 && y >= 1 && y <= 12) || (x >= 1 && x <= 12 && y >= 13 && y <= 31);
}

bool looks_like_date(std::span<const Piece> pieces) {
  if (pieces.size() != 3) return false;
  for (const Piece& p : pieces)
    if (p.separator == '_') return false;
  // For "2024-01-15" the pair tested is "01" and "15"; below, for "15-01-2024", it is "15" and
  // "01".
  if (pieces[0].digits.size() == 4 && day_month(pieces[1].digits, pieces[2].digits)) return true;
  const size_t last = pieces[2].digits.size();
  return (last == 2 || last == 4) && day_month(pieces[0].digits, pieces[1].digits);
}

std::optional<std::string> dashed_digits(std::string_view word, Lang lang) {
  if (!lang.rewrites_words()) return std::nullopt;
  const SplitWord split = split_suffix(word);
  const std::string_view core = split.body;
  if (core.empty()) return std::nullopt;

  size_t separators = 0;
  bool underscore = false;
  for (char c : core) {
    if (c == '-' || c == '_') {
      ++separators;
      underscore = underscore || c == '_';
    } else if (!is_digit(c)) {
      return std::nullopt;
    }
  }
  // Two separators mean at least three groups, so "12-34" is left alone.
  if (separators < 2) return std::nullopt;

  std::vector<Piece> pieces;
  size_t start = 0;
  // Runs one step past the end, so the end of the word closes the last piece as a separator would.
  for (size_t i = 0; i <= core.size(); ++i) {
    if (i < core.size() && is_digit(core[i])) continue;
    // Catches a separator at the start, at the end or next to another one, as in "12--34-56".
    if (i == start) return std::nullopt;  // an empty piece
    pieces.push_back({core.substr(start, i - start), i < core.size() ? core[i] : '\0'});
    start = i + 1;
  }
  if (!underscore && looks_like_date(pieces)) return std::nullopt;

  const std::string_view underscore_word = lang.special_chars().underscore;
  std::string out;
  auto add = [&out](std::string_view token) {
    if (!out.empty()) out.push_back(' ');
    out += token;
  };
  for (const Piece& p : pieces) {
    if (p.digits.size() <= 3) {
      add(p.digits);
    } else {
      // "4567" is added as four tokens and becomes "4 5 6 7".
      for (size_t i = 0; i < p.digits.size(); ++i) add(p.digits.substr(i, 1));
    }
    if (p.separator == '_') add(underscore_word);
  }
  // The marks follow the last token without a space.
  out += split.marks;
  return out;
}

}  // namespace vask::preprocess::rewrite::dashed_digits
