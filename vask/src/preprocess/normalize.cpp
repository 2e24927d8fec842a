/*
 * Turns raw text into text that can be read aloud in a given language. A character pass decodes
 * the input and walks it once, replacing quotes, signs, powers, ratings and symbols, and looking
 * at both the input ahead and the output already written to decide about spaces and numbers. The
 * result then goes through the word rewriter, which gets a callback for spelling symbols, and
 * finally loses closing quotes. Japanese gets its own spacing as the very last step, because that
 * step changes which characters are neighbours.
 */
#include "vask/src/preprocess/normalize.h"

#include <initializer_list>

#include "base/white_space.h"
#include "vask/src/preprocess/lang_tables.h"
#include "vask/src/preprocess/rewrite/rewrite.h"
#include "vask/src/preprocess/spell_symbols.h"
#include "vask/src/preprocess/string_appender.h"
#include "vask/src/preprocess/unicode.h"

namespace vask::preprocess {

// Gives a warning only when a language is set, the model lists its languages and none of them
// matches. A match returns at once, so the list is complete whenever it is used. Text in fr with a
// model for en and de ends in "trained for en, de".
std::optional<std::string> Normalize::language_warning(
    std::span<const std::string> trained) const {
  if (!lang || trained.empty()) return std::nullopt;
  const std::string_view code = lang->code();
  std::string list;
  for (const std::string& t : trained) {
    if (t == code) return std::nullopt;
    if (!list.empty()) list += ", ";
    list += t;
  }
  return "text is normalized as " + std::string(code) + ", but the model was trained for " +
         list;
}

// The form depends on whether the last sound is a consonant. Hangul syllables are laid out in
// blocks of 28 by final consonant, with 0 meaning none: U+AC00 leaves 0, while U+D55C leaves 10588
// % 28 = 4. Digits and Latin letters go by their Korean reading. Anything else, or no character at
// all, takes the vowel form.
std::string_view korean_topic_particle(std::optional<char32_t> c) {
  bool consonant = false;
  if (c) {
    const char32_t x = *c;
    if (x >= 0xAC00 && x <= 0xD7A3) {
      consonant = (x - 0xAC00) % 28 != 0;
    } else if (is_ascii_digit(x)) {
      consonant = std::u32string_view(U"013678").find(x) != std::u32string_view::npos;
    } else if (is_ascii_alpha(x)) {
      consonant = std::u32string_view(U"lmnrLMNR").find(x) != std::u32string_view::npos;
    }
  }
  return consonant ? tables::kTopicParticleAfterConsonant : tables::kTopicParticleAfterVowel;
}

namespace {

constexpr char32_t kFilledStar = 0x2605, kEmptyStar = 0x2606, kHalf = 0x00BD;
constexpr char32_t kDegree = 0x00B0, kOrdinal = 0x00BA, kPerMille = 0x2030;
constexpr char32_t kVariationSelector = 0xFE0F, kEllipsis = 0x2026;
constexpr char32_t kIdeographicFullStop = 0x3002;
// How far ahead the French thousands rule looks for digit groups.
constexpr size_t kGroupWindow = 64;

// The template with each "{}" replaced by the next value.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // Once the values run out, a further "{}" is copied as it stands; surplus values are ignored.
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && next != values.end()) {
      out += *next++;
      ++i;
    } else {
      out.push_back(tmpl[i]);
    }
  }
  return out;
}

// The single angle marks U+2039 and U+203A count as double quotes here, not as apostrophes.
bool is_double_quote(char32_t c) {
  return c == 0x00AB || c == 0x00BB || (c >= 0x201C && c <= 0x201F) || c == 0x2033 ||
         c == 0x2036 || c == 0x2039 || c == 0x203A || c == 0x275D || c == 0x275E ||
         c == 0x2760 || c == 0x2E42 || (c >= 0x301D && c <= 0x301F) || c == 0xFF02;
}

bool is_single_quote(char32_t c) {
  return c == 0x0060 || c == 0x00B4 || c == 0x02B9 || c == 0x02BB || c == 0x02BC ||
         (c >= 0x2018 && c <= 0x201B) || c == 0x2032 || c == 0x2035 || c == 0x275B ||
         c == 0x275C || c == 0x275F || c == 0xFF07;
}

// The plain character of a superscript that opens or continues a power.
std::optional<char32_t> superscript(char32_t c) {
  switch (c) {
    case 0x00B9: return U'1';
    case 0x00B2: return U'2';
    case 0x00B3: return U'3';
    case 0x2070: return U'0';
    case 0x207A: return U'+';
    case 0x207B: return U'-';
    case 0x207F: return U'n';
  }
  // The superscripts 1, 2 and 3 sit apart in Latin-1, so only 4 to 9 can be computed: U+2077 gives
  // '4' + 3 = '7'.
  if (c >= 0x2074 && c <= 0x2079) return U'4' + (c - 0x2074);
  return std::nullopt;
}

// The plain character of a subscript or modifier letter or sign.
std::optional<char32_t> subscript(char32_t c) {
  if (c >= 0x2080 && c <= 0x2089) return U'0' + (c - 0x2080);
  switch (c) {
    case 0x1D62: return U'i';
    case 0x2C7C: return U'j';
    case 0x208A: return U'+';
    case 0x208B: return U'-';
  }
  // U+2094, the schwa, lies between the two ranges and has no plain letter, so it gives none.
  if (c >= 0x2090 && c <= 0x2093) return U"aeox"[c - 0x2090];
  if (c >= 0x2095 && c <= 0x209C) return U"hklmnpst"[c - 0x2095];
  return std::nullopt;
}

// En and em dashes separate words, whereas step() turns the other dashes, such as U+2010, into
// '-'.
bool is_break(char32_t c) {
  switch (c) {
    case '[': case ']': case '{': case '}':
    case 0x00B7: case 0x25E6: case 0x279C: case 0x27A1:
    case 0x2013: case 0x2014: case 0x2022: case 0x2023:
      return true;
  }
  return c >= 0x2190 && c <= 0x2193;
}

bool is_currency_sign(char32_t c) {
  return c == '$' || c == 0x00A2 || c == 0x00A3 || c == 0x00A5 || c == 0x20AC;
}

// Characters that only separate words: controls, pictographs and emoji
// (with their joiner and variation selector), whitespace.
bool is_separator(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x2600 && c <= 0x27BF) ||
         (c >= 0x2B00 && c <= 0x2BFF) || (c >= 0x1F000 && c <= 0x1FAFF) || c == 0x200D ||
         c == kVariationSelector || base::unicode::is_white_space(c);
}

// Rewrites one text in a single forward pass. The input is held as a view and must outlive the
// object, and run() moves the output away, so an instance serves one text.
class CharPass {
 public:
  CharPass(std::u32string_view in, Lang lang) : in_(in), lang_(lang) {}

  StringAppender run() {
    while (pos_ < in_.size()) {
      // pos_ moves on before step(), so handlers see the following character at pos_ and may
      // consume more by advancing it. previous_ changes only afterwards, so during a step it is
      // still the character that came before c.
      const char32_t c = in_[pos_++];
      step(c);
      previous_ = c;
    }
    return std::move(out_);
  }

 private:
  std::optional<char32_t> peek() const {
    if (pos_ < in_.size()) return in_[pos_];
    return std::nullopt;
  }
  bool next_is_digit() const {
    const auto n = peek();
    return n && is_ascii_digit(*n);
  }

  // The first matching rule wins, so the order matters: stars, hearts and some arrows also fall
  // into the wide ranges of is_separator and would become mere spaces if that test came earlier.
  // Characters no rule claims are pushed with their successor as context.
  void step(char32_t c) {
    if (c == kFilledStar || c == kEmptyStar) return star_rating(c);
    if (is_double_quote(c)) return out_.push('"');
    if (is_single_quote(c)) return out_.push('\'');
    if (c == 0x2010 || c == 0x2011 || c == 0x2012 || c == 0x2015) return out_.push('-');
    if (c == kDegree) return standalone_n() ? number_sign() : degree_sign();
    if (c == kOrdinal && standalone_n()) return number_sign();
    if (auto base = lang_.fold(c)) return out_.push(*base);
    if (c >= 0x2080 && c <= 0x2089) return out_.push(*subscript(c));
    if (superscript(c)) return superscript_run(c);
    if (auto plain = subscript(c)) return out_.push(*plain);
    if (auto name = lang_.greek(c)) return out_.push_spoken(*name);
    // Must come before the symbol lookup, which also knows this sign. The Chinese wording is a
    // template around the number, so it applies only when a digit was just written.
    if (lang_ == Lang::kZh && c == kPerMille && !out_.empty() && is_ascii_digit(out_.back()))
      return per_mille();
    if (auto word = lang_.symbol(c)) return out_.push_spoken(*word);
    if (is_currency_sign(c)) {
      // Without a digit after it, the sign belongs to the amount before it, so "5 €" is joined. In
      // "5 $10" the space stays.
      if (out_.ends_with_spaced_digit() && !next_is_digit()) out_.pop_whitespace();
      return out_.push(c);
    }
    if (c == '*') {
      // "5*3" and a list bullet "* a" give a space; only an asterisk at the start or after
      // whitespace and right before a digit, as in "*3", is spoken.
      if (previous_ && !base::unicode::is_white_space(*previous_)) return out_.push_whitespace();
      if (next_is_digit()) return out_.push_spoken(lang_.star());
      return out_.push_whitespace();
    }
    if (is_break(c)) return out_.push_whitespace();
    if (c == '~') return next_is_digit() ? out_.push_spoken(lang_.about()) : out_.push(c);
    if (c == 0x00B1) return out_.push_spoken(lang_.plus_minus());
    if (c == 0x2665 || c == 0x2764) {
      // The emoji form of a heart carries a variation selector; left in place it would be handled
      // as a separator of its own.
      if (peek() == kVariationSelector) ++pos_;
      return out_.push_spoken(lang_.love());
    }
    if (base::unicode::is_white_space(c)) return whitespace();
    if (c == ':') {
      const auto next = peek();
      // A colon with text on both sides, as in "10:30", is kept; any other becomes a clause break.
      if (previous_ && !base::unicode::is_white_space(*previous_) && next && !base::unicode::is_white_space(*next))
        return out_.push(':');
      return clause_break();
    }
    if (c == '(' || c == ')' || c == ';') return clause_break();
    if (c == '=') {
      if (lang_ == Lang::kKo) return topic_particle();
      return out_.push_spoken(lang_.special_chars().equals);
    }
    if (c == kEllipsis) return out_.push('.');
    if (is_separator(c)) return out_.push_whitespace();
    out_.push(c, peek());
  }

  void clause_break() {
    // Dropping the space first puts the comma right after the preceding word: "a (b" becomes "a,
    // b".
    out_.pop_whitespace();
    out_.push(',');
    out_.push_whitespace();
  }

  // The output ends with an 'n' or 'N' (maybe followed by one '.') that
  // stands alone: first in the output or after a non-alphanumeric character.
  bool standalone_n() const {
    const std::u32string& s = out_.chars();
    size_t end = s.size();
    if (end > 0 && s[end - 1] == '.') --end;
    if (end == 0 || (s[end - 1] != 'n' && s[end - 1] != 'N')) return false;
    // Keeps words that merely end in n, such as "Jan", from being read as a number abbreviation,
    // while "n" and "N." qualify.
    return end == 1 || !is_alphanumeric(s[end - 2]);
  }

  // Call only when standalone_n() holds: it removes the letter and its optional stop from the
  // output without checking again. A capital N carries over to the first letter of the word.
  void number_sign() {
    if (out_.back() == '.') out_.pop_back();
    const bool capital = out_.back() == 'N';
    out_.pop_back();
    const std::string_view word = lang_.number_sign();
    out_.push_spoken(capital ? upper_first(word) : std::string(word));
  }

  void degree_sign() {
    const std::u32string& s = out_.chars();
    size_t i = s.size();
    while (i > 0 && base::unicode::is_white_space(s[i - 1])) --i;
    // Only a bare 1 is singular. In "21", "0.1" or "0,1" the character before the 1 shows that it
    // ends a longer number, so those take the plural.
    const bool singular =
        i > 0 && s[i - 1] == '1' &&
        (i == 1 || !(is_ascii_digit(s[i - 2]) || s[i - 2] == ',' || s[i - 2] == '.'));
    out_.push_spoken(lang_.degree(!singular));
    const auto unit = peek();
    if (unit && (*unit == 'C' || *unit == 'F')) {
      // pos_ is at the unit letter, so the character after it is checked: "20°C" reads the scale,
      // but the C of a longer word stays in the input.
      const bool alone = pos_ + 1 >= in_.size() || !is_alphanumeric(in_[pos_ + 1]);
      if (alone) {
        ++pos_;
        out_.push_str(*unit == 'C' ? "Celsius" : "Fahrenheit");
      }
    }
  }

  void star_rating(char32_t c) {
    // The star that triggered the call is already consumed, so it is counted here before the loop
    // takes the rest.
    size_t filled = c == kFilledStar, empty = c == kEmptyStar;
    while (pos_ < in_.size() && (in_[pos_] == kFilledStar || in_[pos_] == kEmptyStar))
      (in_[pos_++] == kFilledStar ? filled : empty)++;
    std::string rating = std::to_string(filled);
    size_t total = filled + empty;
    if (peek() == kHalf) {
      ++pos_;
      // Empty stars after the half star belong to the same rating.
      while (pos_ < in_.size() && in_[pos_] == kEmptyStar) {
        ++pos_;
        ++empty;
      }
      rating = fill(lang_.half_star(), {rating});
      // The half star takes one place of its own: three filled, a half and one empty star give 3.5
      // out of 3 + 1 + 1 = 5.
      total = filled + empty + 1;
    }
    if (empty == 0) return out_.push_spoken(fill(lang_.star_short(), {rating}));
    const std::string t = std::to_string(total);
    out_.push_spoken(lang_.star_total_first() ? fill(lang_.star_long(), {t, rating})
                                              : fill(lang_.star_long(), {rating, t}));
  }

  void superscript_run(char32_t c) {
    // Collects the whole run first, so that a superscript 10 is one power of ten and not two
    // separate powers.
    std::string run(1, static_cast<char>(*superscript(c)));
    while (pos_ < in_.size()) {
      const auto plain = superscript(in_[pos_]);
      if (!plain) break;
      run.push_back(static_cast<char>(*plain));
      ++pos_;
    }
    // With no letter, digit or closing bracket before it there is no base, so the run is written
    // as plain characters.
    if (!previous_ || !(is_alphanumeric(*previous_) || *previous_ == ')'))
      return out_.push_str(run);
    // Only an exact 2 or 3 has a word of its own; "-2", or a language without the word, uses the
    // template.
    if (run == "2") {
      if (auto w = lang_.square_word()) return out_.push_spoken(*w);
    } else if (run == "3") {
      if (auto w = lang_.cube_word()) return out_.push_spoken(*w);
    }
    out_.push_spoken(fill(lang_.power_template(), {run}));
  }

  void per_mille() {
    const std::u32string& s = out_.chars();
    // Walks back over the digits and dots already written, lifts the number out of the output and
    // writes it again inside the template. The caller has made sure that the output ends in a
    // digit, so the number is not empty.
    size_t start = s.size();
    while (start > 0 && (is_ascii_digit(s[start - 1]) || s[start - 1] == '.')) --start;
    const std::string number = encode_utf8(s.substr(start));
    out_.truncate(start);
    out_.push_spoken(fill(tables::kPerMilleTemplate, {number}));
  }

  void topic_particle() {
    const std::u32string& s = out_.chars();
    size_t i = s.size();
    while (i > 0 && base::unicode::is_white_space(s[i - 1])) --i;
    const std::optional<char32_t> last = i > 0 ? std::optional<char32_t>(s[i - 1]) : std::nullopt;
    // The particle attaches to the word before it, so spaces before the equals sign go and one
    // follows. The last character was read beforehand, ignoring those spaces, to pick the form.
    out_.pop_whitespace();
    out_.push_str(korean_topic_particle(last));
    out_.push_whitespace();
  }

  void whitespace() {
    // Both joins work by writing nothing, so the digits on either side end up adjacent in the
    // output.
    if (lang_ == Lang::kFr && french_group_join()) return;
    if (lang_ == Lang::kPt && brazilian_real_join()) return;
    out_.push_whitespace();
  }

  // Three-digit groups ahead of the cursor, each but the last followed by
  // one whitespace character; 0 when a digit run there is not of three.
  size_t thousands_groups() const {
    // A group and its space take four characters, so the window of 64 holds sixteen whole groups
    // and cuts none in half.
    const std::u32string_view w = in_.substr(pos_, kGroupWindow);
    size_t groups = 0, i = 0;
    while (true) {
      size_t digits = 0;
      while (i + digits < w.size() && is_ascii_digit(w[i + digits])) ++digits;
      if (digits == 0) return groups;
      // One run of another length voids the whole count: "234 567 km" gives 2, but "234 56" gives
      // 0.
      if (digits != 3) return 0;
      ++groups;
      i += 3;
      if (i >= w.size() || !base::unicode::is_white_space(w[i])) return groups;
      ++i;
    }
  }

  // Whether this whitespace joins digit groups of a French number.
  bool french_group_join() {
    bool drop;
    // Inside a number that is already being joined, the lead was checked at its first space, so
    // one more group is enough.
    if (group_mark_ && out_.size() == *group_mark_) {
      drop = thousands_groups() >= 1;
    } else {
      const auto [lead, digits] = out_.thousands_lead();
      if (!lead) return false;
      const size_t groups = thousands_groups();
      // One or two leading digits can join any number of groups. A three-digit lead needs exactly
      // one group after it, so "123 456" is joined but the first space of "100 200 300" stays.
      drop = digits <= 2 ? groups >= 1 : groups == 1;
    }
    // The next space is due after three more digits. For "1 234 567" the first join happens at
    // size 1 and sets the mark to 4, the size once "1234" is written; the second sets it to 7.
    if (drop) group_mark_ = out_.size() + 3;
    return drop;
  }

  // Whether this whitespace sits between "R$" and its amount.
  bool brazilian_real_join() const {
    const std::u32string& s = out_.chars();
    if (s.size() < 2 || s[s.size() - 2] != 'R' || s.back() != '$' || !next_is_digit())
      return false;
    size_t j = pos_;
    while (j < in_.size() && is_ascii_digit(in_[j])) ++j;
    // A hyphen right after the digits, as in "R$ 50-60", keeps the space.
    return j == in_.size() || in_[j] != '-';
  }

  std::u32string_view in_;
  Lang lang_;
  size_t pos_ = 0;
  std::optional<char32_t> previous_;
  // Where the next whitespace of a French number is expected; unset until
  // the first group join.
  std::optional<size_t> group_mark_;
  StringAppender out_;
};

// Japanese is written without spaces between words: one space between
// characters, none inside runs of ASCII letters and digits, and a full stop
// after a text that ends in a letter or digit.
std::string space_japanese(std::string_view text) {
  std::string out;
  std::optional<char32_t> last_written, prev;
  for (size_t pos = 0; pos < text.size();) {
    const char32_t c = next_char(text, pos);
    if (!base::unicode::is_white_space(c)) {
      if (last_written && !(is_ascii_alnum(c) && prev && is_ascii_alnum(*prev)))
        out.push_back(' ');
      append_utf8(out, c);
      last_written = c;
    }
    // Set for whitespace too, so "AB CD" keeps its two runs apart, while last_written skips it, so
    // trailing spaces do not hide the final letter.
    prev = c;
  }
  if (last_written && is_alphanumeric(*last_written)) {
    out.push_back(' ');
    append_utf8(out, kIdeographicFullStop);
  }
  return out;
}

}  // namespace

std::string normalize_characters(std::string_view text, Lang lang) {
  const std::u32string in = decode_utf8(text);
  StringAppender out = CharPass(in, lang).run();
  out.pop_whitespace();
  return out.to_string();
}

std::string normalize_text(std::string_view text, Lang lang, uint32_t rewrites) {
  // Characters are normalized first, so the word stage already sees plain quotes and dashes. The
  // lambda captures by reference and passes on the same language and rewrites.
  std::string result = rewrite::rewrite_text(
      normalize_characters(text, lang), lang, rewrites,
      [&](std::string_view word) { return spell_symbols(word, lang, rewrites); });

  while (!result.empty() && result.back() == '"') result.pop_back();
  // A final apostrophe counts as a closing quote only after punctuation: "'go.'" loses it, while
  // "the dogs'" keeps it. The size test guards the look at the character before.
  if (result.size() > 1 && result.back() == '\'') {
    const char before = result[result.size() - 2];
    if (before == '.' || before == '!' || before == '?' || before == ',' || before == ';')
      result.pop_back();
  }
  // Has to follow the quote trimming: once spaces are inserted, a closing quote no longer touches
  // its punctuation, and an added full stop would hide it from the test.
  if (lang == Lang::kJa) return space_japanese(result);
  return result;
}

}  // namespace vask::preprocess
