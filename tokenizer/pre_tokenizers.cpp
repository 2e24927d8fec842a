/*
 * Cuts text pieces into the words the model later takes one at a time. make_pre_tokenizer turns a
 * config, recursively for sequences, into objects that hold only their settings; what changes
 * during a run is the PreTokenizedString passed in. Each splitter hands split_plain a callback
 * that takes over one piece and returns the pieces to put in its place, so steps run one after
 * another work on each other's output. The byte-level step adds a second pass that rewrites
 * characters after the cutting is done.
 */
#include "tokenizer/pre_tokenizers.h"

#include "base/white_space.h"
#include "tokenizer/normalizers.h"
#include "tokenizer/unicode.h"

namespace tokenizer {

// Alternatives are tried left to right, so the lower-case contractions win over the general runs.
// ` ?` lets a word carry one leading space, and `\s+(?!\S)` gives back the last space of a run for
// that purpose: "a", two spaces, "b" is cut into "a", " " and " b". The final `\s+` catches what
// the look-ahead refuses, such as a single newline before a letter.
const char kByteLevelPattern[] =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

namespace {

using Pieces = Result<std::vector<NormalizedString>>;

bool is_bert_punctuation(char32_t c) {
  // The ASCII ranges also take in symbols that Unicode does not class as punctuation, such as `$`,
  // `+` and `^`.
  bool ascii = (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
               (c >= 0x7B && c <= 0x7E);
  return ascii || unicode::is_punctuation(c);
}

class SequencePreTokenizer : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> items) : items_(std::move(items)) {}
  Status pre_tokenize(PreTokenizedString& s) const override {
    // Order matters, as each item sees the pieces left by the one before. An error stops the loop
    // with the earlier items' changes still in `s`; an empty list succeeds and changes nothing.
    for (const auto& p : items_) RETURN_IF_ERROR(p->pre_tokenize(s));
    return {};
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> items_;
};

// Splits every piece on `pattern` with `behavior`.
class PatternPreTokenizer : public PreTokenizer {
 public:
  PatternPreTokenizer(Pattern p, SplitBehavior b) : pattern_(std::move(p)), behavior_(b) {}
  Status pre_tokenize(PreTokenizedString& s) const override {
    return s.split_plain([&](NormalizedString&& n) -> Pieces { return n.split(pattern_, behavior_); });
  }

 private:
  Pattern pattern_;
  SplitBehavior behavior_;
};

class MetaspacePreTokenizer : public PreTokenizer {
 public:
  MetaspacePreTokenizer(char32_t replacement, PrependScheme scheme, bool split)
      : replacement_(replacement), rep_(unicode::to_utf8(replacement)), scheme_(scheme), split_(split) {}

  Status pre_tokenize(PreTokenizedString& s) const override {
    return s.split_plain([&](NormalizedString&& n) -> Pieces {
      // Must come before the test below: " a" has by then become the replacement plus "a", so a
      // leading space counts as the prefix and no second one is added.
      RETURN_IF_ERROR(n.replace(Pattern::one_char(U' '), rep_));
      bool starts = n.get().compare(0, rep_.size(), rep_) == 0;
      // kFirst looks at the position in the original text, so a piece cut from further along gets
      // no prefix even if it is the first one handled here.
      if (!starts && (scheme_ == PrependScheme::kAlways ||
                      (scheme_ == PrependScheme::kFirst && n.original_start() == 0))) {
        n.prepend(rep_);
      }
      // Each replacement character opens a new piece: with `_` as the replacement, "_a_b" gives
      // "_a" and "_b".
      if (split_) return n.split(Pattern::one_char(replacement_), SplitBehavior::kMergedWithNext);
      // push_back moves the piece in; a braced initialiser list would copy it.
      std::vector<NormalizedString> one;
      one.push_back(std::move(n));
      return one;
    });
  }

 private:
  char32_t replacement_;
  // UTF-8 form of replacement_, for comparing and prefixing bytes; the split works on the code
  // point.
  std::string rep_;
  PrependScheme scheme_;
  bool split_;
};

// Keeps maximal runs of word characters and maximal runs of other non-space
// characters; drops white space.
class WhitespacePreTokenizer : public PreTokenizer {
 public:
  Status pre_tokenize(PreTokenizedString& s) const override {
    return s.split_plain([](NormalizedString&& n) -> Pieces {
      const std::string& t = n.get();
      std::vector<NormalizedString> out;
      // A run is cut only when the class changes. For "ab, c" the comma closes [0, 2), the space
      // closes [2, 3) and sets the class to -1, and "c" opens a run at 4 that is closed after the
      // loop.
      size_t run_begin = 0;
      int run_class = -1;  // 0 word, 1 other, -1 none
      for (size_t i = 0; i < t.size();) {
        // next() moves `i` past the character, so its start is kept for use as the cut position.
        size_t b = i;
        char32_t c = unicode::next(t, i);
        int cls = unicode::is_word(c) ? 0 : base::unicode::is_white_space(c) ? -1 : 1;
        if (cls != run_class) {
          if (run_class >= 0) out.push_back(n.slice(run_begin, b));
          run_begin = b;
          run_class = cls;
        }
      }
      // The last run has no class change after it to close it. Empty or all-white text has no open
      // run here and gives no pieces.
      if (run_class >= 0) out.push_back(n.slice(run_begin, t.size()));
      return out;
    });
  }
};

class BertPreTokenizer : public PreTokenizer {
 public:
  Status pre_tokenize(PreTokenizedString& s) const override {
    Pattern ws = Pattern::chars(base::unicode::is_white_space);
    Pattern punct = Pattern::chars(is_bert_punctuation);
    // White space goes first, then punctuation is cut out of what remains: "Hi, you" becomes "Hi,"
    // and "you", then "Hi", "," and "you".
    RETURN_IF_ERROR(s.split_plain(
        [&](NormalizedString&& n) -> Pieces { return n.split(ws, SplitBehavior::kRemoved); }));
    return s.split_plain(
        [&](NormalizedString&& n) -> Pieces { return n.split(punct, SplitBehavior::kIsolated); });
  }
};

class ByteLevelPreTokenizer : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool add_prefix_space, std::optional<Pattern> words)
      : add_prefix_space_(add_prefix_space), words_(std::move(words)) {}

  Status pre_tokenize(PreTokenizedString& s) const override {
    // Words are cut before bytes are mapped because the pattern has to see real letters and
    // spaces; after the mapping a space is a different, printable character.
    RETURN_IF_ERROR(s.split_plain([&](NormalizedString&& n) -> Pieces {
      // Applies to each piece handed in, not just the first, unless it already starts with a
      // space.
      if (add_prefix_space_ && n.get().compare(0, 1, " ") != 0) n.prepend(" ");
      if (words_) return n.split(*words_, SplitBehavior::kIsolated);
      std::vector<NormalizedString> one;
      one.push_back(std::move(n));
      return one;
    }));
    return s.normalize([](NormalizedString& n) -> Status {
      const std::string& t = n.get();
      std::vector<Change> dest;
      dest.reserve(t.size());
      for (size_t i = 0; i < t.size();) {
        size_t len = unicode::seq_len(static_cast<unsigned char>(t[i]));
        // The second bound keeps the read inside the string if the length implied by the lead byte
        // runs past its end.
        for (size_t k = 0; k < len && i + k < t.size(); ++k) {
          // One entry per byte, with 0 on a character's first byte and 1 on the others, so the
          // zeros count the source characters. "é" (C3 A9) gives two entries, marked 0 and 1.
          dest.push_back({byte_to_char(static_cast<uint8_t>(t[i + k])), k == 0 ? 0 : 1});
        }
        i += len;
      }
      n.transform(dest, 0);
      return {};
    });
  }

 private:
  bool add_prefix_space_;
  // Unset when the config turns the regex off; pieces then pass through uncut.
  std::optional<Pattern> words_;
};

class FixedLengthPreTokenizer : public PreTokenizer {
 public:
  explicit FixedLengthPreTokenizer(size_t length) : length_(length) {}
  Status pre_tokenize(PreTokenizedString& s) const override {
    return s.split_plain([&](NormalizedString&& n) -> Pieces {
      const std::string& t = n.get();
      std::vector<NormalizedString> out;
      size_t start = 0, count = 0;
      // Steps by whole characters, so a cut never lands inside a multi-byte sequence. The cut is
      // made on meeting the character after a full piece: with length 2, "abcde" gives "ab" at 2,
      // "cd" at 4, and "e" after the loop.
      for (size_t i = 0; i < t.size(); i += unicode::seq_len(static_cast<unsigned char>(t[i]))) {
        if (count == length_) {
          out.push_back(n.slice(start, i));
          start = i;
          count = 0;
        }
        ++count;
      }
      if (start < t.size()) out.push_back(n.slice(start, t.size()));
      return out;
    });
  }

 private:
  size_t length_;
};

std::unique_ptr<PreTokenizer> split_on(Pattern p, SplitBehavior b) {
  return std::make_unique<PatternPreTokenizer>(std::move(p), b);
}

}  // namespace

Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const PreTokenizerConfig& c) {
  using T = PreTokenizerConfig::Type;
  switch (c.type) {
    case T::kSequence: {
      std::vector<std::unique_ptr<PreTokenizer>> items;
      for (const auto& child : c.children) {
        // A child that cannot be built fails the whole sequence.
        ASSIGN_OR_RETURN(auto p, make_pre_tokenizer(child));
        items.push_back(std::move(p));
      }
      return std::unique_ptr<PreTokenizer>(new SequencePreTokenizer(std::move(items)));
    }
    case T::kMetaspace:
      return std::unique_ptr<PreTokenizer>(new MetaspacePreTokenizer(c.replacement, c.prepend_scheme, c.split));
    case T::kWhitespace: return std::unique_ptr<PreTokenizer>(new WhitespacePreTokenizer());
    // Unlike kWhitespace, punctuation stays attached: "a,b c" gives "a,b" and "c", not "a", ",",
    // "b" and "c".
    case T::kWhitespaceSplit: return split_on(Pattern::chars(base::unicode::is_white_space), SplitBehavior::kRemoved);
    case T::kBert: return std::unique_ptr<PreTokenizer>(new BertPreTokenizer());
    case T::kSplit: {
      ASSIGN_OR_RETURN(Pattern p, make_pattern(c.pattern));
      return split_on(c.invert ? p.inverted() : std::move(p), c.behavior);
    }
    case T::kPunctuation: return split_on(Pattern::chars(is_bert_punctuation), c.behavior);
    case T::kDigits:
      // "a12" gives "a", "1", "2" with individual digits and "a", "12" without.
      return split_on(Pattern::chars(unicode::is_numeric),
                      c.individual_digits ? SplitBehavior::kIsolated : SplitBehavior::kContiguous);
    case T::kByteLevel: {
      std::optional<Pattern> words;
      if (c.use_regex) {
        // Compiled once here, so encoding does not pay for it again.
        ASSIGN_OR_RETURN(Regex r, Regex::compile(kByteLevelPattern));
        words = Pattern::regex(std::move(r));
      }
      return std::unique_ptr<PreTokenizer>(new ByteLevelPreTokenizer(c.add_prefix_space, std::move(words)));
    }
    case T::kCharDelimiterSplit: return split_on(Pattern::one_char(c.delimiter), SplitBehavior::kRemoved);
    case T::kFixedLength: return std::unique_ptr<PreTokenizer>(new FixedLengthPreTokenizer(c.length));
  }
  // Reached only if `type` holds a value outside the enum, as each case above returns.
  return base::unexpected(Error::unsupported("unknown pre-tokenizer"));
}

}  // namespace tokenizer
