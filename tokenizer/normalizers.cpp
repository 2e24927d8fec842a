/*
 * Builds text normalisers from configuration and runs them on a NormalizedString in place.
 * make_normalizer picks one implementation per config type and calls itself for the children of a
 * sequence. An implementation rewrites the text character by character, replaces pattern matches,
 * or collects a list of Change entries that accounts for the input in order and passes it to
 * transform, so alignment with the original text survives. Steps that can make the text longer
 * finish with a size check. The byte-to-character table behind the byte-level step also serves the
 * two conversion functions near the end.
 */
#include "tokenizer/normalizers.h"

#include <array>

#include "base/white_space.h"
#include "tokenizer/precompiled.h"
#include "tokenizer/unicode.h"

namespace tokenizer {
namespace {

// Largest text a normaliser may produce; stops inputs that expand without
// bound (some characters decompose into 18) from exhausting memory.
constexpr size_t kMaxNormalizedBytes = 64u << 20;

// Runs on a finished result, so it limits what reaches the next step, not the peak within one. A
// text of exactly the limit still passes.
Status check_size(const NormalizedString& s) {
  if (s.size() > kMaxNormalizedBytes) {
    return base::unexpected(Error::invalid_input("text grows too large under normalisation"));
  }
  return {};
}

// Appends the changes that replace `old_chars` input characters by `rep`.
// Characters dropped before any output exist are counted in `removed_first`
// when it is given.
void append_replacement(std::vector<Change>& dest, size_t* removed_first, size_t old_chars,
                        std::u32string_view rep) {
  for (char32_t c : rep) dest.push_back({c, 0});
  ptrdiff_t diff = static_cast<ptrdiff_t>(rep.size()) - static_cast<ptrdiff_t>(old_chars);
  if (diff > 0) {
    // The surplus characters at the end become insertions: one character replaced by "abc" gives
    // changes 0, 1, 1, which together consume one input character.
    for (ptrdiff_t k = 0; k < diff; ++k) dest[dest.size() - 1 - static_cast<size_t>(k)].change = 1;
  } else if (diff < 0) {
    if (!dest.empty()) {
      // Three characters replaced by "x" give x a change of -2. With an empty rep the last entry
      // belongs to an earlier replacement, so the difference is added to its change, not assigned;
      // an insertion's +1 minus one dropped character becomes 0, which consumes that character.
      dest.back().change += static_cast<int32_t>(diff);
    } else if (removed_first) {
      *removed_first += static_cast<size_t>(-diff);
    }
  }
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) out.push_back(unicode::next(s, i));
  return out;
}

// Each step sees the output of the one before it. The first error ends the run and leaves the
// earlier rewrites in place.
class SequenceNormalizer : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> items) : items_(std::move(items)) {}
  Status normalize(NormalizedString& s) const override {
    for (const auto& n : items_) RETURN_IF_ERROR(n->normalize(s));
    return {};
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> items_;
};

// Converts the edit spans into changes, which relies on the spans following the input in order.
// Unchanged spans map one to one; changed ones may grow, shrink or vanish. Already normalised text
// returns early with its alignment untouched, and oversized output is rejected before s is
// modified.
Status apply_form(unicode::Form form, NormalizedString& s) {
  std::string out;
  std::vector<unicode::EditSpan> spans;
  bool changed = false;
  RETURN_IF_ERROR(unicode::normalize(form, s.get(), out, spans, changed));
  if (!changed) return {};
  if (out.size() > kMaxNormalizedBytes) return check_size(NormalizedString(out));
  std::vector<Change> dest;
  dest.reserve(out.size());
  size_t removed_first = 0;
  const std::string& in = s.get();
  for (const auto& sp : spans) {
    std::string_view old_part = std::string_view(in).substr(sp.old_begin, sp.old_len);
    std::string_view new_part = std::string_view(out).substr(sp.new_begin, sp.new_len);
    if (!sp.changed) {
      for (size_t i = 0; i < new_part.size();) dest.push_back({unicode::next(new_part, i), 0});
    } else {
      append_replacement(dest, &removed_first, unicode::char_count(old_part), to_u32(new_part));
    }
  }
  s.transform(dest, removed_first);
  return {};
}

class FormNormalizer : public Normalizer {
 public:
  explicit FormNormalizer(unicode::Form form) : form_(form) {}
  Status normalize(NormalizedString& s) const override { return apply_form(form_, s); }

 private:
  unicode::Form form_;
};

void lowercase(NormalizedString& s) {
  std::string buf;
  s.map_chars([&](char32_t c, std::u32string& out) {
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
      return;
    }
    // The buffer is shared between calls to save allocations, and append_lowercase adds to it, so
    // it must be emptied for each character.
    buf.clear();
    unicode::append_lowercase(buf, c);
    for (size_t i = 0; i < buf.size();) out.push_back(unicode::next(buf, i));
  });
}

class LowercaseNormalizer : public Normalizer {
 public:
  Status normalize(NormalizedString& s) const override {
    lowercase(s);
    return check_size(s);
  }
};

// Nothing is decomposed here: a precomposed é is a letter, not a mark, and stays. To lose its
// accent it needs a decomposing step earlier in the sequence.
class StripAccentsNormalizer : public Normalizer {
 public:
  Status normalize(NormalizedString& s) const override {
    s.filter([](char32_t c) { return !unicode::is_mark(c); });
    return {};
  }
};

// White space is counted in characters, because transform counts characters too. For "  ab " with
// both sides on, lead is 2 and trail is 1, so dest holds a with 0 and b with -1, and transform
// skips the first two. Text that is all white space leaves dest empty and is cleared.
class StripNormalizer : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  Status normalize(NormalizedString& s) const override {
    const std::string& t = s.get();
    std::vector<char32_t> chars;
    for (size_t i = 0; i < t.size();) chars.push_back(unicode::next(t, i));
    size_t lead = 0, trail = 0;
    if (left_) {
      while (lead < chars.size() && base::unicode::is_white_space(chars[lead])) ++lead;
    }
    if (right_) {
      while (trail < chars.size() && base::unicode::is_white_space(chars[chars.size() - 1 - trail])) ++trail;
    }
    if (lead == 0 && trail == 0) return {};
    std::vector<Change> dest;
    size_t stop = lead >= chars.size() ? lead : chars.size() - trail;
    for (size_t i = lead; i < stop; ++i) dest.push_back({chars[i], 0});
    if (!dest.empty()) dest.back().change = -static_cast<int32_t>(trail);
    s.transform(dest, lead);
    return {};
  }

 private:
  bool left_, right_;
};

class ReplaceNormalizer : public Normalizer {
 public:
  ReplaceNormalizer(Pattern p, std::string content) : pattern_(std::move(p)), content_(std::move(content)) {}
  Status normalize(NormalizedString& s) const override {
    RETURN_IF_ERROR(s.replace(pattern_, content_));
    return check_size(s);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class PrependNormalizer : public Normalizer {
 public:
  explicit PrependNormalizer(std::string p) : prepend_(std::move(p)) {}
  Status normalize(NormalizedString& s) const override {
    if (!s.empty()) s.prepend(prepend_);
    return check_size(s);
  }

 private:
  std::string prepend_;
};

// Dropping comes first, then mapping to spaces. Tab, line feed, form feed and carriage return are
// left out of the dropped ranges so that the second pass can turn them into spaces. No character
// grows, so no size check is needed.
class NmtNormalizer : public Normalizer {
 public:
  Status normalize(NormalizedString& s) const override {
    s.filter([](char32_t c) {
      return !((c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0x8F ||
               c == 0x9F);
    });
    s.map_chars([](char32_t c, std::u32string& out) {
      bool space = c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 || (c >= 0x200B && c <= 0x200F) ||
                   c == 0x2028 || c == 0x2029 || c == 0x2581 || c == 0xFEFF || c == 0xFFFD;
      out.push_back(space ? U' ' : c);
    });
    return {};
  }
};

// Covers ideographs only; kana and Hangul syllables lie outside these ranges, so they get no
// spaces around them.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

class BertNormalizer : public Normalizer {
 public:
  // When strip_accents is not set, it follows the lowercase setting.
  explicit BertNormalizer(const NormalizerConfig& c)
      : clean_(c.clean_text),
        chinese_(c.handle_chinese_chars),
        strip_accents_(c.strip_accents.value_or(c.lowercase)),
        lowercase_(c.lowercase) {}

  Status normalize(NormalizedString& s) const override {
    if (clean_) {
      s.filter([](char32_t c) {
        // Tab and line breaks are control characters as well; they are spared here so that the
        // next pass can make them spaces instead of joining the words around them.
        bool control = c != '\t' && c != '\n' && c != '\r' && unicode::is_other(c);
        return !(c == 0 || c == 0xFFFD || control);
      });
      s.map_chars([](char32_t c, std::u32string& out) {
        bool ws = c == '\t' || c == '\n' || c == '\r' || base::unicode::is_white_space(c);
        out.push_back(ws ? U' ' : c);
      });
    }
    if (chinese_) {
      std::vector<Change> dest;
      bool any = false;
      const std::string& t = s.get();
      for (size_t i = 0; i < t.size();) {
        char32_t c = unicode::next(t, i);
        if (is_chinese_char(c)) {
          any = true;
          // "a中b" becomes "a 中 b". The first space takes the ideograph's place and the other two
          // entries are insertions, so all three align to the ideograph.
          dest.push_back({U' ', 0});
          dest.push_back({c, 1});
          dest.push_back({U' ', 1});
        } else {
          dest.push_back({c, 0});
        }
      }
      if (any) s.transform(dest, 0);
    }
    if (strip_accents_) {
      // Decomposition splits é into e and a combining accent, which the filter can then remove.
      // Nothing recomposes the text afterwards, so it stays decomposed.
      RETURN_IF_ERROR(apply_form(unicode::Form::kNFD, s));
      s.filter([](char32_t c) { return !unicode::is_nonspacing_mark(c); });
    }
    if (lowercase_) lowercase(s);
    return check_size(s);
  }

 private:
  bool clean_, chinese_, strip_accents_, lowercase_;
};

class PrecompiledNormalizer : public Normalizer {
 public:
  explicit PrecompiledNormalizer(CharsMap map) : map_(std::move(map)) {}

  Status normalize(NormalizedString& s) const override {
    const std::string& t = s.get();
    if (t.empty()) return {};
    ASSIGN_OR_RETURN(std::vector<size_t> bounds, unicode::grapheme_boundaries(t));
    std::vector<Change> dest;
    dest.reserve(t.size());
    bool modified = false;
    std::string_view text(t);
    for (size_t g = 0; g + 1 < bounds.size(); ++g) {
      std::string_view cluster = text.substr(bounds[g], bounds[g + 1] - bounds[g]);
      // Short clusters are looked up whole (the map holds multi-character
      // keys such as a letter with its combining mark) ...
      if (cluster.size() < 6) {
        if (auto rep = map_.transform(cluster)) {
          modified = true;
          append_replacement(dest, nullptr, unicode::char_count(cluster), to_u32(*rep));
          continue;
        }
      }
      // ... otherwise, or when nothing matched, character by character.
      for (size_t i = 0; i < cluster.size();) {
        size_t b = i;
        char32_t c = unicode::next(cluster, i);
        if (auto rep = map_.transform(cluster.substr(b, i - b))) {
          modified = true;
          append_replacement(dest, nullptr, 1, to_u32(*rep));
        } else {
          dest.push_back({c, 0});
        }
      }
    }
    // The clusters are views into the text of s, so the rewrite has to wait until all of them have
    // been read.
    if (modified) s.transform(dest, 0);
    return check_size(s);
  }

 private:
  CharsMap map_;
};

// Maps each byte to a distinct character, which makes the mapping reversible. Bytes in the listed
// ranges stand for themselves; the other 68 are numbered from 0x100 in byte order. Space (0x20)
// has 32 such bytes before it and becomes 0x120, and the last one, 0xAD, becomes 0x143.
const std::array<char32_t, 256>& byte_table() {
  static const std::array<char32_t, 256> table = [] {
    std::array<char32_t, 256> t{};
    char32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      t[static_cast<size_t>(b)] = printable ? static_cast<char32_t>(b) : next++;
    }
    return t;
  }();
  return table;
}

// Writes one character per input byte. The bytes after the first count as insertions, so all of
// them align to the character they came from: é (C3 A9) becomes two characters with the same
// offset.
class ByteLevelNormalizer : public Normalizer {
 public:
  Status normalize(NormalizedString& s) const override {
    const std::string& t = s.get();
    std::vector<Change> dest;
    dest.reserve(t.size());
    for (size_t i = 0; i < t.size();) {
      size_t n = unicode::seq_len(static_cast<unsigned char>(t[i]));
      for (size_t k = 0; k < n && i + k < t.size(); ++k) {
        dest.push_back({byte_to_char(static_cast<uint8_t>(t[i + k])), k == 0 ? 0 : 1});
      }
      i += n;
    }
    s.transform(dest, 0);
    return check_size(s);
  }
};

}  // namespace

char32_t byte_to_char(uint8_t b) { return byte_table()[b]; }

int char_to_byte(char32_t c) {
  // 0x21 and 0x143 are the lowest and highest characters the table produces, so this also keeps
  // the index inside the array. Values in between that stand for no byte, such as 0xAD, give -1
  // from the array.
  if (c < 0x21 || c > 0x143) return -1;
  static const std::array<int16_t, 0x144> inverse = [] {
    std::array<int16_t, 0x144> inv{};
    inv.fill(-1);
    for (int b = 0; b < 256; ++b) inv[byte_table()[static_cast<size_t>(b)]] = static_cast<int16_t>(b);
    return inv;
  }();
  return inverse[c];
}

// Patterns are compiled and character maps parsed here, so a bad configuration fails at
// construction and not on the first text. One failing child fails the whole sequence.
Result<std::unique_ptr<Normalizer>> make_normalizer(const NormalizerConfig& c) {
  using T = NormalizerConfig::Type;
  switch (c.type) {
    case T::kSequence: {
      std::vector<std::unique_ptr<Normalizer>> items;
      for (const auto& child : c.children) {
        ASSIGN_OR_RETURN(auto n, make_normalizer(child));
        items.push_back(std::move(n));
      }
      return std::unique_ptr<Normalizer>(new SequenceNormalizer(std::move(items)));
    }
    case T::kNFC: return std::unique_ptr<Normalizer>(new FormNormalizer(unicode::Form::kNFC));
    case T::kNFD: return std::unique_ptr<Normalizer>(new FormNormalizer(unicode::Form::kNFD));
    case T::kNFKC: return std::unique_ptr<Normalizer>(new FormNormalizer(unicode::Form::kNFKC));
    case T::kNFKD: return std::unique_ptr<Normalizer>(new FormNormalizer(unicode::Form::kNFKD));
    case T::kLowercase: return std::unique_ptr<Normalizer>(new LowercaseNormalizer());
    case T::kStripAccents: return std::unique_ptr<Normalizer>(new StripAccentsNormalizer());
    case T::kStrip: return std::unique_ptr<Normalizer>(new StripNormalizer(c.strip_left, c.strip_right));
    case T::kReplace: {
      ASSIGN_OR_RETURN(Pattern p, make_pattern(c.pattern));
      return std::unique_ptr<Normalizer>(new ReplaceNormalizer(std::move(p), c.content));
    }
    case T::kPrepend: return std::unique_ptr<Normalizer>(new PrependNormalizer(c.prepend));
    case T::kNmt: return std::unique_ptr<Normalizer>(new NmtNormalizer());
    case T::kBert: return std::unique_ptr<Normalizer>(new BertNormalizer(c));
    case T::kPrecompiled: {
      ASSIGN_OR_RETURN(CharsMap map, CharsMap::parse(c.charsmap));
      return std::unique_ptr<Normalizer>(new PrecompiledNormalizer(std::move(map)));
    }
    case T::kByteLevel: return std::unique_ptr<Normalizer>(new ByteLevelNormalizer());
  }
  return base::unexpected(Error::unsupported("unknown normalizer"));
}

}  // namespace tokenizer
