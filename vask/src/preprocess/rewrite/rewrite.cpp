/*
 * Rewrites a text by walking its words once, from left to right. At each position the joins over
 * several words are tried first, in the order currency with scale word, digit run, digits after
 * "in", ranks; if none answers, the single word goes to the passes and then to the fallback. A
 * join moves the index past all the words it covers, so none of them is offered to a pass as well.
 * Each step appends exactly one item, and the items are joined by single spaces at the end.
 */
#include "vask/src/preprocess/rewrite/rewrite.h"

#include <algorithm>
#include <vector>

#include "vask/src/preprocess/lang_tables.h"
#include "vask/src/preprocess/rewrite/abbreviations.h"
#include "vask/src/preprocess/rewrite/dashed_digits.h"
#include "vask/src/preprocess/rewrite/dates.h"
#include "vask/src/preprocess/rewrite/elongations.h"
#include "vask/src/preprocess/rewrite/emails.h"
#include "vask/src/preprocess/rewrite/numbers.h"
#include "vask/src/preprocess/rewrite/phones.h"
#include "vask/src/preprocess/rewrite/times.h"
#include "vask/src/preprocess/rewrite/urls.h"
#include "vask/src/preprocess/unicode.h"

namespace vask::preprocess::rewrite {

// The position in .word is the flag bit, so the entries must stay in flag order. The table is
// built once, on the first call.
const PassTable& engine_passes() {
  // dates::dates takes no language, so a lambda adapts it to the WordPass signature.
  static const PassTable table{
      .word =
          {
              &numbers::numbers,                                           // 0x001
              &currency::currency,                                         // 0x002
              &dashed_digits::dashed_digits,                               // 0x004
              &emails::emails,                                             // 0x008
              &urls::urls,                                                 // 0x010
              &abbreviations::abbreviations,                               // 0x020
              &elongations::elongations,                                   // 0x040
              &phones::phones,                                             // 0x080
              &times::times,                                               // 0x100
              [](std::string_view w, Lang) { return dates::dates(w); },  // 0x200
          },
      .split_symbol = &currency::split_symbol,
      .with_scale = &currency::with_scale,
      .digit_run = &numbers::digit_run,
      .spell = &numbers::spell,
      .ranks = &abbreviations::ranks,
  };
  return table;
}

std::optional<std::string> rewrite_word(std::string_view word, Lang lang, uint32_t flags,
                                        const PassTable& passes) {
  // rewrite_text tests this too; here it covers direct callers.
  if (!lang.rewrites_words()) return std::nullopt;
  for (size_t bit = 0; bit < passes.word.size(); ++bit) {
    // Flag bits beyond the table have no effect, since bit stops at the table's size.
    if (!(flags & (1u << bit))) continue;
    if (auto answer = passes.word[bit](word, lang)) return answer;
  }
  return std::nullopt;
}

namespace {

// Returns slices of text, which must outlive them. "a  b " gives "a", "", "b" and "", and an empty
// text gives one empty word; join() relies on the empty words to restore the spacing.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  while (true) {
    const size_t space = text.find(' ', start);
    if (space == std::string_view::npos) {
      words.push_back(text.substr(start));
      return words;
    }
    words.push_back(text.substr(start, space - start));
    start = space + 1;
  }
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // Tests the index and not out.empty(): a leading empty item must still be followed by its
    // space, or " a" would lose it.
    if (i) out.push_back(' ');
    out += items[i];
  }
  return out;
}

// The scale word that a currency amount joins with, or none.
std::optional<std::string_view> scale_word(std::string_view body, std::string_view amount,
                                           Lang lang) {
  const auto& list = tables::kScaleWords[lang.value()];
  std::string_view word = body;
  if (lang == Lang::kPt && (body == "bi" || body == "mi")) {
    // Portuguese abbreviations stand for the full singular or plural word,
    // which the list holds as <stem>ão and <stem>ões.
    const std::string_view stem = body == "bi" ? "bilh" : "milh";
    for (std::string_view w : list) {
      if (!w.starts_with(stem)) continue;
      const bool singular = w.ends_with("\u00E3o");
      // The amount is compared as text: "1" picks the singular, while "2" or "1,0" picks the
      // plural.
      if (singular == (amount == "1")) return w;
    }
    return std::nullopt;
  }
  // The match is exact, case included.
  for (std::string_view w : list)
    if (w == word) return w;
  return std::nullopt;
}

// The body after a leading '-' that ends/ended/ending in reads digit by
// digit: at least one ASCII digit, and only '-', digits and A-Z after it.
bool is_dashed_code(std::string_view body) {
  if (body.size() < 2 || body[0] != '-') return false;
  bool digit = false;
  for (char c : body.substr(1)) {
    if (is_ascii_digit(static_cast<unsigned char>(c))) {
      digit = true;
    } else if (c != '-' && !is_ascii_upper(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  // "-AB" gets through the loop but holds no digit, so it is refused.
  return digit;
}

}  // namespace

std::string rewrite_text(std::string_view text, Lang lang, uint32_t flags,
                         const Fallback& fallback, const PassTable& passes) {
  const std::vector<std::string_view> words = split_words(text);
  const size_t n = words.size();
  std::vector<std::string> items;
  items.reserve(n);
  // Other languages skip the joins as well, whatever the flags.
  if (!lang.rewrites_words()) {
    for (std::string_view w : words) items.push_back(fallback(w));
    return join(items);
  }
  const std::span<const std::string_view> all(words);
  size_t i = 0;
  while (i < n) {
    // An amount with a currency symbol followed by a scale word.
    if ((flags & kCurrency) && i + 1 < n) {
      const SplitWord next = split_suffix(words[i + 1]);
      // Each of the three calls may decline; control then falls through to the other joins with i
      // unchanged.
      if (auto split = passes.split_symbol(words[i], lang)) {
        if (auto scale = scale_word(next.body, split->amount, lang)) {
          if (auto t = passes.with_scale(split->amount, *scale, split->kind, lang)) {
            // The marks were cut off to match the scale word and go back on after the amount.
            items.push_back(std::move(*t) + std::string(next.marks));
            i += 2;
            continue;
          }
        }
      }
    }
    // A run of space-separated digit groups.
    if (flags & kNumbers) {
      // The run starts at the current word. An answer of zero words is ignored, since it would
      // leave i where it is and the loop would not end.
      if (auto run = passes.digit_run(all.subspan(i), lang); run && run->words >= 1) {
        items.push_back(std::move(run->text));
        // Holds i at n if the answer claims more words than remain.
        i += std::min(run->words, n - i);
        continue;
      }
    }
    // "ends in -1234": the digits read one by one.
    if ((flags & kNumbers) && !items.empty() && words[i] == "in" && i + 1 < n) {
      // The previous item counts in its rewritten form and as a whole, so a joined item that
      // merely finishes with "ends" does not match. Its case is ignored, while "in" must be lower
      // case.
      const std::string last = to_lower(items.back());
      const SplitWord next = split_suffix(words[i + 1]);
      if ((last == "ends" || last == "ended" || last == "ending") && is_dashed_code(next.body)) {
        // Just the first '-' is dropped: "-A1-B" is spelled from "A1-B".
        items.push_back("in " + passes.spell(next.body.substr(1), lang) +
                        std::string(next.marks));
        i += 2;
        continue;
      }
    }
    // Ranks written as several words.
    if (flags & kAbbreviations) {
      if (auto rank = passes.ranks(all.subspan(i), lang); rank && rank->words >= 1) {
        items.push_back(std::move(rank->text));
        i += std::min(rank->words, n - i);
        continue;
      }
    }
    if (auto answer = rewrite_word(words[i], lang, flags, passes)) {
      items.push_back(std::move(*answer));
    } else {
      items.push_back(fallback(words[i]));
    }
    ++i;
  }
  return join(items);
}

}  // namespace vask::preprocess::rewrite
