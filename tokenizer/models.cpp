/*
 * Turns a word into vocabulary ids by one of four algorithms: best-scoring split (Unigram), ranked
 * pair merges (BPE), greedy longest match (WordPiece) and whole-word lookup (WordLevel). The make_
 * functions at the bottom build a model from its config, filling lookup tables that the const
 * tokenize methods then only read. tokenize appends to the caller's ids without clearing them, and
 * when it returns an error it leaves them as they were. BPE, WordPiece and WordLevel share the
 * Vocab table and take ids from the config, while in Unigram an id is the entry's position in the
 * vocabulary.
 */
#include "tokenizer/models.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <queue>
#include <unordered_map>

#include "tokenizer/trie.h"
#include "tokenizer/unicode.h"

namespace tokenizer {
namespace {

// Being transparent, together with std::equal_to<>, lets IdMap::find take a string_view without
// building a temporary std::string for each lookup.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using IdMap = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;

// Spells a byte as its fallback token, with two upper-case hex digits: 10 gives "<0x0A>". The six
// characters and the terminator fit in buf.
std::string byte_token(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "<0x%02X>", b);
  return buf;
}

// Token <-> id tables of the models whose vocabulary is a token -> id map.
class Vocab {
 public:
  // A token listed twice keeps its last id, as a map read from the file does.
  explicit Vocab(const std::vector<std::pair<std::string, uint32_t>>& entries) {
    ids_.reserve(entries.size());
    for (const auto& [tok, id] : entries) ids_.insert_or_assign(tok, id);
    tokens_.reserve(ids_.size());
    // This needs a second pass, because the id a repeated token ends up with is known only after
    // the first. With {"a",1} and {"a",2}, only id 2 maps back to "a". If two tokens share an id,
    // try_emplace keeps the one listed first.
    for (const auto& [tok, id] : entries) {
      auto it = ids_.find(tok);
      if (it->second == id) tokens_.try_emplace(id, std::string_view(it->first));
      // Ids that lost to a later duplicate count here too. The sum is 64-bit because the largest
      // uint32_t id plus one would wrap to 0.
      id_end_ = std::max<uint64_t>(id_end_, uint64_t(id) + 1);
    }
  }
  std::optional<uint32_t> find(std::string_view t) const {
    auto it = ids_.find(t);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string_view> token(uint32_t id) const {
    auto it = tokens_.find(id);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }
  size_t size() const { return ids_.size(); }
  // One past the largest id listed. Ids may have gaps, so this can exceed size().
  uint64_t id_end() const { return id_end_; }

 private:
  IdMap ids_;
  // The views stay valid because unordered_map does not move its keys on a rehash. A copied Vocab
  // would still view the source's keys, so each model constructs its own in place.
  std::unordered_map<uint32_t, std::string_view> tokens_;  // views into ids_' keys
  uint64_t id_end_ = 0;
};

// ----------------------------------------------------------------- Unigram

class Unigram : public Model {
 public:
  static Result<std::unique_ptr<Model>> create(UnigramConfig c) {
    if (c.vocab.empty()) return base::unexpected(Error::invalid_file("Unigram model: the vocabulary is empty"));
    if (c.vocab.size() > std::numeric_limits<uint32_t>::max()) {
      return base::unexpected(Error::invalid_file("Unigram model: the vocabulary is too large"));
    }
    // Checked once here so that tokenize can push unk_id_ without a range test.
    if (c.unk_id && *c.unk_id >= c.vocab.size()) {
      return base::unexpected(Error::invalid_file("Unigram model: unk_id " + std::to_string(*c.unk_id) +
                                                  " is outside the vocabulary of " +
                                                  std::to_string(c.vocab.size()) + " entries"));
    }
    auto m = std::unique_ptr<Unigram>(new Unigram());
    // Infinity is replaced by the first score, since the vocabulary is not empty and scores must
    // be finite.
    m->min_score_ = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < c.vocab.size(); ++i) {
      double s = c.vocab[i].second;
      if (!std::isfinite(s)) {
        return base::unexpected(Error::invalid_file("Unigram model: entry " + std::to_string(i) +
                                                    " has a score that is not a finite number"));
      }
      m->min_score_ = std::min(m->min_score_, s);
      // A repeated token resolves to its last position, but vocab_ keeps each entry, so earlier
      // positions still map back to their text and count in size().
      m->ids_.insert_or_assign(c.vocab[i].first, static_cast<uint32_t>(i));
    }
    m->vocab_ = std::move(c.vocab);
    m->unk_id_ = c.unk_id;
    m->byte_fallback_ = c.byte_fallback;
    std::vector<std::pair<std::string_view, uint32_t>> keys;
    keys.reserve(m->ids_.size());
    for (const auto& [tok, id] : m->ids_) {
      // An empty token would match with length 0 and make best[start] point at itself, which could
      // keep the walk back in tokenize from ever moving on.
      if (!tok.empty()) keys.emplace_back(tok, id);
    }
    m->trie_.build(std::move(keys));
    return std::unique_ptr<Model>(std::move(m));
  }

  // Finds the highest-scoring split by dynamic programming: best[i] holds the best way to cover
  // the first i bytes and where its last piece starts. A forward pass fills the table, a backward
  // pass recovers the pieces, and a last pass emits them in text order.
  Status tokenize(std::string_view word, std::vector<uint32_t>& ids) const override {
    constexpr double kUnknownPenalty = 10.0;
    // An unknown character scores below the worst vocabulary entry: with a lowest score of -12 it
    // gets -22.
    const double unk_score = min_score_ - kUnknownPenalty;
    struct Best {
      double score = 0;
      uint32_t id = 0;
      // -1 marks an end position that no piece has reached yet, so the first candidate is taken
      // whatever its score.
      int64_t start = -1;
    };
    const size_t n = word.size();
    std::vector<Best> best(n + 1);
    for (size_t start = 0; start < n;) {
      const double here = best[start].score;
      // The minimum keeps a character cut off at the end of the word from reaching past best[n].
      const size_t char_len = std::min(unicode::seq_len(static_cast<unsigned char>(word[start])), n - start);
      bool single_char = false;
      trie_.prefixes(word.substr(start), [&](size_t len, uint32_t id) {
        Best& target = best[start + len];
        double cand = vocab_[id].second + here;
        // The strict comparison keeps the earlier candidate on a tie, which is the one with the
        // smaller start and so the longer last piece.
        if (target.start < 0 || cand > target.score) {
          target = {cand, id, static_cast<int64_t>(start)};
        }
        if (len == char_len) single_char = true;
      });
      // If no token covers exactly this character, an unknown piece does. So each character
      // boundary is reachable, which the read of best[start] above and the walk back both depend
      // on.
      if (!single_char) {
        if (!unk_id_) {
          return base::unexpected(Error::invalid_input("Unigram model: text needs an unknown token (unk_id) "
                                                       "but the model has none"));
        }
        Best& target = best[start + char_len];
        double cand = unk_score + here;
        if (target.start < 0 || cand > target.score) target = {cand, *unk_id_, static_cast<int64_t>(start)};
      }
      start += char_len;
    }
    // Walk back from the end; runs of unknown pieces fuse into one.
    struct Piece {
      size_t begin, end;
      uint32_t id;
      bool fused_unknown;
    };
    std::vector<Piece> pieces;  // last first
    size_t unk_end = 0;
    bool in_unk = false;
    for (size_t end = n; end > 0;) {
      const Best& b = best[end];
      size_t start = static_cast<size_t>(b.start);
      if (unk_id_ && b.id == *unk_id_) {
        if (!in_unk) unk_end = end;
        in_unk = true;
      } else {
        // The run of unknowns starts where the current known piece ends. For "aXYb" with X and Y
        // unknown, the walk stores b as [3,4), then XY as [1,3), then a as [0,1). The id 0 is a
        // filler that is not read for fused pieces.
        if (in_unk) pieces.push_back({end, unk_end, 0, true});
        in_unk = false;
        pieces.push_back({start, end, b.id, false});
      }
      end = start;
    }
    // A run that reaches the start of the word has no known piece before it to close it.
    if (in_unk) pieces.push_back({0, unk_end, 0, true});
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
      if (!it->fused_unknown) {
        ids.push_back(it->id);
        continue;
      }
      std::string_view piece = word.substr(it->begin, it->end - it->begin);
      // A fused run may itself be a vocabulary entry; its own id then wins over byte tokens and
      // the unknown id.
      auto found = ids_.find(piece);
      if (found != ids_.end()) {
        ids.push_back(found->second);
        continue;
      }
      if (byte_fallback_ && append_bytes(piece, ids)) continue;
      ids.push_back(*unk_id_);  // fused pieces exist only with an unknown token
    }
    return {};
  }

  std::optional<uint32_t> token_to_id(std::string_view t) const override {
    auto it = ids_.find(t);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string_view> id_to_token(uint32_t id) const override {
    if (id >= vocab_.size()) return std::nullopt;
    return std::string_view(vocab_[id].first);
  }
  size_t size() const override { return vocab_.size(); }
  uint64_t id_end() const override { return vocab_.size(); }

 private:
  Unigram() = default;

  // Appends one "<0xHH>" token per byte of `piece` if all of them exist.
  bool append_bytes(std::string_view piece, std::vector<uint32_t>& ids) const {
    // Remembers the length so that a missing byte token can undo the bytes already appended. The
    // caller then pushes the unknown id instead, never a partial spelling.
    size_t mark = ids.size();
    for (unsigned char b : piece) {
      auto it = ids_.find(byte_token(b));
      if (it == ids_.end()) {
        ids.resize(mark);
        return false;
      }
      ids.push_back(it->second);
    }
    return true;
  }

  std::vector<std::pair<std::string, double>> vocab_;
  IdMap ids_;
  PrefixTrie trie_;
  double min_score_ = 0;
  std::optional<uint32_t> unk_id_;
  bool byte_fallback_ = false;
};

// --------------------------------------------------------------------- BPE

class Bpe : public Model {
 public:
  static Result<std::unique_ptr<Model>> create(BpeConfig c) {
    auto m = std::unique_ptr<Bpe>(new Bpe(c.vocab));
    // Read before the prefix is moved into the model further down.
    const size_t prefix_len = c.continuing_subword_prefix ? c.continuing_subword_prefix->size() : 0;
    m->merges_.reserve(c.merges.size());
    if (c.merges.size() > std::numeric_limits<uint32_t>::max()) {
      return base::unexpected(Error::invalid_file("BPE model: too many merges"));
    }
    for (size_t rank = 0; rank < c.merges.size(); ++rank) {
      const std::string& a = c.merges[rank].first;
      const std::string& b = c.merges[rank].second;
      auto missing = [&](const std::string& t) {
        return base::unexpected(Error::invalid_file("BPE model: merge " + std::to_string(rank) + " (\"" + a +
                                                    "\", \"" + b + "\") uses \"" + t +
                                                    "\", which is not in the vocabulary"));
      };
      auto ida = m->vocab_.find(a);
      if (!ida) return missing(a);
      auto idb = m->vocab_.find(b);
      if (!idb) return missing(b);
      // The merged token is `a` followed by `b` without its continuation
      // prefix.
      if (b.size() < prefix_len || (prefix_len < b.size() && (static_cast<unsigned char>(b[prefix_len]) & 0xC0) == 0x80)) {
        return missing(b);
      }
      // With the prefix "##", "un" and "##do" merge into "undo", which must be in the vocabulary
      // as well.
      std::string merged = a + b.substr(prefix_len);
      auto idm = m->vocab_.find(merged);
      if (!idm) return missing(merged);
      // The position in the list is the priority, with 0 applied first. A pair listed twice keeps
      // its later rank.
      m->merges_.insert_or_assign(pair_key(*ida, *idb), MergeRule{static_cast<uint32_t>(rank), *idm});
    }
    m->unk_token_ = std::move(c.unk_token);
    m->prefix_ = std::move(c.continuing_subword_prefix);
    m->suffix_ = std::move(c.end_of_word_suffix);
    m->fuse_unk_ = c.fuse_unk;
    m->byte_fallback_ = c.byte_fallback;
    m->ignore_merges_ = c.ignore_merges;
    return std::unique_ptr<Model>(std::move(m));
  }

  // Splits the word into one symbol per character, or per byte on fallback, links the symbols into
  // a list, lets merge_all join them and emits the survivors. Nothing is written to ids before the
  // merges are done, so an error halfway leaves no trace.
  Status tokenize(std::string_view word, std::vector<uint32_t>& ids) const override {
    if (word.empty()) return {};
    // A word that is a vocabulary entry as a whole skips merging; other words still take the
    // normal path.
    if (ignore_merges_) {
      if (auto id = vocab_.find(word)) {
        ids.push_back(*id);
        return {};
      }
    }
    std::vector<Symbol> symbols;
    symbols.reserve(word.size());
    // Appends a symbol and links it to the one before it; -1 marks both ends of the list.
    auto add = [&](uint32_t id, size_t len) {
      int32_t n = static_cast<int32_t>(symbols.size());
      if (!symbols.empty()) symbols.back().next = n;
      symbols.push_back({id, n - 1, -1, len});
    };
    // A pending unknown token and the bytes it covers.
    bool unk = false;
    uint32_t unk_id = 0;
    size_t unk_len = 0;
    auto flush_unk = [&] {
      if (unk) add(unk_id, unk_len);
      unk = false;
    };
    std::string s;
    for (size_t i = 0; i < word.size();) {
      size_t b = i;
      unicode::next(word, i);
      const size_t byte_len = i - b;
      s.clear();
      // With the prefix "##" and the suffix "</w>", "cat" is looked up as "c", "##a" and
      // "##t</w>". A one-character word gets only the suffix.
      if (b != 0 && prefix_) s += *prefix_;
      s.append(word, b, byte_len);
      if (i == word.size() && suffix_) s += *suffix_;
      if (auto id = vocab_.find(s)) {
        // The pending unknown comes earlier in the text, so it must be added before this symbol.
        flush_unk();
        add(*id, byte_len);
        continue;
      }
      if (byte_fallback_) {
        std::vector<uint32_t> bytes;
        // The bytes of s include any prefix and suffix added above. The fallback is all or
        // nothing: one missing byte token leaves the size short and the unknown token is tried
        // instead.
        for (unsigned char c : s) {
          auto id = vocab_.find(byte_token(c));
          if (!id) break;
          bytes.push_back(*id);
        }
        if (bytes.size() == s.size()) {
          flush_unk();
          for (uint32_t id : bytes) add(id, 1);
          continue;
        }
      }
      // When a character is dropped, the symbols on either side of it become neighbours and can
      // merge.
      if (unk_token_) {
        // Looked up only when needed, so a model whose unknown token is not in the vocabulary
        // still builds and fails on the first character that requires it.
        auto id = vocab_.find(*unk_token_);
        if (!id) {
          return base::unexpected(Error::invalid_input("BPE model: unk_token \"" + *unk_token_ +
                                                       "\" is not in the vocabulary"));
        }
        // With fusing, consecutive unknown characters extend one pending symbol; without it, each
        // one flushes the previous and becomes its own symbol.
        if (unk && fuse_unk_) {
          unk_len += byte_len;
        } else {
          flush_unk();
          unk = true;
          unk_id = *id;
          unk_len = byte_len;
        }
      }
      // Without an unknown token the character is dropped.
    }
    flush_unk();
    merge_all(symbols);
    for (const Symbol& sym : symbols) {
      if (sym.len != 0) ids.push_back(sym.id);
    }
    return {};
  }

  std::optional<uint32_t> token_to_id(std::string_view t) const override { return vocab_.find(t); }
  std::optional<std::string_view> id_to_token(uint32_t id) const override { return vocab_.token(id); }
  size_t size() const override { return vocab_.size(); }
  uint64_t id_end() const override { return vocab_.id_end(); }

 private:
  // A node of a doubly linked list stored in a vector, with indices as links. Merging relinks
  // nodes but never erases them, so positions held in the queue stay valid.
  struct Symbol {
    uint32_t id;
    int32_t prev, next;
    // Only zero or non-zero matters to the code, so every symbol must be added with a non-zero
    // length.
    size_t len;  // 0 once merged into its left neighbour
  };
  struct MergeRule {
    uint32_t rank, new_id;
  };
  // A possible merge of the symbol at pos with its right neighbour, as it stood when queued. It
  // may be out of date when popped.
  struct Candidate {
    size_t pos;
    uint32_t rank, new_id;
  };

  explicit Bpe(const std::vector<std::pair<std::string, uint32_t>>& vocab) : vocab_(vocab) {}

  // Packs both ids without overlap, left one in the high half, so (a, b) and (b, a) are different
  // keys.
  static uint64_t pair_key(uint32_t a, uint32_t b) { return (uint64_t(a) << 32) | b; }

  const MergeRule* rule(uint32_t a, uint32_t b) const {
    auto it = merges_.find(pair_key(a, b));
    return it == merges_.end() ? nullptr : &it->second;
  }

  // Applies merges lowest rank first (leftmost among equal ranks) until none
  // applies.
  void merge_all(std::vector<Symbol>& sym) const {
    // priority_queue puts the element that orders last on top, so "greater" here yields the lowest
    // rank, then the leftmost position. With a rule for (a, a), "aaa" becomes "aa" "a".
    auto later = [](const Candidate& x, const Candidate& y) {
      return x.rank != y.rank ? x.rank > y.rank : x.pos > y.pos;
    };
    std::priority_queue<Candidate, std::vector<Candidate>, decltype(later)> queue(later);
    for (size_t i = 0; i + 1 < sym.size(); ++i) {
      if (const MergeRule* r = rule(sym[i].id, sym[i + 1].id)) queue.push({i, r->rank, r->new_id});
    }
    while (!queue.empty()) {
      Candidate top = queue.top();
      queue.pop();
      Symbol& cur = sym[top.pos];
      // The symbol was absorbed by its left neighbour, or it is now the last one and has nothing
      // to merge with.
      if (cur.len == 0 || cur.next < 0) continue;
      size_t next_pos = static_cast<size_t>(cur.next);
      Symbol right = sym[next_pos];
      // Skip entries made stale by earlier merges.
      const MergeRule* r = rule(cur.id, right.id);
      // Either side may have changed since queueing. If (a, b) was queued and b has since become
      // bc, the rule for (a, bc) is absent or normally gives another id, and the entry is dropped.
      if (!r || r->new_id != top.new_id) continue;
      cur.id = top.new_id;
      cur.len += right.len;
      cur.next = right.next;
      // The left symbol keeps its place and takes the new id; the right one stays in the vector,
      // but length 0 hides it from the queue check and from the output.
      sym[next_pos].len = 0;
      if (right.next >= 0 && static_cast<size_t>(right.next) < sym.size()) {
        sym[static_cast<size_t>(right.next)].prev = static_cast<int32_t>(top.pos);
      }
      // The new id creates new pairs with both neighbours, which were not in the queue before.
      // Without these pushes a merge could not build on an earlier one.
      if (cur.prev >= 0) {
        size_t p = static_cast<size_t>(cur.prev);
        if (const MergeRule* pr = rule(sym[p].id, cur.id)) queue.push({p, pr->rank, pr->new_id});
      }
      if (cur.next >= 0 && static_cast<size_t>(cur.next) < sym.size()) {
        if (const MergeRule* nr = rule(cur.id, sym[static_cast<size_t>(cur.next)].id)) {
          queue.push({top.pos, nr->rank, nr->new_id});
        }
      }
    }
  }

  Vocab vocab_;
  std::unordered_map<uint64_t, MergeRule> merges_;
  std::optional<std::string> unk_token_, prefix_, suffix_;
  bool fuse_unk_ = false, byte_fallback_ = false, ignore_merges_ = false;
};

// --------------------------------------------------------------- WordPiece

class WordPiece : public Model {
 public:
  static Result<std::unique_ptr<Model>> create(WordPieceConfig c) {
    auto m = std::unique_ptr<WordPiece>(new WordPiece(c.vocab));
    // Measured in bytes and including the prefix, to match how tokenize uses it.
    for (const auto& [tok, id] : c.vocab) m->longest_ = std::max(m->longest_, tok.size());
    m->unk_token_ = std::move(c.unk_token);
    m->prefix_ = std::move(c.continuing_subword_prefix);
    m->max_chars_ = c.max_input_chars_per_word;
    return std::unique_ptr<Model>(std::move(m));
  }

  // Takes the longest vocabulary entry at each position, shortening the candidate one character at
  // a time. With "un" and "##able", "unable" gives those two pieces. If any position has no match,
  // the whole word becomes a single unknown token.
  Status tokenize(std::string_view word, std::vector<uint32_t>& ids) const override {
    auto unknown = [&]() -> Status {
      auto id = vocab_.find(unk_token_);
      if (!id) {
        return base::unexpected(Error::invalid_input("WordPiece model: unk_token \"" + unk_token_ +
                                                     "\" is not in the vocabulary"));
      }
      ids.push_back(*id);
      return {};
    };
    // The limit counts characters, not bytes.
    if (unicode::char_count(word) > max_chars_) return unknown();
    size_t mark = ids.size();
    std::string candidate;
    for (size_t start = 0; start < word.size();) {
      // No piece is longer than the longest vocabulary entry.
      size_t end = word.size();
      // Pieces after the first carry the prefix, which uses up part of the length: with a longest
      // entry of 6 bytes and "##", at most 4 bytes of the word can match.
      size_t room = start > 0 ? (longest_ > prefix_.size() ? longest_ - prefix_.size() : 0) : longest_;
      if (end - start > room) {
        // The cut may land inside a UTF-8 character, so end moves back to a boundary. If that
        // leaves nothing, the search below is skipped and the word is unknown.
        end = start + room;
        while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
      }
      std::optional<uint32_t> found;
      while (start < end) {
        candidate.clear();
        if (start > 0) candidate = prefix_;
        candidate.append(word, start, end - start);
        if ((found = vocab_.find(candidate))) break;
        size_t char_start = 0;
        unicode::prev(word, end, &char_start);
        end = char_start;
      }
      if (!found) {
        // Removes the pieces already found for this word, but not ids the caller had before.
        ids.resize(mark);
        return unknown();
      }
      ids.push_back(*found);
      start = end;
    }
    return {};
  }

  std::optional<uint32_t> token_to_id(std::string_view t) const override { return vocab_.find(t); }
  std::optional<std::string_view> id_to_token(uint32_t id) const override { return vocab_.token(id); }
  size_t size() const override { return vocab_.size(); }
  uint64_t id_end() const override { return vocab_.id_end(); }

 private:
  explicit WordPiece(const std::vector<std::pair<std::string, uint32_t>>& vocab) : vocab_(vocab) {}
  Vocab vocab_;
  std::string unk_token_, prefix_;
  size_t max_chars_ = 100;
  size_t longest_ = 0;
};

// --------------------------------------------------------------- WordLevel

class WordLevel : public Model {
 public:
  explicit WordLevel(WordLevelConfig c) : vocab_(c.vocab), unk_token_(std::move(c.unk_token)) {}

  // The word is matched whole or not at all. An unknown token absent from the vocabulary causes an
  // error only when a word misses.
  Status tokenize(std::string_view word, std::vector<uint32_t>& ids) const override {
    if (auto id = vocab_.find(word)) {
      ids.push_back(*id);
      return {};
    }
    if (auto id = vocab_.find(unk_token_)) {
      ids.push_back(*id);
      return {};
    }
    return base::unexpected(Error::invalid_input("WordLevel model: unk_token \"" + unk_token_ +
                                                 "\" is not in the vocabulary"));
  }

  std::optional<uint32_t> token_to_id(std::string_view t) const override { return vocab_.find(t); }
  std::optional<std::string_view> id_to_token(uint32_t id) const override { return vocab_.token(id); }
  size_t size() const override { return vocab_.size(); }
  uint64_t id_end() const override { return vocab_.id_end(); }

 private:
  Vocab vocab_;
  std::string unk_token_;
};

}  // namespace

Result<std::unique_ptr<Model>> make_unigram(UnigramConfig config) { return Unigram::create(std::move(config)); }
Result<std::unique_ptr<Model>> make_bpe(BpeConfig config) { return Bpe::create(std::move(config)); }
Result<std::unique_ptr<Model>> make_word_piece(WordPieceConfig config) {
  return WordPiece::create(std::move(config));
}
Result<std::unique_ptr<Model>> make_word_level(WordLevelConfig config) {
  // Construction has no failure to report, so there is no create step and the result always holds
  // a model.
  return std::unique_ptr<Model>(new WordLevel(std::move(config)));
}

}  // namespace tokenizer
