/*
 * Finds matches in text, and rewrites or cuts strings while keeping, for each byte, the original
 * offset of the character it came from. A Pattern turns text into an ordered list of matches and
 * gaps, and both replacement and splitting work from that list. Character edits are described as
 * Change lists and applied by transform_range, which walks the old text and the new characters in
 * step. The piece list hands unresolved pieces to callbacks and passes resolved ones through. Text
 * is stepped through by UTF-8 lead bytes, so byte ranges must fall on character boundaries.
 */
#include "tokenizer/normalized.h"

#include <utility>

#include "tokenizer/unicode.h"

namespace tokenizer {

// ---------------------------------------------------------------- Pattern

Pattern Pattern::literal(std::string s) {
  Pattern p;
  p.kind_ = Kind::kLiteral;
  p.literal_ = std::move(s);
  return p;
}

Pattern Pattern::regex(Regex r) {
  Pattern p;
  p.kind_ = Kind::kRegex;
  p.regex_ = std::move(r);
  return p;
}

Pattern Pattern::chars(std::function<bool(char32_t)> pred) {
  Pattern p;
  p.kind_ = Kind::kChars;
  p.pred_ = std::move(pred);
  return p;
}

Pattern Pattern::one_char(char32_t c) {
  return chars([c](char32_t x) { return x == c; });
}

// Toggles the flag on a copy, so inverting twice restores the original meaning. A whole gap
// becomes one match, however many characters it holds.
Pattern Pattern::inverted() const {
  Pattern p = *this;
  p.invert_ = !invert_;
  return p;
}

namespace {

// Turns match ranges into matches plus the gaps between them.
std::vector<Match> with_gaps(const std::vector<std::pair<size_t, size_t>>& found, size_t size) {
  std::vector<Match> out;
  out.reserve(found.size() * 2 + 1);
  size_t prev = 0;
  for (auto [b, e] : found) {
    // Expects ascending ranges that do not overlap. Touching ranges get no gap between them: size
    // 5 with [1,2) and [2,4) gives gap [0,1), both matches, then gap [4,5).
    if (prev != b) out.push_back({prev, b, false});
    out.push_back({b, e, true});
    prev = e;
  }
  if (prev != size) out.push_back({prev, size, false});
  return out;
}

}  // namespace

Result<std::vector<Match>> Pattern::find_matches(std::string_view text) const {
  std::vector<Match> out;
  if (text.empty()) {
    // This returns before the inversion step at the end, so the flag has to be applied here.
    out.push_back({0, 0, invert_});
    return out;
  }
  switch (kind_) {
    case Kind::kLiteral: {
      // An empty literal matches nothing. Searching for it would return the same position each
      // time, and the loop below would never advance.
      if (literal_.empty()) {
        out.push_back({0, text.size(), false});
        break;
      }
      std::vector<std::pair<size_t, size_t>> found;
      for (size_t pos = text.find(literal_); pos != std::string_view::npos;
           pos = text.find(literal_, pos + literal_.size())) {
        found.emplace_back(pos, pos + literal_.size());
      }
      out = with_gaps(found, text.size());
      break;
    }
    case Kind::kRegex: {
      std::vector<std::pair<size_t, size_t>> found;
      RETURN_IF_ERROR(regex_->find_all(text, found));
      out = with_gaps(found, text.size());
      break;
    }
    case Kind::kChars: {
      size_t last = 0;
      for (size_t i = 0; i < text.size();) {
        size_t b = i;
        char32_t c = unicode::next(text, i);
        if (pred_(c)) {
          if (last < b) out.push_back({last, b, false});
          out.push_back({b, i, true});
          last = i;
        }
      }
      if (last < text.size()) out.push_back({last, text.size(), false});
      break;
    }
  }
  if (invert_) {
    for (Match& m : out) m.is_match = !m.is_match;
  }
  return out;
}

Result<Pattern> make_pattern(const PatternConfig& p) {
  if (!p.is_regex) return Pattern::literal(p.text);
  ASSIGN_OR_RETURN(Regex r, Regex::compile(p.text));
  return Pattern::regex(std::move(r));
}

// ------------------------------------------------------ NormalizedString

NormalizedString::NormalizedString(std::string_view original) : text_(original), align_(original.size()) {
  // Every byte of a multi-byte character gets the offset of its first byte: "éa" gives {0, 0, 2}.
  for (size_t i = 0; i < original.size();) {
    size_t n = unicode::seq_len(static_cast<unsigned char>(original[i]));
    for (size_t k = 0; k < n && i + k < original.size(); ++k) align_[i + k] = static_cast<uint32_t>(i);
    i += n;
  }
}

// The old text_ and align_ are read through off and must stay intact until the loop is done. On
// "abc" with dest x:0, y:+1, z:-1, x takes offset 0 from a, y shares it, and z takes offset 1 from
// b and swallows c, giving alignment {0, 0, 1}. The whole range is replaced, so old characters
// that dest does not account for disappear.
void NormalizedString::transform_range(size_t begin, size_t end, const std::vector<Change>& dest,
                                       size_t removed_first) {
  auto char_at = [&](size_t off) { return unicode::seq_len(static_cast<unsigned char>(text_[off])); };
  size_t off = begin;
  for (size_t k = 0; k < removed_first && off < end; ++k) off += char_at(off);
  std::string out;
  out.reserve(dest.size());
  std::vector<uint32_t> al;
  al.reserve(dest.size());
  for (const Change& ch : dest) {
    uint32_t a;
    if (ch.change > 0) {
      // An inserted character shares the alignment of the one before it.
      a = off < 1 ? 0 : align_[off - 1];
    } else {
      a = off < align_.size() ? align_[off] : (align_.empty() ? 0 : align_.back());
      if (off < end) off += char_at(off);
      for (int32_t k = 0; k < -ch.change && off < end; ++k) off += char_at(off);
    }
    size_t before = out.size();
    unicode::append_utf8(out, ch.c);
    al.insert(al.end(), out.size() - before, a);
  }
  text_.replace(begin, end - begin, out);
  align_.erase(align_.begin() + static_cast<ptrdiff_t>(begin), align_.begin() + static_cast<ptrdiff_t>(end));
  align_.insert(align_.begin() + static_cast<ptrdiff_t>(begin), al.begin(), al.end());
}

void NormalizedString::map_chars(const std::function<void(char32_t, std::u32string&)>& fn) {
  std::vector<Change> dest;
  dest.reserve(text_.size());
  size_t removed_first = 0;
  bool changed = false;
  std::u32string rep;
  for (size_t i = 0; i < text_.size();) {
    char32_t c = unicode::next(text_, i);
    rep.clear();
    fn(c, rep);
    if (rep.size() != 1 || rep[0] != c) changed = true;
    if (rep.empty()) {
      // A dropped character is charged to the last output character, or counted as leading when
      // there is none. Dropping x from "xaxb" gives removed_first 1, a with -1 and b with 0. If
      // the last output was an insertion, its +1 becomes 0 and it takes the dropped character's
      // place instead.
      if (dest.empty()) {
        ++removed_first;
      } else {
        dest.back().change -= 1;
      }
      continue;
    }
    for (size_t k = 0; k < rep.size(); ++k) dest.push_back({rep[k], k == 0 ? 0 : 1});
  }
  if (changed) transform(dest, removed_first);
}

void NormalizedString::filter(const std::function<bool(char32_t)>& keep) {
  map_chars([&](char32_t c, std::u32string& out) {
    if (keep(c)) out.push_back(c);
  });
}

// Only the first character is rewritten: the start of s replaces it, then the rest of s and the
// old first character follow as insertions. All of them therefore share that character's
// alignment.
void NormalizedString::prepend(std::string_view s) {
  if (text_.empty() || s.empty()) return;
  size_t i = 0;
  char32_t first = unicode::next(text_, i);
  std::vector<Change> dest;
  for (size_t k = 0; k < s.size();) {
    char32_t c = unicode::next(s, k);
    dest.push_back({c, dest.empty() ? 0 : 1});
  }
  dest.push_back({first, 1});
  transform_range(0, i, dest, 0);
}

Status NormalizedString::replace(const Pattern& pattern, std::string_view content) {
  ASSIGN_OR_RETURN(std::vector<Match> matches, pattern.find_matches(text_));
  bool any = false;
  for (const Match& m : matches) any |= m.is_match;
  if (!any) return {};
  // One pass over the text: inserted content shares the alignment of the
  // last byte it replaces (of the byte before it for an empty match).
  std::string out;
  std::vector<uint32_t> al;
  out.reserve(text_.size());
  al.reserve(text_.size());
  for (const Match& m : matches) {
    if (!m.is_match) {
      out.append(text_, m.begin, m.end - m.begin);
      al.insert(al.end(), align_.begin() + static_cast<ptrdiff_t>(m.begin),
                align_.begin() + static_cast<ptrdiff_t>(m.end));
      continue;
    }
    uint32_t a = m.end == 0 ? 0 : align_[m.end - 1];
    out.append(content);
    al.insert(al.end(), content.size(), a);
  }
  text_ = std::move(out);
  align_ = std::move(al);
  return {};
}

// Alignments are relative to shift_, so they are rebased on the slice's first byte and the base
// moves into shift_. Slicing [3,5) of a fresh "ab cd" gives alignment {0, 1} and shift 3; slicing
// [1,2) of that gives {0} and shift 4.
NormalizedString NormalizedString::slice(size_t begin, size_t end) const {
  NormalizedString s;
  s.text_ = text_.substr(begin, end - begin);
  if (begin >= end) {
    s.shift_ = shift_ + begin;
    return s;
  }
  uint32_t base = align_[begin];
  s.align_.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) s.align_.push_back(align_[i] >= base ? align_[i] - base : 0);
  s.shift_ = shift_ + base;
  return s;
}

// For "a--b" split at each single '-', isolated gives a, -, -, b; removed gives a, b; contiguous
// gives a, --, b; merged with previous gives a-, -, b; merged with next gives a, -, -b. In the
// merged modes only the match touching the gap joins it.
Result<std::vector<NormalizedString>> NormalizedString::split(const Pattern& pattern,
                                                              SplitBehavior behavior) const {
  ASSIGN_OR_RETURN(std::vector<Match> matches, pattern.find_matches(text_));
  // (begin, end, remove)
  struct Span {
    size_t begin, end;
    bool remove;
  };
  std::vector<Span> spans;
  spans.reserve(matches.size());
  switch (behavior) {
    case SplitBehavior::kIsolated:
      for (const Match& m : matches) spans.push_back({m.begin, m.end, false});
      break;
    case SplitBehavior::kRemoved:
      for (const Match& m : matches) spans.push_back({m.begin, m.end, m.is_match});
      break;
    case SplitBehavior::kContiguous: {
      bool prev = false;
      for (const Match& m : matches) {
        if (m.is_match == prev && !spans.empty()) {
          spans.back().end = m.end;
        } else {
          spans.push_back({m.begin, m.end, false});
        }
        prev = m.is_match;
      }
      break;
    }
    case SplitBehavior::kMergedWithPrevious: {
      bool prev = false;
      for (const Match& m : matches) {
        if (m.is_match && !prev && !spans.empty()) {
          spans.back().end = m.end;
        } else {
          spans.push_back({m.begin, m.end, false});
        }
        prev = m.is_match;
      }
      break;
    }
    case SplitBehavior::kMergedWithNext: {
      bool prev = false;
      // Going backwards means the following gap is already in spans when a match comes up. The
      // list is reversed afterwards to put the pieces back in text order.
      for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        if (it->is_match && !prev && !spans.empty()) {
          spans.back().begin = it->begin;
        } else {
          spans.push_back({it->begin, it->end, false});
        }
        prev = it->is_match;
      }
      std::vector<Span> fwd(spans.rbegin(), spans.rend());
      spans = std::move(fwd);
      break;
    }
  }
  std::vector<NormalizedString> out;
  out.reserve(spans.size());
  for (const Span& s : spans) {
    if (!s.remove) out.push_back(slice(s.begin, s.end));
  }
  return out;
}

// ---------------------------------------------------- PreTokenizedString

PreTokenizedString::PreTokenizedString(std::string_view text) {
  pieces_.push_back({NormalizedString(text), std::nullopt});
}

// The new list replaces the old one only after every piece succeeded. Texts are moved into fn,
// though, so after an error the pieces already handed over are spent.
Status PreTokenizedString::split(const std::function<Result<std::vector<Piece>>(NormalizedString&&)>& fn) {
  std::vector<Piece> out;
  out.reserve(pieces_.size());
  for (Piece& p : pieces_) {
    if (p.token_id) {
      out.push_back(std::move(p));
      continue;
    }
    ASSIGN_OR_RETURN(std::vector<Piece> parts, fn(std::move(p.text)));
    for (Piece& q : parts) {
      if (!q.text.empty()) out.push_back(std::move(q));
    }
  }
  pieces_ = std::move(out);
  return {};
}

Status PreTokenizedString::split_plain(
    const std::function<Result<std::vector<NormalizedString>>(NormalizedString&&)>& fn) {
  return split([&](NormalizedString&& s) -> Result<std::vector<Piece>> {
    ASSIGN_OR_RETURN(std::vector<NormalizedString> parts, fn(std::move(s)));
    std::vector<Piece> out;
    out.reserve(parts.size());
    for (NormalizedString& n : parts) out.push_back({std::move(n), std::nullopt});
    return out;
  });
}

Status PreTokenizedString::normalize(const std::function<Status(NormalizedString&)>& fn) {
  for (Piece& p : pieces_) {
    if (!p.token_id) RETURN_IF_ERROR(fn(p.text));
  }
  return {};
}

}  // namespace tokenizer
