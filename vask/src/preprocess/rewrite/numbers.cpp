/*
 * Reads written numbers as digit groups with scale words, and codes or phone numbers digit by
 * digit. The word pass tries a chain of readings and returns the first that fits; number_words
 * does the main work for it by scanning sign, integer and fraction and handing the value to
 * integer_text. digit_run works on several words at once and reads each group through spell. All
 * of them draw on one vocabulary table indexed by language, so each public entry checks
 * rewrites_words() before touching it.
 */
#include "vask/src/preprocess/rewrite/numbers.h"

#include <cstdint>
#include <vector>

#include "vask/src/preprocess/unicode.h"

namespace vask::preprocess::rewrite::numbers {

namespace {

// The words a number is read with, for one language.
struct Vocab {
  char thousands;  // 0: none (see separators() for de, es, pt)
  char decimal;
  std::string_view decimal_word;
  std::string_view minus_word;
  std::string_view range_word;
  std::string_view thousand;  // one form for every count
  std::string_view million_one, million_many;
  std::string_view billion_one, billion_many;
  // What stands in front of the scale word when its count is 1 ("" for the
  // word alone).
  std::string_view thousand_one_prefix;
  // Shared by the million and billion rows. It is separate from the thousand prefix because German
  // needs "eine Million" but "ein Tausend", and French "1 million" but plain "mille".
  std::string_view big_one_prefix;
  std::string_view digits[10];
};

// Indexed by Lang::value(): en fr de es pt.
const Vocab kVocab[5] = {
    {',', '.', "point", "minus", "to", "thousand", "million", "million", "billion", "billion",
     "1 ", "1 ",
     {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"}},
    {0, ',', "virgule", "moins", "\u00E0", "mille", "million", "millions", "milliard",
     "milliards", "", "1 ",
     {"z\u00E9ro", "un", "deux", "trois", "quatre", "cinq", "six", "sept", "huit", "neuf"}},
    {'.', ',', "Komma", "minus", "bis", "Tausend", "Million", "Millionen", "Milliarde",
     "Milliarden", "ein ", "eine ",
     {"null", "eins", "zwei", "drei", "vier", "f\u00FCnf", "sechs", "sieben", "acht", "neun"}},
    {'.', ',', "coma", "menos", "a", "mil", "mill\u00F3n", "millones", "mil millones",
     "mil millones", "", "1 ",
     {"cero", "uno", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho", "nueve"}},
    {'.', ',', "v\u00EDrgula", "menos", "a", "mil", "milh\u00E3o", "milh\u00F5es",
     "bilh\u00E3o", "bilh\u00F5es", "", "1 ",
     {"zero", "um", "dois", "tr\u00EAs", "quatro", "cinco", "seis", "sete", "oito", "nove"}},
};

// Twelve digits, the most integer_text can show: its top row keeps the billions modulo 1000, so a
// larger value would silently lose its leading digits.
constexpr int64_t kMaxValue = 999'999'999'999;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for an empty text, so callers test the length themselves.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// Code points in a UTF-8 text (continuation bytes not counted).
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Digits up to three characters long as a small number.
int small_value(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

// The thousands separator of a number text. German, Spanish and Portuguese
// group thousands with '.' only when every '.'-separated piece after the
// first, in front of the decimal comma, has three characters; the test
// ignores trailing suffix marks so that a number ending a sentence ("1.000.")
// reads like one inside it.
char thousands_separator(std::string_view s, Lang lang) {
  // The index is valid only for the five rewriting languages; number_words has checked that before
  // calling.
  const Vocab& v = kVocab[lang.value()];
  if (v.thousands != '.') return v.thousands;
  const std::string_view body = split_suffix(s).body;
  const size_t comma = body.rfind(',');
  // Only the part before the decimal comma is tested: "1.000,5" is judged on "1.000".
  const std::string_view head = comma == std::string_view::npos ? body : body.substr(0, comma);
  size_t dot = head.find('.');
  if (dot == std::string_view::npos) return 0;
  while (dot != std::string_view::npos) {
    const size_t next = head.find('.', dot + 1);
    const size_t end = next == std::string_view::npos ? head.size() : next;
    // One piece of the wrong length rejects the separator for the whole text. German "1.5" then
    // scans as "1" with ".5" left over, which number_words refuses.
    if (char_count(head.substr(dot + 1, end - dot - 1)) != 3) return 0;
    dot = next;
  }
  return '.';
}

// A whole number below 10^12 as words and digit groups.
std::string integer_text(int64_t value, const Vocab& v) {
  // The upper range keeps years as digits: 1999 stays "1999", while 1899 becomes "1 thousand 899".
  if (value < 1000 || (value >= 1900 && value <= 2099)) return std::to_string(value);
  struct Row {
    int64_t scale;
    std::string_view one, many, one_prefix;
  };
  const Row rows[] = {
      {1'000'000'000, v.billion_one, v.billion_many, v.big_one_prefix},
      {1'000'000, v.million_one, v.million_many, v.big_one_prefix},
      {1'000, v.thousand, v.thousand, v.thousand_one_prefix},
  };
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out.push_back(' ');
    out += part;
  };
  for (const Row& r : rows) {
    // Picks the three digits that belong to this scale: 12,345,678,901 gives 12, 345 and 678, and
    // the 901 is added after the loop.
    const int64_t count = (value / r.scale) % 1000;
    // An empty group is not spoken, so 1,000,567 goes straight from "1 million" to "567".
    if (count == 0) continue;
    if (count == 1) {
      // The prefix carries its own trailing space, so an empty one leaves the scale word alone, as
      // in French "mille".
      add(std::string(r.one_prefix) + std::string(r.one));
    } else {
      add(std::to_string(count) + " " + std::string(r.many));
    }
  }
  if (value % 1000 != 0) add(std::to_string(value % 1000));
  return out;
}

bool is_letter(char32_t c) { return is_ascii_alpha(c) || (c >= 0xAA && is_alphabetic(c)); }

// "10-20", "1-3" (German), "1990-95", "1990-2000": the range as words, or
// none.
std::optional<std::string> range(std::string_view body, Lang lang) {
  // Splits at the first hyphen only. In "555-123-4567" the right side is "123-4567", which is not
  // all digits, so phone numbers are no range.
  const size_t dash = body.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view left = body.substr(0, dash), right = body.substr(dash + 1);
  // German alone accepts one-digit sides: "1-3" is "1 bis 3" there and no range in English.
  const size_t min_len = lang == Lang::kDe ? 1 : 2;
  auto plain_side = [min_len](std::string_view s) {
    return s.size() >= min_len && s.size() <= 3 && all_digits(s) && (s.size() == 1 || s[0] != '0');
  };
  auto year = [](std::string_view s) {
    // Accepts 1000 to 1999 and 2000 to 2099.
    return s.size() == 4 && all_digits(s) && (s[0] == '1' || s.starts_with("20"));
  };
  // small_value runs only after both sides have passed plain_side, which limits them to three
  // digits.
  bool ok = plain_side(left) && plain_side(right) && small_value(left) < small_value(right);
  if (!ok && left.size() == 4 && year(left)) {
    // Texts of equal length compare like numbers, so "1990-95" passes because "95" is above "90",
    // and "1995-90" fails.
    ok = (right.size() == 2 && all_digits(right) && right > left.substr(2)) ||
         (year(right) && right > left);
  }
  if (!ok) return std::nullopt;
  const Vocab& v = kVocab[lang.value()];
  return std::string(left) + " " + std::string(v.range_word) + " " + std::string(right);
}

}  // namespace

std::optional<NumberWords> number_words(std::string_view s, Lang lang) {
  if (!lang.rewrites_words()) return std::nullopt;
  const Vocab& v = kVocab[lang.value()];
  // Refuses "05" but lets "0" and "0.5" through, as their second character is no digit.
  if (s.size() >= 2 && s[0] == '0' && is_digit(s[1])) return std::nullopt;
  const char thousands = thousands_separator(s, lang);
  auto is_integer_char = [thousands](char c) {
    return is_digit(c) || (thousands != 0 && c == thousands);
  };

  size_t pos = 0;
  const bool minus = !s.empty() && s[0] == '-';
  if (minus) pos = 1;
  size_t end = pos;
  while (end < s.size() && is_integer_char(s[end])) ++end;
  while (end > pos && thousands != 0 && s[end - 1] == thousands) --end;  // given back to what follows
  // Catches a lone "-", an empty text and ".5".
  if (end == pos) return std::nullopt;

  // Stops as soon as the value leaves the range, so no length overflows.
  int64_t value = 0;
  for (char c : s.substr(pos, end - pos)) {
    if (!is_digit(c)) continue;
    value = value * 10 + (c - '0');
    if (value > kMaxValue) return std::nullopt;
  }

  std::string_view fraction;
  size_t rest = end;
  // The decimal mark counts only with a digit behind it; in "5." the dot stays in the rest as a
  // suffix mark.
  if (rest + 1 < s.size() && s[rest] == v.decimal && is_digit(s[rest + 1])) {
    size_t f = rest + 1;
    while (f < s.size() && is_digit(s[f])) ++f;
    // Kept as text, not as a value: "3.05" keeps its zero, and the length does not matter.
    fraction = s.substr(rest + 1, f - rest - 1);
    rest = f;
  }
  const std::string_view tail = s.substr(rest);
  // Whatever follows the number must be suffix marks alone, which refuses "5x" and "5$".
  if (!split_suffix(tail).body.empty()) return std::nullopt;

  std::string text = integer_text(value, v);
  if (!fraction.empty()) {
    text += " ";
    text += v.decimal_word;
    text += " ";
    text += fraction;
  }
  if (minus) text = std::string(v.minus_word) + " " + text;
  return NumberWords{std::move(text), tail};
}

std::string spell(std::string_view text, Lang lang) {
  if (!lang.rewrites_words()) return std::string(text);
  const Vocab& v = kVocab[lang.value()];
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    // Moves pos past one whole code point, so the slice copied below never cuts a UTF-8 character
    // in two.
    const char32_t c = next_char(text, pos);
    if (c == '-') continue;
    if (!out.empty()) out.push_back(' ');
    if (is_ascii_digit(c)) {
      out += v.digits[c - '0'];
    } else {
      out += text.substr(start, pos - start);
    }
  }
  return out;
}

std::optional<std::string> numbers(std::string_view word, Lang lang) {
  if (!lang.rewrites_words()) return std::nullopt;
  const SplitWord split = split_suffix(word);
  const std::string_view body = split.body;
  const std::string marks(split.marks);

  // Must stand apart from number_words, which refuses a leading zero: "007" is spelled here digit
  // by digit.
  if (body.size() >= 2 && body[0] == '0' && all_digits(body)) return spell(body, lang) + marks;

  if (auto r = range(body, lang)) return *r + marks;

  if (lang == Lang::kEs) {
    if (body == "1er" || body == "1.er") return "primer" + marks;
    if (body == "3er" || body == "3.er") return "tercer" + marks;
  }

  // Gets the whole word, not the body, because number_words splits off the marks itself and
  // returns them as rest.
  if (auto n = number_words(word, lang)) return n->text + std::string(n->rest);

  // A number glued to a word by a hyphen: "1,000-year-old".
  const size_t dash = word.find('-');
  // Needs a letter right after the first hyphen, so "5-" and "5-5x" give none.
  if (dash != std::string_view::npos && dash + 1 < word.size()) {
    size_t after = dash + 1;
    if (is_letter(next_char(word, after))) {
      // An empty rest means the number touches the hyphen; "5.-year" is refused because the dot is
      // left over.
      if (auto n = number_words(word.substr(0, dash), lang); n && n->rest.empty())
        return n->text + std::string(word.substr(dash));
    }
  }
  return std::nullopt;
}

std::optional<Joined> digit_run(std::span<const std::string_view> words, Lang lang) {
  // The emptiness test must come first, since words[0] is read next.
  if (words.empty() || !lang.rewrites_words()) return std::nullopt;
  const bool international = words[0].starts_with('+');
  std::vector<std::string_view> groups;
  std::string_view punctuation;
  for (size_t i = 0; i < words.size(); ++i) {
    const SplitWord split = split_suffix(words[i]);
    std::string_view body = split.body;
    if (body.empty()) break;
    // Only the first word may carry a '+'. A bare "+" becomes empty here and ends the run below.
    if (i == 0 && international) body.remove_prefix(1);
    bool digit = false, ok = !body.empty() && body.size() <= 8;
    for (char c : body) {
      if (is_digit(c)) {
        digit = true;
      } else if (!is_ascii_upper(static_cast<unsigned char>(c))) {
        ok = false;
      }
    }
    // An unfit word ends the run without cancelling it: "555 123 4567 now" keeps its first three
    // groups.
    if (!ok || !digit) break;
    groups.push_back(body);
    // Punctuation closes the run after this group, so "123 456, 789" has two groups and not three.
    if (!split.marks.empty()) {
      punctuation = split.marks;
      break;
    }
  }

  const size_t k = groups.size();
  auto year_like = [](std::string_view g) {
    return g.size() == 4 && (g.starts_with("19") || g.starts_with("20"));
  };
  bool accepted = false;
  if (k >= 3) {
    // One group that is not like a year is enough: "2019 2020 1999 7" is accepted because of the
    // 7.
    for (std::string_view g : groups) accepted = accepted || !year_like(g);
  } else if (k == 2) {
    // Two plain groups such as "12 34" could be ordinary numbers, so a plus or a leading zero is
    // required. The [0] reads are valid because empty bodies were never added.
    accepted = international || groups[0][0] == '0' || groups[1][0] == '0';
  }
  if (!accepted) return std::nullopt;

  std::string text;
  if (international) {
    text += lang.special_chars().plus;
    text += " ";
  }
  for (size_t i = 0; i < k; ++i) {
    if (i) text += ", ";
    text += spell(groups[i], lang);
  }
  text += punctuation;
  // Each covered word added exactly one group, so k is also the number of words used.
  return Joined{std::move(text), k};
}

}  // namespace vask::preprocess::rewrite::numbers
