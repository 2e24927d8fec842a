/*
 * Registers a tokenizer's added tokens and cuts text into pieces that are either such a token or
 * plain text. create checks the ids and fills two matchers, one for tokens sought in the raw text
 * and one for tokens sought after normalisation. extract_and_normalize applies them in that order,
 * with the normaliser between them, and both passes go through split_with and find_matches. The
 * lookup maps and the matchers store indices into tokens_, so its order must not change once they
 * are built.
 */
#include "tokenizer/added_vocabulary.h"

#include <algorithm>

#include "base/white_space.h"
#include "tokenizer/unicode.h"

namespace tokenizer {

Result<AddedVocabulary> AddedVocabulary::create(const std::vector<AddedToken>& tokens, const Model& model,
                                                const Normalizer* normalizer) {
  AddedVocabulary v;
  const uint64_t model_size = model.size();
  // Stays unset until the first token is accepted, which is different from a highest id of 0.
  std::optional<uint64_t> max_id;
  for (const AddedToken& t : tokens) {
    // Repeats are skipped before the id check, so a second entry with the same content but another
    // id is not an error.
    if (t.content.empty() || v.by_content_.count(t.content)) continue;
    uint64_t expected;
    if (auto id = model.token_to_id(t.content)) {
      expected = *id;
    } else if (!max_id) {
      expected = model_size;
    } else {
      // With a model of 100 entries, the first unknown token must have id 100 and the next 101. If
      // only a token known to the model, say id 5, came before, the unknown one still starts at
      // 100.
      expected = (*max_id >= model_size || model_size == 0) ? *max_id + 1 : model_size;
    }
    if (t.id != expected) {
      return base::unexpected(Error::invalid_file(
          "added token \"" + t.content + "\" has id " + std::to_string(t.id) + " but the vocabulary gives it id " +
          std::to_string(expected)));
    }
    max_id = std::max<uint64_t>(max_id.value_or(0), t.id);
    // The index is the position the token will take, so it has to be read before the push_back
    // below.
    v.by_content_.emplace(t.content, v.tokens_.size());
    v.by_id_.insert_or_assign(t.id, v.tokens_.size());
    if (t.special) v.special_.insert(t.content);
    v.tokens_.push_back(t);
    // Computed in 64 bits, since the largest 32-bit id plus one would wrap to 0.
    v.id_end_ = std::max<uint64_t>(v.id_end_, uint64_t(t.id) + 1);
  }
  // Matching order: special tokens first, then the others; among equal
  // patterns the earlier wins.
  std::vector<size_t> order;
  for (size_t i = 0; i < v.tokens_.size(); ++i) {
    if (v.tokens_[i].special) order.push_back(i);
  }
  for (size_t i = 0; i < v.tokens_.size(); ++i) {
    if (!v.tokens_[i].special) order.push_back(i);
  }
  // Sized in advance because norm_keys holds views into these strings. Growing the vector later
  // could move them and leave the views dangling.
  std::vector<std::string> normalized_contents(v.tokens_.size());
  std::vector<std::pair<std::string_view, uint32_t>> raw_keys, norm_keys;
  for (size_t i : order) {
    const AddedToken& t = v.tokens_[i];
    if (!t.normalized) {
      // A pattern's number is its position in this matcher's own token_index, which leads back to
      // tokens_.
      raw_keys.emplace_back(t.content, static_cast<uint32_t>(v.raw_.token_index.size()));
      v.raw_.token_index.push_back(i);
      continue;
    }
    // The pattern has to be normalised like the text it will be compared with, otherwise it might
    // never match there.
    NormalizedString n(t.content);
    if (normalizer) {
      Status st = normalizer->normalize(n);
      if (!st.ok()) {
        return base::unexpected(Error::invalid_file("added token \"" + t.content +
                                                    "\" cannot be normalised: " + st.error().message()));
      }
    }
    normalized_contents[i] = n.get();
    norm_keys.emplace_back(normalized_contents[i], static_cast<uint32_t>(v.normalized_.token_index.size()));
    v.normalized_.token_index.push_back(i);
  }
  v.raw_.trie.build(std::move(raw_keys));
  v.normalized_.trie.build(std::move(norm_keys));
  return v;
}

// Works in two passes: the first collects candidate matches from left to right, the second applies
// each token's word and white space rules. The pieces returned cover the text in order and without
// gaps.
std::vector<AddedVocabulary::Found> AddedVocabulary::find_matches(std::string_view text, const Matcher& m) const {
  std::vector<Found> out;
  // Empty text still gives one empty plain piece rather than no piece at all.
  if (text.empty()) {
    out.push_back({std::nullopt, 0, 0});
    return out;
  }
  // All leftmost-longest matches first; rejected ones are not searched again.
  std::vector<std::pair<size_t, size_t>> hits;  // (position, pattern)
  std::vector<size_t> lens;
  for (size_t i = 0; i < text.size();) {
    size_t best_len = 0, best_pattern = 0;
    // Each call overwrites the previous one, so the longest match is kept only if prefixes reports
    // lengths in rising order.
    m.trie.prefixes(text.substr(i), [&](size_t len, uint32_t pattern) {
      best_len = len;
      best_pattern = pattern;
    });
    if (best_len == 0) {
      ++i;
      continue;
    }
    hits.emplace_back(i, best_pattern);
    lens.push_back(best_len);
    i += best_len;
  }
  size_t done = 0;  // end of the last accepted match
  for (size_t h = 0; h < hits.size(); ++h) {
    size_t start = hits[h].first, stop = start + lens[h];
    const AddedToken& t = tokens_[m.token_index[hits[h].second]];
    // The neighbours are judged around the match itself, before any stripping widens it. A
    // rejected match becomes part of the surrounding plain text.
    if (t.single_word) {
      bool word_before = start > 0 && unicode::is_word(unicode::prev(text, start));
      size_t k = stop;
      bool word_after = stop < text.size() && unicode::is_word(unicode::next(text, k));
      if (word_before || word_after) continue;
    }
    // Widens the match to the left over white space, but not into the piece already accepted.
    if (t.lstrip) {
      size_t s = start;
      while (s > 0) {
        size_t b = 0;
        if (!base::unicode::is_white_space(unicode::prev(text, s, &b))) break;
        s = b;
      }
      start = std::max(s, done);
    }
    if (t.rstrip) {
      while (stop < text.size()) {
        size_t k = stop;
        if (!base::unicode::is_white_space(unicode::next(text, k))) break;
        stop = k;
      }
    }
    // A match inside white space swallowed by the previous one keeps only
    // its own remainder.
    start = std::max(start, done);
    // Nothing is left if the previous match swallowed this one. In "a  b", a token "a" with rstrip
    // ends at 3, so a token " " found at 1 or 2 is dropped.
    if (stop <= start) continue;
    if (done < start) out.push_back({std::nullopt, done, start});
    out.push_back({t.id, start, stop});
    done = stop;
  }
  if (done != text.size()) out.push_back({std::nullopt, done, text.size()});
  return out;
}

Result<std::vector<PreTokenizedString::Piece>> AddedVocabulary::split_with(NormalizedString&& s,
                                                                           const Matcher& m) const {
  std::vector<PreTokenizedString::Piece> out;
  for (const Found& f : find_matches(s.get(), m)) out.push_back({s.slice(f.begin, f.end), f.id});
  return out;
}

Result<PreTokenizedString> AddedVocabulary::extract_and_normalize(std::string_view text,
                                                                  const Normalizer* normalizer) const {
  PreTokenizedString pre(text);
  RETURN_IF_ERROR(pre.split([&](NormalizedString&& s) { return split_with(std::move(s), raw_); }));
  RETURN_IF_ERROR(pre.split([&](NormalizedString&& s) -> Result<std::vector<PreTokenizedString::Piece>> {
    // Without a normaliser the second pass still runs, on the text as it stands.
    if (normalizer) RETURN_IF_ERROR(normalizer->normalize(s));
    return split_with(std::move(s), normalized_);
  }));
  return pre;
}

// Knows only the added tokens; the model is not consulted here.
std::optional<uint32_t> AddedVocabulary::token_to_id(std::string_view content) const {
  auto it = by_content_.find(std::string(content));
  if (it == by_content_.end()) return std::nullopt;
  return tokens_[it->second].id;
}

// The pointer leads into tokens_, so it must not be used after the vocabulary is gone.
const AddedToken* AddedVocabulary::find_id(uint32_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &tokens_[it->second];
}

bool AddedVocabulary::is_special(std::string_view content) const {
  return special_.count(std::string(content)) != 0;
}

}  // namespace tokenizer
