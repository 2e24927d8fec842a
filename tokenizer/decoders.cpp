/*
 * Turns token strings back into readable text through a set of small list-to-list steps.
 * make_decoder picks the class for a config and, for a sequence, builds the children first;
 * decode_chain then hands the list from step to step by move. Most steps rewrite each token in its
 * place, while the byte-level and fusing ones return a single string and the byte-fallback and CTC
 * ones can return fewer tokens than they got. Order in a sequence therefore matters: a step with a
 * rule for the first or last token sees the list its predecessor left. Decoding changes no member,
 * so the list is the only state that moves along.
 */
#include "tokenizer/decoders.h"

#include "base/utf8.h"
#include "tokenizer/normalizers.h"
#include "tokenizer/unicode.h"

namespace tokenizer {
namespace {

using Tokens = Result<std::vector<std::string>>;

// Makes one pass from left to right and never searches text it has inserted. An empty `from` must
// return early: find would match it at the same position for ever and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  for (size_t hit = s.find(from); hit != std::string::npos; hit = s.find(from, pos)) {
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // With a non-empty `from`, a hit always moves pos past 0, so 0 means there was no match and `s`
  // can stay as it is.
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// Undoes the spacing that joining word pieces with spaces puts before
// punctuation and English contractions.
std::string cleanup(std::string s) {
  // Each call works on the result of the one before it. The patterns begin with a space, so they
  // match only where that space sits in the same string: " ." becomes ".", but a token " "
  // followed by a token "." is left alone.
  replace_all(s, " .", ".");
  replace_all(s, " ?", "?");
  replace_all(s, " !", "!");
  replace_all(s, " ,", ",");
  replace_all(s, " ' ", "'");
  replace_all(s, " n't", "n't");
  replace_all(s, " 'm", "'m");
  replace_all(s, " do not", " don't");
  replace_all(s, " 's", "'s");
  replace_all(s, " 've", "'ve");
  replace_all(s, " 're", "'re");
  return s;
}

class SequenceDecoder : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> items) : items_(std::move(items)) {}
  // The first step that fails ends the chain and its error is returned. With no items the input
  // comes back unchanged.
  Tokens decode_chain(std::vector<std::string> tokens) const override {
    for (const auto& d : items_) {
      ASSIGN_OR_RETURN(tokens, d->decode_chain(std::move(tokens)));
    }
    return tokens;
  }

 private:
  std::vector<std::unique_ptr<Decoder>> items_;
};

class MetaspaceDecoder : public Decoder {
 public:
  MetaspaceDecoder(char32_t replacement, PrependScheme scheme) : replacement_(replacement), scheme_(scheme) {}
  Tokens decode_chain(std::vector<std::string> tokens) const override {
    // With a scheme other than kNever, ["▁Hi", "▁you"] becomes ["Hi", " you"]; with kNever the
    // first would be " Hi".
    for (size_t i = 0; i < tokens.size(); ++i) {
      // In the first token every replacement character goes, not only a
      // leading one: that is how files in this format decode.
      bool drop = i == 0 && scheme_ != PrependScheme::kNever;
      std::string out;
      const std::string& t = tokens[i];
      for (size_t k = 0; k < t.size();) {
        size_t b = k;
        char32_t c = unicode::next(t, k);
        if (c == replacement_) {
          if (!drop) out.push_back(' ');
        } else {
          // Copies the character's own bytes, from b up to where next() left k, so nothing is
          // encoded anew.
          out.append(t, b, k - b);
        }
      }
      tokens[i] = std::move(out);
    }
    return tokens;
  }

 private:
  char32_t replacement_;
  PrependScheme scheme_;
};

// Gives -1 for anything but a hex digit, so callers must test the result before computing with it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class ByteFallbackDecoder : public Decoder {
 public:
  // Collects neighbouring byte tokens before checking them, since one character may be spread over
  // several: "<0xE2>", "<0x96>", "<0x81>" come out as the single token "▁".
  Tokens decode_chain(std::vector<std::string> tokens) const override {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    std::string bytes;
    auto flush = [&] {
      if (bytes.empty()) return;
      if (base::utf8::is_valid(bytes)) {
        out.push_back(bytes);
      } else {
        // A run that is not valid UTF-8 as a whole gives one U+FFFD for each of its bytes, even
        // for those that would be valid alone: "<0x41>", "<0xFF>" gives two.
        for (size_t k = 0; k < bytes.size(); ++k) out.emplace_back("\xEF\xBF\xBD");
      }
      bytes.clear();
    };
    for (std::string& t : tokens) {
      // The size test comes first because it keeps the indexes 3 to 5 in range. "<0x41>" then
      // gives 4 * 16 + 1 = 65.
      if (t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>' && hex_value(t[3]) >= 0 &&
          hex_value(t[4]) >= 0) {
        bytes.push_back(static_cast<char>(hex_value(t[3]) * 16 + hex_value(t[4])));
        continue;
      }
      // Pending bytes go out before the ordinary token, or the text would change order.
      flush();
      out.push_back(std::move(t));
    }
    // Emits a run that reaches the end of the list, which no later token would flush.
    flush();
    return out;
  }
};

class FuseDecoder : public Decoder {
 public:
  // Returns exactly one string, an empty one for an empty list. Later steps in a sequence then
  // treat the whole text as the first token.
  Tokens decode_chain(std::vector<std::string> tokens) const override {
    std::string all;
    for (const auto& t : tokens) all += t;
    return std::vector<std::string>{std::move(all)};
  }
};

class StripDecoder : public Decoder {
 public:
  StripDecoder(char32_t content, size_t start, size_t stop) : content_(content), start_(start), stop_(stop) {}
  Tokens decode_chain(std::vector<std::string> tokens) const override {
    for (std::string& t : tokens) {
      std::vector<size_t> offs;  // byte offset of each character, then the end
      std::vector<char32_t> chars;
      for (size_t k = 0; k < t.size();) {
        offs.push_back(k);
        chars.push_back(unicode::next(t, k));
      }
      // The extra end offset makes offs[cut_stop] valid when nothing is cut at the end and
      // cut_stop is n.
      offs.push_back(t.size());
      size_t n = chars.size();
      size_t cut_start = 0;
      while (cut_start < start_ && cut_start < n && chars[cut_start] == content_) ++cut_start;
      size_t cut_stop = n;
      for (size_t i = 0; i < stop_ && i < n; ++i) {
        if (chars[n - 1 - i] != content_) break;
        cut_stop = n - 1 - i;
      }
      // The two cuts are counted separately and can overlap: " " with start 1 and stop 1 gives
      // cut_start 1 and cut_stop 0. Without this test the unsigned length below would wrap.
      if (cut_stop <= cut_start) {
        t.clear();
      } else {
        t = t.substr(offs[cut_start], offs[cut_stop] - offs[cut_start]);
      }
    }
    return tokens;
  }

 private:
  char32_t content_;
  size_t start_, stop_;
};

class ReplaceDecoder : public Decoder {
 public:
  ReplaceDecoder(Pattern p, std::string content) : pattern_(std::move(p)), content_(std::move(content)) {}
  Tokens decode_chain(std::vector<std::string> tokens) const override {
    for (std::string& t : tokens) {
      // Each token is searched by itself, so a match cannot reach across two tokens.
      NormalizedString n(t);
      RETURN_IF_ERROR(n.replace(pattern_, content_));
      t = n.get();
    }
    return tokens;
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class ByteLevelDecoder : public Decoder {
 public:
  Tokens decode_chain(std::vector<std::string> tokens) const override {
    std::string bytes;
    for (const std::string& t : tokens) {
      std::string mine;
      bool all = true;
      for (size_t k = 0; k < t.size();) {
        int b = char_to_byte(unicode::next(t, k));
        if (b < 0) {
          all = false;
          break;
        }
        mine.push_back(static_cast<char>(b));
      }
      // A token with even one character outside the byte mapping is taken over unchanged, not in
      // part. Bytes are joined across tokens before the UTF-8 conversion, because a character may
      // be split between them.
      bytes += all ? mine : t;
    }
    return std::vector<std::string>{unicode::lossy_utf8(bytes)};
  }
};

class WordPieceDecoder : public Decoder {
 public:
  WordPieceDecoder(std::string prefix, bool cleanup) : prefix_(std::move(prefix)), cleanup_(cleanup) {}
  Tokens decode_chain(std::vector<std::string> tokens) const override {
    for (size_t i = 0; i < tokens.size(); ++i) {
      std::string& t = tokens[i];
      // The first token gets no space and keeps its prefix. ["play", "##ing", "."] becomes "play",
      // "ing", " .", and cleanup turns the last into ".".
      if (i != 0) {
        if (t.compare(0, prefix_.size(), prefix_) == 0) {
          t.erase(0, prefix_.size());
        } else {
          t.insert(t.begin(), ' ');
        }
      }
      if (cleanup_) t = cleanup(std::move(t));
    }
    return tokens;
  }

 private:
  std::string prefix_;
  bool cleanup_;
};

class BpeDecoder : public Decoder {
 public:
  explicit BpeDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
  Tokens decode_chain(std::vector<std::string> tokens) const override {
    for (size_t i = 0; i < tokens.size(); ++i) {
      // Replaces every occurrence in the token, not just one at its end. ["he", "llo</w>",
      // "you</w>"] gives "he", "llo ", "you", so the text does not end in a space.
      replace_all(tokens[i], suffix_, i + 1 == tokens.size() ? "" : " ");
    }
    return tokens;
  }

 private:
  std::string suffix_;
};

class CtcDecoder : public Decoder {
 public:
  CtcDecoder(std::string pad, std::string delimiter, bool cleanup)
      : pad_(std::move(pad)), delimiter_(std::move(delimiter)), cleanup_(cleanup) {}
  Tokens decode_chain(std::vector<std::string> tokens) const override {
    std::vector<std::string> out;
    for (size_t i = 0; i < tokens.size(); ++i) {
      // Compares the untouched input tokens, before padding is removed, so a pad keeps a real
      // double letter apart: "l", "l", "<pad>", "l" gives "l", "l".
      if (i > 0 && tokens[i] == tokens[i - 1]) continue;
      std::string t = tokens[i];
      replace_all(t, pad_, "");
      if (cleanup_) {
        // Cleanup runs before delimiters turn into spaces, so it does not see those spaces. With
        // cleanup_ off the delimiter stays in the text.
        t = cleanup(std::move(t));
        replace_all(t, delimiter_, " ");
      }
      if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
  }

 private:
  std::string pad_, delimiter_;
  bool cleanup_;
};

}  // namespace

Result<std::unique_ptr<Decoder>> make_decoder(const DecoderConfig& c) {
  using T = DecoderConfig::Type;
  switch (c.type) {
    case T::kSequence: {
      std::vector<std::unique_ptr<Decoder>> items;
      for (const auto& child : c.children) {
        // A child that cannot be built fails the whole sequence; the unique_ptrs free those
        // already made.
        ASSIGN_OR_RETURN(auto d, make_decoder(child));
        items.push_back(std::move(d));
      }
      return std::unique_ptr<Decoder>(new SequenceDecoder(std::move(items)));
    }
    case T::kMetaspace: return std::unique_ptr<Decoder>(new MetaspaceDecoder(c.replacement, c.prepend_scheme));
    case T::kByteFallback: return std::unique_ptr<Decoder>(new ByteFallbackDecoder());
    case T::kFuse: return std::unique_ptr<Decoder>(new FuseDecoder());
    case T::kStrip: return std::unique_ptr<Decoder>(new StripDecoder(c.strip_content, c.start, c.stop));
    case T::kReplace: {
      // The pattern is made once here, so a bad one is reported when the decoder is built and not
      // while decoding.
      ASSIGN_OR_RETURN(Pattern p, make_pattern(c.pattern));
      return std::unique_ptr<Decoder>(new ReplaceDecoder(std::move(p), c.content));
    }
    case T::kByteLevel: return std::unique_ptr<Decoder>(new ByteLevelDecoder());
    case T::kWordPiece: return std::unique_ptr<Decoder>(new WordPieceDecoder(c.prefix, c.cleanup));
    case T::kBpe: return std::unique_ptr<Decoder>(new BpeDecoder(c.suffix));
    case T::kCtc:
      return std::unique_ptr<Decoder>(new CtcDecoder(c.pad_token, c.word_delimiter_token, c.cleanup));
  }
  // Reached only when `type` holds none of the listed values. Without a default case, the compiler
  // can warn about an enumerator that is not handled.
  return base::unexpected(Error::unsupported("unknown decoder"));
}

}  // namespace tokenizer
