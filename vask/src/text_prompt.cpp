/*
 * Normalizes text in one pass over its code points and then groups it by tokens.
 * split_into_best_sentences prepares and trims the text first, so it works on the upper-cased
 * first letter and the added final mark, not on the raw input. It encodes that once, marks
 * boundaries on the token ids and decodes each range back into text. Nothing is kept between
 * calls.
 */
#include "vask/src/text_prompt.h"

#include <unordered_map>

#include "vask/src/preprocess/unicode.h"

namespace vask {
namespace {

using preprocess::is_whitespace;

constexpr uint64_t kShortTextWords = 5;
constexpr uint64_t kFramesAfterEosShort = 3;
constexpr uint64_t kFramesAfterEosLong = 1;

// The range includes the danda U+0964 itself, but prepare_text_prompt returns on punctuation
// before it asks.
bool is_devanagari(char32_t c) { return c >= 0x0900 && c <= 0x097F; }

// Hangul syllables, from U+AC00, lie outside these ranges, so Korean text ends in ".".
bool is_ideographic(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9F) ||
         (c >= 0x20000 && c <= 0x2FA1F);
}

// `s` without whitespace at either end.
std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    // next_char moves the position it is given, so a copy is advanced and `begin` follows only
    // once the character proves to be whitespace.
    size_t next = begin;
    if (!is_whitespace(preprocess::next_char(s, next))) break;
    begin = next;
  }
  size_t end = begin;  // end of the last character that is not whitespace
  for (size_t pos = begin; pos < s.size();) {
    if (!is_whitespace(preprocess::next_char(s, pos))) end = pos;
  }
  return s.substr(begin, end - begin);
}

// The whole token must match: a single token "?!" does not end a sentence.
bool is_sentence_end_token(std::string_view text) {
  static constexpr std::string_view kEnds[] = {".", "!", "?", "؟", "...", "。", "！", "？", "।"};
  for (std::string_view end : kEnds)
    if (text == end) return true;
  return false;
}

}  // namespace

PreparedPrompt prepare_text_prompt(std::string_view text) {
  const std::u32string chars = preprocess::decode_utf8(text);
  // One line with single spaces, counting words on the way.
  std::u32string line;
  line.reserve(chars.size());
  uint64_t words = 0;
  // Starting as if after a space makes the first character open word 1. A space is written only
  // when a further word begins, so none is left at either end.
  bool in_space = true;
  for (char32_t c : chars) {
    if (is_whitespace(c)) {
      in_space = true;
      continue;
    }
    if (in_space) {
      if (words > 0) line.push_back(U' ');
      ++words;
      in_space = false;
    }
    line.push_back(c);
  }
  PreparedPrompt out;
  if (line.empty()) return out;
  out.frames_after_eos = words < kShortTextWords ? kFramesAfterEosShort : kFramesAfterEosLong;
  out.text = preprocess::upper_first(preprocess::encode_utf8(line));

  // The last character, and whether a space comes before it, after
  // upper-casing.
  const std::u32string upper = preprocess::decode_utf8(out.text);
  const char32_t last = upper.back();
  const bool space_before = upper.size() >= 2 && upper[upper.size() - 2] == U' ';
  if (!preprocess::is_alphanumeric(last)) return out;
  if (is_devanagari(last)) {
    out.text += "।";
  } else if (is_ideographic(last)) {
    if (space_before) out.text += ' ';
    out.text += "。";
  } else {
    out.text += '.';
  }
  return out;
}

tensor::Result<std::vector<std::string>> split_into_best_sentences(
    const Tokenizer& tokenizer, std::string_view text, std::optional<uint64_t> max_tokens) {
  const uint64_t limit = max_tokens.value_or(kDefaultGroupTokens);
  const std::string prompt(trim(prepare_text_prompt(text).text));
  ASSIGN_OR_RETURN(const std::vector<TokenId> ids, tokenizer.encode(prompt));

  // A sentence starts at every token that follows a sentence-end token and is
  // not one itself.
  std::vector<size_t> bounds{0};
  // Each distinct id is decoded once, however often it occurs.
  std::unordered_map<TokenId, bool> ends;
  bool prev = false;
  for (size_t k = 0; k < ids.size(); ++k) {
    auto it = ends.find(ids[k]);
    if (it == ends.end()) {
      ASSIGN_OR_RETURN(const std::string piece, tokenizer.decode({ids[k]}));
      it = ends.emplace(ids[k], is_sentence_end_token(trim(piece))).first;
    }
    const bool cur = it->second;
    // A run of marks stays with its sentence: for the tokens Hello . . World . the bounds become
    // 0, 3, 5.
    if (prev && !cur) bounds.push_back(k);
    prev = cur;
  }
  bounds.push_back(ids.size());

  std::vector<std::string> groups;
  std::string group;
  uint64_t count = 0;
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    const std::vector<TokenId> sentence(ids.begin() + bounds[i], ids.begin() + bounds[i + 1]);
    const uint64_t n = sentence.size();
    ASSIGN_OR_RETURN(std::string s, tokenizer.decode(sentence));
    if (group.empty()) {
      group = std::move(s);
      count = n;
      continue;
    }
    // With a limit of 50 and sentences of 20, 25 and 10 tokens, 45 fits and 55 does not, so the
    // group is closed and counting restarts at 10. The joining space is not counted.
    count += n;
    if (count <= limit) {
      group += ' ';
      group += s;
    } else {
      groups.emplace_back(trim(group));
      group = std::move(s);
      count = n;
    }
  }
  if (!group.empty()) groups.emplace_back(trim(group));
  return groups;
}

}  // namespace vask
