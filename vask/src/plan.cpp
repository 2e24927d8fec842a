/*
 * Turns text into chunks that carry their own token ids and frame values, then splits the chunks
 * that exceed a token limit. Planning normalises and groups the text, and fitting works through a
 * stack, asking cut for a word boundary and falling back to halving a lone word by characters.
 * Every piece made on either path goes through Chunk::create, so its tokens and frame cap always
 * belong to its own text. Nothing is kept between calls.
 */
#include "vask/src/plan.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "base/white_space.h"
#include "vask/src/preprocess/unicode.h"
#include "vask/src/tts_model.h"

namespace vask {
namespace {

using base::unicode::is_white_space;
using base::unicode::trim;
using preprocess::next_char;

// ASCII marks together with their CJK, Devanagari and Arabic counterparts, so a preferred cut does
// not depend on the script.
bool is_sentence_end_mark(char32_t c) {
  switch (c) {
    case U'.': case U'!': case U'?': case U'\u3002': case U'\uFF01': case U'\uFF1F':
    case U'\u0964': case U'\u061F':
      return true;
    default:
      return false;
  }
}

bool is_clause_mark(char32_t c) {
  switch (c) {
    case U',': case U';': case U':': case U'\u3001': case U'\uFF0C': case U'\uFF1B':
    case U'\uFF1A': case U'\u060C': case U'\u061B':
      return true;
    default:
      return false;
  }
}

// Marks that may follow the punctuation ending a sentence or clause. ends_with_mark strips them
// first, so a word such as "done.)" still counts as a sentence end.
bool is_closing_mark(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U')': case U']': case U'\u201D': case U'\u2019': case U'\u00BB':
    case U'\u300D': case U'\u300F': case U'\uFF09':
      return true;
    default:
      return false;
  }
}

// Whether `word`, without its trailing closing marks, ends with a mark of
// the given set.
bool ends_with_mark(std::string_view word, bool (*is_mark)(char32_t)) {
  // Decoding to whole characters matters because many of the marks take several bytes in UTF-8. A
  // word made only of closing marks ends up empty and gives false.
  std::u32string chars = preprocess::decode_utf8(word);
  while (!chars.empty() && is_closing_mark(chars.back())) chars.pop_back();
  return !chars.empty() && is_mark(chars.back());
}

// The maximal runs of characters other than whitespace.
std::vector<std::string_view> split_words(std::string_view text) {
  // The returned views point into `text`, so its storage must stay alive and unchanged while they
  // are used.
  std::vector<std::string_view> words;
  size_t word_begin = 0;
  bool in_word = false;
  for (size_t pos = 0; pos < text.size();) {
    const size_t begin = pos;
    const bool space = is_white_space(next_char(text, pos));
    if (space && in_word) words.push_back(text.substr(word_begin, begin - word_begin));
    if (!space && !in_word) word_begin = begin;
    in_word = !space;
  }
  // A word that runs to the end of the text has no whitespace after it to trigger the push in the
  // loop.
  if (in_word) words.push_back(text.substr(word_begin));
  return words;
}

// Puts exactly one space between words, so line breaks and runs of spaces in the source do not
// survive a cut.
std::string join_words(std::span<const std::string_view> words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

// The two halves of a one-word text, cut in its character middle (the right
// half gets the extra character); none when the text has at most one
// character.
std::optional<std::pair<std::string, std::string>> halve_characters(std::string_view text) {
  const std::string_view u = trim(text);
  size_t count = 0;
  for (size_t pos = 0; pos < u.size(); ++count) next_char(u, pos);
  // Covers both zero and one character. With five characters, count / 2 is 2, so the left half
  // gets two and the right three.
  if (count / 2 == 0) return std::nullopt;
  size_t middle = 0;
  for (size_t i = 0; i < count / 2; ++i) next_char(u, middle);
  return std::pair<std::string, std::string>(u.substr(0, middle), u.substr(middle));
}

// The cut among `candidates` (indices k, the cut after word k) nearest the
// token middle; the lowest k on a tie. `cum[k]` counts the tokens up to and
// including word k.
std::optional<size_t> nearest_middle(const std::vector<uint64_t>& cum, uint64_t total,
                                     const std::vector<size_t>& candidates) {
  std::optional<size_t> best;
  uint64_t best_distance = 0;
  for (size_t k : candidates) {
    const uint64_t left = cum[k], right = total - cum[k];
    // The values are unsigned, so the smaller is subtracted from the larger to avoid wrapping.
    // With cum = {3, 5, 9} and total 12 the distances are 6, 2 and 6, and k = 1 wins.
    const uint64_t distance = left > right ? left - right : right - left;
    // The strict comparison keeps the earlier candidate on a tie, which is the lowest k only
    // because callers list candidates in ascending order.
    if (!best || distance < best_distance) {
      best = k;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace

Result<Chunk> Chunk::create(std::string text, const Tokenizer& tokenizer, double frame_rate) {
  PreparedPrompt prompt = prepare_text_prompt(text);
  ASSIGN_OR_RETURN(std::vector<TokenId> tokens, tokenizer.encode(prompt.text));
  const uint64_t max_frames = plan::frame_allowance(tokens.size(), frame_rate);
  // Keeps the unprepared text beside the tokens of the prepared prompt. Later cuts work on this
  // text, and each piece is then prepared afresh.
  return Chunk{std::move(text), std::move(tokens), prompt.frames_after_eos, max_frames};
}

namespace plan {

uint64_t frame_allowance(uint64_t tokens, double frame_rate) {
  // For 20 tokens at 12.5 frames per second this is 12.5 * (6.67 + 2) = 108.3, rounded up to 109.
  const double frames = std::ceil(frame_rate * (static_cast<double>(tokens) / 3.0 + 2.0));
  if (!(frames > 0.0)) return 0;  // NaN, zero and negative values
  // The bound is 2^64, which a double holds exactly; casting a value at or above it to uint64_t
  // would be undefined.
  if (frames >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(frames);
}

Result<std::vector<Chunk>> chunks(const Tokenizer& tokenizer, std::string_view text,
                                  preprocess::Normalize normalize, double frame_rate,
                                  uint64_t max_tokens) {
  // Declared outside the branch because `text` is redirected to view this string and is still read
  // by the sentence split below.
  std::string normalized;
  if (normalize.lang) {
    normalized = preprocess::normalize_text(text, *normalize.lang, normalize.rewrites);
    text = normalized;
  }
  ASSIGN_OR_RETURN(std::vector<std::string> groups,
                   split_into_best_sentences(tokenizer, text, max_tokens));
  if (groups.empty()) return base::unexpected(Error::invalid_input("nothing to synthesize: the text is empty"));
  std::vector<Chunk> out;
  out.reserve(groups.size());
  for (std::string& group : groups) {
    ASSIGN_OR_RETURN(Chunk chunk, Chunk::create(std::move(group), tokenizer, frame_rate));
    out.push_back(std::move(chunk));
  }
  return out;
}

Result<size_t> cut(std::span<const std::string_view> words, uint64_t limit,
                   const Tokenizer& tokenizer) {
  assert(words.size() >= 2);
  // When assert is compiled out, this return keeps words.size() - 2 below from wrapping around.
  if (words.size() < 2) return size_t{1};
  // Rounds limit / 4 up without adding to limit first, which could overflow: 200 gives 50 and 10
  // gives 3.
  const uint64_t quarter = limit / 4 + (limit % 4 != 0 ? 1 : 0);
  std::vector<uint64_t> cum(words.size());
  uint64_t total = 0;
  for (size_t k = 0; k < words.size(); ++k) {
    // Words encoded alone may not add up to the token count of the whole prepared text, so these
    // sums only guide the choice of cut. The fitting loop checks the real count of each piece.
    ASSIGN_OR_RETURN(const std::vector<TokenId> ids, tokenizer.encode(words[k]));
    total += ids.size();
    cum[k] = total;
  }
  const size_t last_cut = words.size() - 2;  // a cut after word k leaves k + 1 words on the left
  // A qualifying sentence end wins over any clause mark, even one nearer the middle. With limit
  // 200 and 240 tokens in total, a marked cut qualifies only when 50 to 190 tokens lie on its
  // left.
  for (bool (*is_mark)(char32_t) : {&is_sentence_end_mark, &is_clause_mark}) {
    std::vector<size_t> candidates;
    for (size_t k = 0; k <= last_cut; ++k) {
      if (cum[k] >= quarter && total - cum[k] >= quarter && ends_with_mark(words[k], is_mark))
        candidates.push_back(k);
    }
    if (auto k = nearest_middle(cum, total, candidates)) return *k + 1;
  }
  // The fallback ignores marks and the quarter rule. The list holds at least one index, so
  // nearest_middle returns a value here.
  std::vector<size_t> all(last_cut + 1);
  for (size_t k = 0; k <= last_cut; ++k) all[k] = k;
  return *nearest_middle(cum, total, all) + 1;
}

Result<std::vector<Chunk>> fit_with_word_limit(std::vector<Chunk> chunks, uint64_t limit,
                                               uint64_t word_limit, const Tokenizer& tokenizer,
                                               double frame_rate) {
  // A one-word piece over `limit` but not over this bound is kept whole, so the result may hold
  // chunks above `limit` when word_limit is larger.
  const uint64_t single = std::max(limit, word_limit);
  std::vector<Chunk> out;
  out.reserve(chunks.size());
  // Filled in reverse so that the first chunk is on top and is handled first.
  std::vector<Chunk> stack(std::make_move_iterator(chunks.rbegin()),
                           std::make_move_iterator(chunks.rend()));
  chunks.clear();
  while (!stack.empty()) {
    Chunk c = std::move(stack.back());
    stack.pop_back();
    if (c.tokens.size() <= limit) {
      out.push_back(std::move(c));
      continue;
    }
    std::string left, right;
    // These views point into c.text, so `c` must not be moved or changed until both joined strings
    // are built.
    const std::vector<std::string_view> words = split_words(c.text);
    if (words.size() >= 2) {
      ASSIGN_OR_RETURN(const size_t s, cut(words, limit, tokenizer));
      left = join_words(std::span(words).first(s));
      right = join_words(std::span(words).subspan(s));
    } else {
      std::optional<std::pair<std::string, std::string>> halves;
      if (c.tokens.size() > single) halves = halve_characters(c.text);
      if (!halves) {
        out.push_back(std::move(c));
        continue;
      }
      left = std::move(halves->first);
      right = std::move(halves->second);
    }
    // The right piece is pushed first so that the left one is popped next, along with anything cut
    // from it, which keeps text order. Both pieces go back for another check; the loop ends
    // because each has fewer words, or fewer characters, than its source.
    ASSIGN_OR_RETURN(Chunk right_chunk, Chunk::create(std::move(right), tokenizer, frame_rate));
    stack.push_back(std::move(right_chunk));
    ASSIGN_OR_RETURN(Chunk left_chunk, Chunk::create(std::move(left), tokenizer, frame_rate));
    stack.push_back(std::move(left_chunk));
  }
  return out;
}

Result<std::vector<Chunk>> fit_or_error(std::vector<Chunk> chunks, uint64_t limit,
                                        const Tokenizer& tokenizer, double frame_rate) {
  ASSIGN_OR_RETURN(std::vector<Chunk> fitted,
                   fit_with_word_limit(std::move(chunks), limit, limit, tokenizer, frame_rate));
  // What can still be over the limit here is a piece of at most one character, since longer words
  // were halved. One such piece fails the whole call.
  for (const Chunk& c : fitted) {
    if (c.tokens.size() > limit) {
      return base::unexpected(Error::invalid_input(
          "a text chunk is " + std::to_string(c.tokens.size()) + " tokens and cannot fit the " +
          std::to_string(limit) + "-token limit; shorten or split it"));
    }
  }
  return fitted;
}

}  // namespace plan
}  // namespace vask
