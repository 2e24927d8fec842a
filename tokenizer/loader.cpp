// Reading a tokenizer.json document into a TokenizerConfig.
#include <limits>

#include "json/value.h"
#include "tokenizer/config.h"
#include "tokenizer/precompiled.h"
#include "tokenizer/unicode.h"

namespace tokenizer {
namespace {

using json::Value;

// Where a value sits, for messages: a path such as "model.vocab[3]" plus the
// value's line and column.
std::string where(const std::string& path, const Value& v) {
  json::Position p = v.position();
  std::string s = path;
  // A line of 0 counts as no known position, and the message then carries the path alone.
  if (p.line) s += " (line " + std::to_string(p.line) + ", column " + std::to_string(p.column) + ")";
  return s;
}

// The returned Unexpected converts to any Result<T> or Status, so each reader can return it
// directly whatever its own value type is.
base::Unexpected<Error> bad(const std::string& path, const Value& v, const std::string& what) {
  return base::unexpected(Error::invalid_file(where(path, v) + ": " + what));
}

// An object's members, read with defaults for what is absent or null.
class Obj {
 public:
  // The only way to get an Obj, as the constructor is private. It ensures that the value is an
  // object and that no key occurs twice, so a lookup has one possible answer. Only this level is
  // checked; nested objects are checked when they are wrapped in turn.
  static Result<Obj> of(const Value& v, std::string path) {
    if (!v.is_object()) return bad(path, v, "expected an object, found " + v.describe());
    if (const json::Member* d = v.first_duplicate()) {
      return bad(path, d->key, "duplicate key \"" + std::string(d->key.as_string()) + "\"");
    }
    return Obj(v, std::move(path));
  }

  const std::string& path() const { return path_; }
  std::string sub(std::string_view key) const { return path_ + "." + std::string(key); }
  const Value& value() const { return v_; }

  // The member, or nullptr when absent or null.
  const Value* get(std::string_view key) const {
    const Value* m = v_.find(key);
    return m && !m->is_null() ? m : nullptr;
  }

  // Goes through get, so an explicit null counts as missing. On success the pointer is never null.
  // The error gives the position of the enclosing object, as there is no member to point at.
  Result<const Value*> require(std::string_view key) const {
    const Value* m = get(key);
    if (!m) return bad(path_, v_, "missing \"" + std::string(key) + "\"");
    return m;
  }

  // The default stands in for an absent or null member only. A value of the wrong type is an
  // error, and an empty string is kept as given.
  Result<std::string> string(std::string_view key, std::string dflt) const {
    const Value* m = get(key);
    if (!m) return dflt;
    if (!m->is_string()) return bad(sub(key), *m, "expected a string, found " + m->describe());
    return std::string(m->as_string());
  }

  // Keeps "not given" apart from an empty string, which a default could not do.
  Result<std::optional<std::string>> opt_string(std::string_view key) const {
    const Value* m = get(key);
    if (!m) return std::optional<std::string>();
    if (!m->is_string()) return bad(sub(key), *m, "expected a string, found " + m->describe());
    return std::optional<std::string>(std::string(m->as_string()));
  }

  Result<std::string> req_string(std::string_view key) const {
    ASSIGN_OR_RETURN(const Value* m, require(key));
    if (!m->is_string()) return bad(sub(key), *m, "expected a string, found " + m->describe());
    return std::string(m->as_string());
  }

  Result<bool> boolean(std::string_view key, bool dflt) const {
    const Value* m = get(key);
    if (!m) return dflt;
    if (!m->is_bool()) return bad(sub(key), *m, "expected a boolean, found " + m->describe());
    return m->as_bool();
  }

  // Has three outcomes, since for some settings an absent value means something other than false.
  Result<std::optional<bool>> opt_boolean(std::string_view key) const {
    const Value* m = get(key);
    if (!m) return std::optional<bool>();
    if (!m->is_bool()) return bad(sub(key), *m, "expected a boolean, found " + m->describe());
    return std::optional<bool>(m->as_bool());
  }

  // Only a value from the file is checked against `max`; `dflt` is returned as it is.
  Result<uint64_t> unsigned_int(std::string_view key, uint64_t dflt, uint64_t max) const {
    const Value* m = get(key);
    if (!m) return dflt;
    return as_unsigned(*m, sub(key), max);
  }

  Result<char32_t> character(std::string_view key, char32_t dflt) const {
    const Value* m = get(key);
    if (!m) return dflt;
    return as_char(*m, sub(key));
  }

  // `n` stays empty for a value that is not a number or that to_u64 cannot turn into one, so wrong
  // type, wrong form and out of range all end in the same message.
  static Result<uint64_t> as_unsigned(const Value& m, const std::string& path, uint64_t max) {
    std::optional<uint64_t> n;
    if (m.is_number()) n = m.number().to_u64();
    if (!n || *n > max) {
      return bad(path, m, "expected an integer from 0 to " + std::to_string(max) + ", found " + m.describe());
    }
    return *n;
  }

  // Counts characters and not bytes: "▁" takes three bytes and is accepted, while "ab" and an
  // empty string are refused.
  static Result<char32_t> as_char(const Value& m, const std::string& path) {
    if (m.is_string()) {
      std::string_view s = m.as_string();
      if (!s.empty() && unicode::char_count(s) == 1) {
        size_t i = 0;
        return unicode::next(s, i);
      }
    }
    return bad(path, m, "expected a single character, found " + m.describe());
  }

 private:
  Obj(const Value& v, std::string path) : v_(v), path_(std::move(path)) {}
  // A reference into the parsed document, so an Obj must not outlive it. The readers copy strings
  // into the config, which can therefore be kept after the document is gone.
  const Value& v_;
  std::string path_;
};

// On success the value is known to be an array, so callers use size() and items() without testing
// again. A missing or null member is an error here, not an empty list.
Result<const Value*> array_member(const Obj& o, std::string_view key) {
  ASSIGN_OR_RETURN(const Value* a, o.require(key));
  if (!a->is_array()) return bad(o.sub(key), *a, "expected an array, found " + a->describe());
  return a;
}

// For example, "model.vocab" and 3 give "model.vocab[3]".
std::string index_path(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

// Has no default, because the type decides which other members are read at all.
Result<std::string> type_of(const Obj& o) {
  const Value* t = o.get("type");
  if (!t) return bad(o.path(), o.value(), "missing \"type\"");
  if (!t->is_string()) return bad(o.sub("type"), *t, "expected a string, found " + t->describe());
  return std::string(t->as_string());
}

// Uses the unsupported kind and not the invalid-file one, so a caller can tell a component the
// library does not implement from a malformed file.
base::Unexpected<Error> unsupported(const Obj& o, std::string_view what, const std::string& type) {
  return base::unexpected(Error::unsupported(where(o.path(), o.value()) + ": " + std::string(what) + " type \"" +
                                             type + "\" is not supported"));
}

Result<PatternConfig> read_pattern(const Obj& o) {
  ASSIGN_OR_RETURN(const Value* v, o.require("pattern"));
  ASSIGN_OR_RETURN(Obj p, Obj::of(*v, o.sub("pattern")));
  // Exactly one member is required, which also makes members()[0] valid. {"String": "a.b"} gives a
  // literal pattern and {"Regex": "a.b"} sets the regex flag. The expression is not compiled here,
  // so a syntax error in it shows only when the component is built.
  if (v->size() == 1) {
    const json::Member& m = v->members()[0];
    std::string_view k = m.key.as_string();
    if ((k == "String" || k == "Regex") && m.value.is_string()) {
      return PatternConfig{k == "Regex", std::string(m.value.as_string())};
    }
  }
  return bad(p.path(), *v, "expected {\"String\": ...} or {\"Regex\": ...}");
}

Result<SplitBehavior> read_behavior(const Obj& o, SplitBehavior dflt) {
  const Value* v = o.get("behavior");
  // Only an absent or null member takes the default. An unknown name and a value that is not a
  // string both fall through to the error at the end.
  if (!v) return dflt;
  if (v->is_string()) {
    std::string_view s = v->as_string();
    if (s == "Removed") return SplitBehavior::kRemoved;
    if (s == "Isolated") return SplitBehavior::kIsolated;
    if (s == "MergedWithPrevious") return SplitBehavior::kMergedWithPrevious;
    if (s == "MergedWithNext") return SplitBehavior::kMergedWithNext;
    if (s == "Contiguous") return SplitBehavior::kContiguous;
  }
  return bad(o.sub("behavior"), *v, "unknown split behavior " + v->describe());
}

Result<PrependScheme> read_prepend_scheme(const Obj& o) {
  // This member wins when both spellings are present, and a bad value in it is an error rather
  // than a reason to try the flag. With neither present the flag's default of true gives kAlways.
  if (const Value* v = o.get("prepend_scheme")) {
    if (v->is_string()) {
      std::string_view s = v->as_string();
      if (s == "always") return PrependScheme::kAlways;
      if (s == "first") return PrependScheme::kFirst;
      if (s == "never") return PrependScheme::kNever;
    }
    return bad(o.sub("prepend_scheme"), *v, "expected \"always\", \"first\" or \"never\", found " + v->describe());
  }
  // Older files say whether to prepend with a flag.
  ASSIGN_OR_RETURN(bool add_prefix_space, o.boolean("add_prefix_space", true));
  return add_prefix_space ? PrependScheme::kAlways : PrependScheme::kNever;
}

// ------------------------------------------------------------ normalizers

Result<NormalizerConfig> read_normalizer(const Value& v, const std::string& path) {
  using T = NormalizerConfig::Type;
  // Shared pattern of the component readers: check the object, read its type, then read only the
  // members that belong to that type. Other members are ignored and the config's remaining fields
  // keep their defaults. The path grows with each level, so an error deep inside a sequence names
  // the exact component, such as "normalizer.normalizers[1]".
  ASSIGN_OR_RETURN(Obj o, Obj::of(v, path));
  ASSIGN_OR_RETURN(std::string type, type_of(o));
  NormalizerConfig c;
  if (type == "Sequence") {
    c.type = T::kSequence;
    ASSIGN_OR_RETURN(const Value* items, array_member(o, "normalizers"));
    for (size_t i = 0; i < items->size(); ++i) {
      // Calls itself for each child, so sequences may be nested. The first child that fails makes
      // the whole read fail.
      ASSIGN_OR_RETURN(NormalizerConfig child, read_normalizer(items->items()[i], index_path(o.sub("normalizers"), i)));
      c.children.push_back(std::move(child));
    }
  } else if (type == "NFC") {
    c.type = T::kNFC;
  } else if (type == "NFD") {
    c.type = T::kNFD;
  } else if (type == "NFKC") {
    c.type = T::kNFKC;
  } else if (type == "NFKD") {
    c.type = T::kNFKD;
  } else if (type == "Lowercase") {
    c.type = T::kLowercase;
  } else if (type == "StripAccents") {
    c.type = T::kStripAccents;
  } else if (type == "Strip") {
    c.type = T::kStrip;
    ASSIGN_OR_RETURN(c.strip_left, o.boolean("strip_left", true));
    ASSIGN_OR_RETURN(c.strip_right, o.boolean("strip_right", true));
  } else if (type == "Replace") {
    c.type = T::kReplace;
    ASSIGN_OR_RETURN(c.pattern, read_pattern(o));
    ASSIGN_OR_RETURN(c.content, o.req_string("content"));
  } else if (type == "Prepend") {
    c.type = T::kPrepend;
    ASSIGN_OR_RETURN(c.prepend, o.req_string("prepend"));
  } else if (type == "Nmt") {
    c.type = T::kNmt;
  } else if (type == "BertNormalizer") {
    c.type = T::kBert;
    ASSIGN_OR_RETURN(c.clean_text, o.boolean("clean_text", true));
    ASSIGN_OR_RETURN(c.handle_chinese_chars, o.boolean("handle_chinese_chars", true));
    // Left unset when the file says nothing, so that the normalizer can tell this from an explicit
    // false.
    ASSIGN_OR_RETURN(c.strip_accents, o.opt_boolean("strip_accents"));
    ASSIGN_OR_RETURN(c.lowercase, o.boolean("lowercase", true));
  } else if (type == "Precompiled") {
    c.type = T::kPrecompiled;
    ASSIGN_OR_RETURN(std::string b64, o.string("precompiled_charsmap", ""));
    // Decodes here, where the path is still known for the message. The position given is that of
    // the whole normalizer object, since o.string returned only the text and not its JSON value.
    auto blob = decode_base64(b64);
    if (!blob) return bad(o.sub("precompiled_charsmap"), o.value(), blob.error().message());
    c.charsmap = std::move(*blob);
  } else if (type == "ByteLevel") {
    c.type = T::kByteLevel;
  } else {
    // An unknown type fails the load. Skipping it would change the text and with it the ids.
    return unsupported(o, "normalizer", type);
  }
  return c;
}

// --------------------------------------------------------- pre-tokenizers

Result<PreTokenizerConfig> read_pre_tokenizer(const Value& v, const std::string& path) {
  using T = PreTokenizerConfig::Type;
  ASSIGN_OR_RETURN(Obj o, Obj::of(v, path));
  ASSIGN_OR_RETURN(std::string type, type_of(o));
  PreTokenizerConfig c;
  if (type == "Sequence") {
    c.type = T::kSequence;
    // The key is "pretokenizers" in one word, although the member at the top of the file is
    // "pre_tokenizer".
    ASSIGN_OR_RETURN(const Value* items, array_member(o, "pretokenizers"));
    for (size_t i = 0; i < items->size(); ++i) {
      ASSIGN_OR_RETURN(PreTokenizerConfig child,
                       read_pre_tokenizer(items->items()[i], index_path(o.sub("pretokenizers"), i)));
      c.children.push_back(std::move(child));
    }
  } else if (type == "Metaspace") {
    c.type = T::kMetaspace;
    ASSIGN_OR_RETURN(c.replacement, o.character("replacement", 0x2581));
    // The Metaspace decoder reads its scheme with the same function, so equal settings in the two
    // sections give equal schemes.
    ASSIGN_OR_RETURN(c.prepend_scheme, read_prepend_scheme(o));
    ASSIGN_OR_RETURN(c.split, o.boolean("split", true));
  } else if (type == "Whitespace") {
    c.type = T::kWhitespace;
  } else if (type == "WhitespaceSplit") {
    c.type = T::kWhitespaceSplit;
  } else if (type == "BertPreTokenizer") {
    c.type = T::kBert;
  } else if (type == "Split") {
    c.type = T::kSplit;
    ASSIGN_OR_RETURN(c.pattern, read_pattern(o));
    // Must come before read_behavior, which would accept an absent member and return its default.
    // After this test the default passed below can no longer apply.
    if (!o.get("behavior")) return bad(o.path(), v, "missing \"behavior\"");
    ASSIGN_OR_RETURN(c.behavior, read_behavior(o, SplitBehavior::kIsolated));
    ASSIGN_OR_RETURN(c.invert, o.boolean("invert", false));
  } else if (type == "Punctuation") {
    c.type = T::kPunctuation;
    // Here, unlike for "Split", the behavior may be left out and is then kIsolated.
    ASSIGN_OR_RETURN(c.behavior, read_behavior(o, SplitBehavior::kIsolated));
  } else if (type == "Digits") {
    c.type = T::kDigits;
    ASSIGN_OR_RETURN(c.individual_digits, o.boolean("individual_digits", false));
  } else if (type == "ByteLevel") {
    c.type = T::kByteLevel;
    // A flag of its own for this type; it is not turned into a prepend scheme as it is for
    // Metaspace.
    ASSIGN_OR_RETURN(c.add_prefix_space, o.boolean("add_prefix_space", true));
    ASSIGN_OR_RETURN(c.use_regex, o.boolean("use_regex", true));
  } else if (type == "CharDelimiterSplit") {
    c.type = T::kCharDelimiterSplit;
    // Uses require and as_char instead of character(), which would need a default; a delimiter has
    // to be given.
    ASSIGN_OR_RETURN(const Value* d, o.require("delimiter"));
    ASSIGN_OR_RETURN(c.delimiter, Obj::as_char(*d, o.sub("delimiter")));
  } else if (type == "FixedLength") {
    c.type = T::kFixedLength;
    // The 32-bit limit keeps the cast to size_t lossless where size_t has 32 bits.
    ASSIGN_OR_RETURN(uint64_t len, o.unsigned_int("length", 5, std::numeric_limits<uint32_t>::max()));
    c.length = static_cast<size_t>(len);
  } else {
    return unsupported(o, "pre-tokenizer", type);
  }
  return c;
}

// --------------------------------------------------------------- decoders

Result<DecoderConfig> read_decoder(const Value& v, const std::string& path) {
  using T = DecoderConfig::Type;
  // Fills a plain description only. make_decoder later builds the objects from it, and that is
  // when a "Replace" pattern is compiled.
  ASSIGN_OR_RETURN(Obj o, Obj::of(v, path));
  ASSIGN_OR_RETURN(std::string type, type_of(o));
  DecoderConfig c;
  if (type == "Sequence") {
    c.type = T::kSequence;
    ASSIGN_OR_RETURN(const Value* items, array_member(o, "decoders"));
    for (size_t i = 0; i < items->size(); ++i) {
      ASSIGN_OR_RETURN(DecoderConfig child, read_decoder(items->items()[i], index_path(o.sub("decoders"), i)));
      c.children.push_back(std::move(child));
    }
  } else if (type == "Metaspace") {
    c.type = T::kMetaspace;
    ASSIGN_OR_RETURN(c.replacement, o.character("replacement", 0x2581));
    ASSIGN_OR_RETURN(c.prepend_scheme, read_prepend_scheme(o));
  } else if (type == "ByteFallback") {
    c.type = T::kByteFallback;
  } else if (type == "Fuse") {
    c.type = T::kFuse;
  } else if (type == "Strip") {
    c.type = T::kStrip;
    // The character to strip must be given, while both counts default to 0, which strips nothing
    // at that end.
    ASSIGN_OR_RETURN(const Value* content, o.require("content"));
    ASSIGN_OR_RETURN(c.strip_content, Obj::as_char(*content, o.sub("content")));
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    ASSIGN_OR_RETURN(uint64_t start, o.unsigned_int("start", 0, kMax));
    ASSIGN_OR_RETURN(uint64_t stop, o.unsigned_int("stop", 0, kMax));
    // The counts are read as 64-bit values first and narrowed after the range check. With start 1
    // and stop 0, at most one leading character is removed from each token.
    c.start = static_cast<size_t>(start);
    c.stop = static_cast<size_t>(stop);
  } else if (type == "Replace") {
    c.type = T::kReplace;
    ASSIGN_OR_RETURN(c.pattern, read_pattern(o));
    ASSIGN_OR_RETURN(c.content, o.req_string("content"));
  } else if (type == "ByteLevel") {
    c.type = T::kByteLevel;
  } else if (type == "WordPiece") {
    c.type = T::kWordPiece;
    // The defaults given in these calls always overwrite the initialisers in DecoderConfig, which
    // hold the same values. To change a default, change both places, or configs read from a file
    // and configs made in code will differ.
    ASSIGN_OR_RETURN(c.prefix, o.string("prefix", "##"));
    ASSIGN_OR_RETURN(c.cleanup, o.boolean("cleanup", true));
  } else if (type == "BPEDecoder") {
    // The type is called "BPEDecoder" in this section, whereas the model section uses "BPE".
    c.type = T::kBpe;
    ASSIGN_OR_RETURN(c.suffix, o.string("suffix", "</w>"));
  } else if (type == "CTC") {
    c.type = T::kCtc;
    ASSIGN_OR_RETURN(c.pad_token, o.string("pad_token", "<pad>"));
    // The delimiter is read whatever `cleanup` says, but CtcDecoder replaces it only when cleanup
    // is on.
    ASSIGN_OR_RETURN(c.word_delimiter_token, o.string("word_delimiter_token", "|"));
    ASSIGN_OR_RETURN(c.cleanup, o.boolean("cleanup", true));
  } else {
    return unsupported(o, "decoder", type);
  }
  return c;
}

// -------------------------------------------------------- post-processors

Result<uint32_t> read_token_pair(const Obj& o, std::string_view key) {
  ASSIGN_OR_RETURN(const Value* v, o.require(key));
  // The size is tested before either item is touched. From ["[CLS]", 101] only 101 is kept; the
  // token text has to be a string but is not compared with the vocabulary.
  if (!v->is_array() || v->size() != 2 || !v->items()[0].is_string()) {
    return bad(o.sub(key), *v, "expected [token, id], found " + v->describe());
  }
  ASSIGN_OR_RETURN(uint64_t id, Obj::as_unsigned(v->items()[1], o.sub(key) + "[1]",
                                                 std::numeric_limits<uint32_t>::max()));
  return static_cast<uint32_t>(id);
}

Result<PostProcessorConfig> read_post_processor(const Value& v, const std::string& path) {
  using T = PostProcessorConfig::Type;
  ASSIGN_OR_RETURN(Obj o, Obj::of(v, path));
  ASSIGN_OR_RETURN(std::string type, type_of(o));
  PostProcessorConfig c;
  if (type == "Sequence") {
    c.type = T::kSequence;
    ASSIGN_OR_RETURN(const Value* items, array_member(o, "processors"));
    for (size_t i = 0; i < items->size(); ++i) {
      // Children are kept in the order of the file, which is the order in which they apply.
      ASSIGN_OR_RETURN(PostProcessorConfig child,
                       read_post_processor(items->items()[i], index_path(o.sub("processors"), i)));
      c.children.push_back(std::move(child));
    }
  } else if (type == "TemplateProcessing") {
    c.type = T::kTemplate;
    // Only the template for a single sequence is read; other templates in the object are ignored.
    ASSIGN_OR_RETURN(const Value* single, array_member(o, "single"));
    // May be null. That is an error only once a piece names a special token, so a template made of
    // "Sequence" pieces alone can do without the table.
    const Value* specials = o.get("special_tokens");
    for (size_t i = 0; i < single->size(); ++i) {
      const Value& item = single->items()[i];
      std::string ipath = index_path(o.sub("single"), i);
      // A piece is an object with one member whose key tells its kind, such as {"Sequence": {"id":
      // "A"}}. The size test also makes members()[0] valid.
      if (!item.is_object() || item.size() != 1) return bad(ipath, item, "expected a template piece");
      const json::Member& m = item.members()[0];
      ASSIGN_OR_RETURN(Obj body, Obj::of(m.value, ipath + "." + std::string(m.key.as_string())));
      ASSIGN_OR_RETURN(std::string id, body.req_string("id"));
      PostProcessorConfig::Item piece;
      if (m.key.as_string() == "Sequence") {
        // `continue` skips the push at the end of the loop, so such a piece leaves no empty item
        // behind.
        if (id != "A") continue;  // a single sequence has no second part
        piece.is_sequence = true;
      } else if (m.key.as_string() == "SpecialToken") {
        // The piece holds a name, and the ids come from the table. With "[CLS]" listed there as
        // {"ids": [101]}, the piece {"SpecialToken": {"id": "[CLS]"}} becomes an item with ids
        // [101]. One name may stand for several ids, which keep their order.
        const Value* st = specials ? specials->find(id) : nullptr;
        if (!st) return bad(ipath, item, "special token \"" + id + "\" is not in \"special_tokens\"");
        ASSIGN_OR_RETURN(Obj so, Obj::of(*st, o.sub("special_tokens") + "." + id));
        ASSIGN_OR_RETURN(const Value* ids, array_member(so, "ids"));
        for (size_t k = 0; k < ids->size(); ++k) {
          ASSIGN_OR_RETURN(uint64_t n, Obj::as_unsigned(ids->items()[k], index_path(so.sub("ids"), k),
                                                        std::numeric_limits<uint32_t>::max()));
          piece.ids.push_back(static_cast<uint32_t>(n));
        }
      } else {
        return bad(ipath, item, "expected \"SpecialToken\" or \"Sequence\"");
      }
      // The order of the items is the order of the output, so pieces must be added just as they
      // come.
      c.single.push_back(std::move(piece));
    }
  } else if (type == "BertProcessing" || type == "RobertaProcessing") {
    // Both types have the same two members and differ only in the type recorded.
    c.type = type == "BertProcessing" ? T::kBert : T::kRoberta;
    ASSIGN_OR_RETURN(c.cls, read_token_pair(o, "cls"));
    ASSIGN_OR_RETURN(c.sep, read_token_pair(o, "sep"));
  } else if (type == "ByteLevel") {
    c.type = T::kByteLevel;
  } else {
    return unsupported(o, "post-processor", type);
  }
  return c;
}

// ----------------------------------------------------------------- models

Result<std::vector<std::pair<std::string, uint32_t>>> read_id_vocab(const Obj& o) {
  // Shared by the models whose vocabulary is an object of token to id. The result is a list of
  // pairs and not a map, in the order that members() gives.
  ASSIGN_OR_RETURN(const Value* v, o.require("vocab"));
  if (!v->is_object()) return bad(o.sub("vocab"), *v, "expected an object of token ids, found " + v->describe());
  std::vector<std::pair<std::string, uint32_t>> out;
  out.reserve(v->size());
  for (const json::Member& m : v->members()) {
    // The path quotes the token, as in model.vocab["hello"], because an index would be hard to
    // find in an object. The 32-bit limit makes the cast below lossless.
    ASSIGN_OR_RETURN(uint64_t id, Obj::as_unsigned(m.value, o.sub("vocab") + "[\"" + std::string(m.key.as_string()) + "\"]",
                                                   std::numeric_limits<uint32_t>::max()));
    out.emplace_back(std::string(m.key.as_string()), static_cast<uint32_t>(id));
  }
  return out;
}

Result<UnigramConfig> read_unigram(const Obj& o) {
  UnigramConfig c;
  // Here the vocabulary is an array of [token, score] pairs. An entry carries no id of its own,
  // only its place in the array, so the order must be kept and no entry may be skipped.
  ASSIGN_OR_RETURN(const Value* vocab, array_member(o, "vocab"));
  c.vocab.reserve(vocab->size());
  for (size_t i = 0; i < vocab->size(); ++i) {
    const Value& e = vocab->items()[i];
    // The size test comes before the two item tests, which would otherwise index past the end of a
    // short entry.
    if (!e.is_array() || e.size() != 2 || !e.items()[0].is_string() || !e.items()[1].is_number()) {
      return bad(index_path(o.sub("vocab"), i), e, "expected [token, score], found " + e.describe());
    }
    c.vocab.emplace_back(std::string(e.items()[0].as_string()), e.items()[1].number().to_f64());
  }
  // This model names its unknown token by number, while the others do so by text. Without the
  // member, `unk_id` keeps its initial value.
  if (const Value* unk = o.get("unk_id")) {
    ASSIGN_OR_RETURN(uint64_t id, Obj::as_unsigned(*unk, o.sub("unk_id"), std::numeric_limits<uint32_t>::max()));
    c.unk_id = static_cast<uint32_t>(id);
  }
  ASSIGN_OR_RETURN(c.byte_fallback, o.boolean("byte_fallback", false));
  return c;
}

// Merges are "a b" strings or ["a", "b"] pairs; a missing list is empty.
Status read_merges(const Obj& o, std::vector<std::pair<std::string, std::string>>& out) {
  // Appends to `out` in file order, which must be kept because in BPE an earlier merge has
  // priority over a later one. On an error `out` may hold some of the merges; read_bpe then
  // returns the error and drops its config.
  const Value* merges = o.get("merges");
  if (!merges) return {};
  if (!merges->is_array()) return bad(o.sub("merges"), *merges, "expected an array, found " + merges->describe());
  out.reserve(merges->size());
  for (size_t i = 0; i < merges->size(); ++i) {
    const Value& m = merges->items()[i];
    if (m.is_string()) {
      std::string_view s = m.as_string();
      // Merge lists taken from a text file can still carry that file's version header, which is
      // not a merge.
      if (s.substr(0, 8) == "#version") continue;
      size_t sp = s.find(' ');
      // Exactly one space is allowed, as with two it would be unclear where the first token ends:
      // "a b" splits at sp = 1 into "a" and "b", while "a b c" is refused.
      if (sp == std::string_view::npos || s.find(' ', sp + 1) != std::string_view::npos) {
        return bad(index_path(o.sub("merges"), i), m, "a merge must be two tokens separated by one space");
      }
      out.emplace_back(std::string(s.substr(0, sp)), std::string(s.substr(sp + 1)));
    } else if (m.is_array() && m.size() == 2 && m.items()[0].is_string() && m.items()[1].is_string()) {
      // The pair form needs no separator, so its tokens may contain spaces themselves.
      out.emplace_back(std::string(m.items()[0].as_string()), std::string(m.items()[1].as_string()));
    } else {
      return bad(index_path(o.sub("merges"), i), m, "expected \"a b\" or [\"a\", \"b\"], found " + m.describe());
    }
  }
  return {};
}

Result<BpeConfig> read_bpe(const Obj& o) {
  BpeConfig c;
  ASSIGN_OR_RETURN(c.vocab, read_id_vocab(o));
  RETURN_IF_ERROR(read_merges(o, c.merges));
  // These three stay unset when absent, which differs from being set to an empty string. A BPE
  // model may thus have no unknown token at all.
  ASSIGN_OR_RETURN(c.unk_token, o.opt_string("unk_token"));
  ASSIGN_OR_RETURN(c.continuing_subword_prefix, o.opt_string("continuing_subword_prefix"));
  ASSIGN_OR_RETURN(c.end_of_word_suffix, o.opt_string("end_of_word_suffix"));
  ASSIGN_OR_RETURN(c.fuse_unk, o.boolean("fuse_unk", false));
  ASSIGN_OR_RETURN(c.byte_fallback, o.boolean("byte_fallback", false));
  ASSIGN_OR_RETURN(c.ignore_merges, o.boolean("ignore_merges", false));
  // "dropout" is deliberately ignored: encoding stays deterministic.
  return c;
}

Result<WordPieceConfig> read_word_piece(const Obj& o) {
  WordPieceConfig c;
  ASSIGN_OR_RETURN(c.vocab, read_id_vocab(o));
  // Unlike for BPE, the unknown token and the prefix always have a value here, with these
  // defaults.
  ASSIGN_OR_RETURN(c.unk_token, o.string("unk_token", "[UNK]"));
  ASSIGN_OR_RETURN(c.continuing_subword_prefix, o.string("continuing_subword_prefix", "##"));
  // The limit is the largest 64-bit value, so any number that to_u64 can represent is accepted.
  ASSIGN_OR_RETURN(uint64_t max_chars,
                   o.unsigned_int("max_input_chars_per_word", 100, std::numeric_limits<uint64_t>::max()));
  c.max_input_chars_per_word = static_cast<size_t>(max_chars);
  return c;
}

Result<WordLevelConfig> read_word_level(const Obj& o) {
  WordLevelConfig c;
  ASSIGN_OR_RETURN(c.vocab, read_id_vocab(o));
  ASSIGN_OR_RETURN(c.unk_token, o.string("unk_token", "<unk>"));
  return c;
}

Status read_model(const Value& v, TokenizerConfig& config) {
  ASSIGN_OR_RETURN(Obj o, Obj::of(v, "model"));
  std::string type;
  // A type that is given always decides; the shape of the data is looked at only without one.
  if (o.get("type")) {
    ASSIGN_OR_RETURN(type, type_of(o));
  } else {
    // Older files leave the type out; it shows in the shape of the data.
    const Value* vocab = o.get("vocab");
    // An array vocabulary occurs only with Unigram. An object vocabulary together with merges,
    // even an empty list of them, means BPE.
    if (vocab && vocab->is_array()) {
      type = "Unigram";
    } else if (o.get("merges")) {
      type = "BPE";
    } else {
      // An object vocabulary without merges fits both WordPiece and WordLevel, so the type cannot
      // be told and the load fails instead of guessing.
      return bad("model", v, "missing \"type\"");
    }
  }
  if (type == "Unigram") {
    // Assigning the result also selects the variant's alternative. If the reader fails, the error
    // is returned and config.model is left as it was.
    ASSIGN_OR_RETURN(config.model, read_unigram(o));
  } else if (type == "BPE") {
    ASSIGN_OR_RETURN(config.model, read_bpe(o));
  } else if (type == "WordPiece") {
    ASSIGN_OR_RETURN(config.model, read_word_piece(o));
  } else if (type == "WordLevel") {
    ASSIGN_OR_RETURN(config.model, read_word_level(o));
  } else {
    return unsupported(o, "model", type);
  }
  return {};
}

Result<std::vector<AddedToken>> read_added_tokens(const Value& v) {
  if (!v.is_array()) return bad("added_tokens", v, "expected an array, found " + v.describe());
  std::vector<AddedToken> out;
  for (size_t i = 0; i < v.size(); ++i) {
    ASSIGN_OR_RETURN(Obj o, Obj::of(v.items()[i], index_path("added_tokens", i)));
    AddedToken t;
    // Read with require and as_unsigned because unsigned_int would need a default, and no id could
    // stand in for a missing one.
    ASSIGN_OR_RETURN(const Value* id, o.require("id"));
    ASSIGN_OR_RETURN(uint64_t n, Obj::as_unsigned(*id, o.sub("id"), std::numeric_limits<uint32_t>::max()));
    t.id = static_cast<uint32_t>(n);
    ASSIGN_OR_RETURN(t.content, o.req_string("content"));
    ASSIGN_OR_RETURN(t.single_word, o.boolean("single_word", false));
    ASSIGN_OR_RETURN(t.lstrip, o.boolean("lstrip", false));
    ASSIGN_OR_RETURN(t.rstrip, o.boolean("rstrip", false));
    ASSIGN_OR_RETURN(t.special, o.boolean("special", false));
    // Must follow the line that reads `special`, as the default depends on it: a special token is
    // matched in the raw text and any other in the normalised text. {"id": 0, "content": "<s>",
    // "special": true} gives normalized = false; an explicit "normalized" overrides this.
    ASSIGN_OR_RETURN(t.normalized, o.boolean("normalized", !t.special));
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

Result<TokenizerConfig> parse_config(std::string_view json_text) {
  // `doc` has to live until the end of the function, because `root` and the Value pointers below
  // refer into it.
  auto doc = json::parse(json_text);
  if (!doc) return base::unexpected(Error::invalid_file("not valid JSON: " + doc.error().to_string()));
  // The name "tokenizer" shows only in messages about the top-level object itself. The sections
  // start their own paths, so an error reads "model.vocab" and not "tokenizer.model.vocab".
  ASSIGN_OR_RETURN(Obj root, Obj::of(doc->root(), "tokenizer"));
  // A file without a version is accepted. If there is one it must be the string "1.0"; the number
  // 1.0 is refused.
  if (const Value* version = root.get("version")) {
    if (!version->is_string() || version->as_string() != "1.0") {
      return bad("version", *version, "unknown tokenizer version " + version->describe());
    }
  }
  TokenizerConfig c;
  // The model is the one section that must be present. It is read first, so in a file with several
  // errors one in the model is reported before those of the other sections.
  ASSIGN_OR_RETURN(const Value* model, root.require("model"));
  RETURN_IF_ERROR(read_model(*model, c));
  // From here on each section is optional. An absent or null one leaves its field empty, whereas
  // one that is present but malformed fails the whole load.
  if (const Value* v = root.get("added_tokens")) {
    ASSIGN_OR_RETURN(c.added_tokens, read_added_tokens(*v));
  }
  if (const Value* v = root.get("normalizer")) {
    ASSIGN_OR_RETURN(c.normalizer, read_normalizer(*v, "normalizer"));
  }
  if (const Value* v = root.get("pre_tokenizer")) {
    ASSIGN_OR_RETURN(c.pre_tokenizer, read_pre_tokenizer(*v, "pre_tokenizer"));
  }
  if (const Value* v = root.get("post_processor")) {
    ASSIGN_OR_RETURN(c.post_processor, read_post_processor(*v, "post_processor"));
  }
  if (const Value* v = root.get("decoder")) {
    ASSIGN_OR_RETURN(c.decoder, read_decoder(*v, "decoder"));
  }
  // "truncation" and "padding" are deliberately ignored (see config.h).
  return c;
}

}  // namespace tokenizer
