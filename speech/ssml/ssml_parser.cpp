#include "speech/ssml/ssml_parser.h"

#include <expat.h>
#include <locale.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/utf8.h"
#include "base/white_space.h"
#include "speech/text/text_units.h"

namespace quorrel {
namespace {

using base::unicode::is_white_space;
using base::unicode::trim;
using base::utf8::next_lossy;

// Bytes handed to the XML parser per call: its length argument is an int.
// Anything shorter goes in one call, so that no long token is scanned again
// at every call.
constexpr size_t kFeedBytes = size_t{1} << 30;

// Pieces end early at a sentence end once they hold this many characters.
constexpr int64_t kSentenceEndMinChars = 80;

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

// The whitespace class of the clean-up patterns: tab, line feed, form feed,
// carriage return and the space, line and paragraph separators.
bool is_pattern_space(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\f' || c == U'\r') return true;
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool is_clause_or_sentence_mark(char32_t c) {
  return c == U',' || c == U'.' || c == U';' || c == U':' || c == U'!' || c == U'?';
}

// Every "<", one or more characters other than ">", and ">" becomes one space.
std::string strip_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t open = s.find('<', pos);
    if (open == std::string_view::npos) break;
    size_t close = open + 1 < s.size() && s[open + 1] != '>' ? s.find('>', open + 2)
                                                              : std::string_view::npos;
    if (close == std::string_view::npos) {
      if (open + 1 < s.size() && s[open + 1] == '>') {  // "<>" is no tag; look further on
        out.append(s.substr(pos, open + 1 - pos));
        pos = open + 1;
        continue;
      }
      break;  // no ">" left: nothing further can match
    }
    out.append(s.substr(pos, open - pos));
    out.push_back(' ');
    pos = close + 1;
  }
  out.append(s.substr(pos));
  return out;
}

// Reads the whole of `s` as one floating-point number in the C locale.
bool read_number(const std::string& s, float& value) {
  if (s.empty() || std::strchr(" \t\n\v\f\r", s.front()) != nullptr) return false;
  static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  value = c_locale != static_cast<locale_t>(0) ? strtof_l(s.c_str(), &end, c_locale)
                                               : std::strtof(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

// Collects the text of one document from the XML parser's events.
class Delegate {
 public:
  explicit Delegate(XML_Parser parser) : parser_(parser) {}

  const std::string& chunks() const { return chunks_; }
  float rate() const { return rate_; }
  // The root element's name in lower case; empty before it starts.
  const std::string& root() const { return root_; }

  static void on_start(void* self, const XML_Char* name, const XML_Char** attributes) {
    static_cast<Delegate*>(self)->didStartElement(name, attributes);
  }
  static void on_end(void* self, const XML_Char* name) {
    static_cast<Delegate*>(self)->didEndElement(name);
  }
  static void on_text(void* self, const XML_Char* s, int len) {
    static_cast<Delegate*>(self)->foundCharacters(std::string_view(s, static_cast<size_t>(len)));
  }
  static void on_cdata_start(void* self) { static_cast<Delegate*>(self)->in_cdata_ = true; }
  static void on_cdata_end(void* self) { static_cast<Delegate*>(self)->in_cdata_ = false; }
  // Documents with a type declaration are refused: they end the parse as a
  // failure, so no entity they declare is ever expanded.
  static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    XML_StopParser(static_cast<Delegate*>(self)->parser_, XML_FALSE);
  }

 private:
  void didStartElement(const char* raw_name, const char** attributes) {
    const std::string name = text::lower_case(raw_name);
    if (root_.empty()) root_ = name;
    if (name == "break") {
      chunks_ += ", ";
    } else if (name == "prosody") {
      for (const char** a = attributes; a[0] != nullptr; a += 2) {
        if (std::strcmp(a[0], "rate") == 0) {
          read_rate(a[1]);
          break;
        }
      }
    } else if (name == "audio" || name == "desc") {
      ++skip_depth_;
    }
  }

  void didEndElement(const char* raw_name) {
    const std::string name = text::lower_case(raw_name);
    if (name == "audio" || name == "desc") {
      skip_depth_ = std::max<int64_t>(0, skip_depth_ - 1);
    } else if (name == "p" || name == "s") {
      chunks_ += ". ";
    }
  }

  void foundCharacters(std::string_view s) {
    if (skip_depth_ == 0 && !in_cdata_) chunks_.append(s);
  }

  void read_rate(std::string_view value) {
    const std::string trimmed(trim(value));
    float candidate = 0.0f;
    if (!trimmed.empty() && trimmed.back() == '%' &&
        read_number(trimmed.substr(0, trimmed.size() - 1), candidate)) {
      candidate /= 100.0f;
    } else if (!read_number(trimmed, candidate)) {
      return;
    }
    if (!(candidate < 2.0f)) candidate = 2.0f;  // also not-a-number
    if (!(candidate > 0.5f)) candidate = 0.5f;
    rate_ = candidate;
  }

  XML_Parser parser_;
  std::string root_;
  std::string chunks_;  // collected pieces, already joined
  float rate_ = 1.0f;
  int64_t skip_depth_ = 0;  // open audio and desc elements
  bool in_cdata_ = false;   // CDATA sections add nothing
};

// Parses `document` as XML into `delegate`; false when it is not well-formed
// (or was refused).
bool parse_document(std::string_view document, Delegate& delegate, XML_Parser parser) {
  XML_SetUserData(parser, &delegate);
  XML_SetElementHandler(parser, &Delegate::on_start, &Delegate::on_end);
  XML_SetCharacterDataHandler(parser, &Delegate::on_text);
  XML_SetCdataSectionHandler(parser, &Delegate::on_cdata_start, &Delegate::on_cdata_end);
  XML_SetStartDoctypeDeclHandler(parser, &Delegate::on_doctype);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  size_t pos = 0;
  do {
    const size_t n = std::min(kFeedBytes, document.size() - pos);
    const bool final = pos + n == document.size();
    if (XML_Parse(parser, document.data() + pos, static_cast<int>(n), final ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK)
      return false;
    pos += n;
  } while (pos < document.size());
  return true;
}

}  // namespace

namespace SSMLParser {

ParsedSpeechRequest parse(std::string_view request) {
  const std::string valid = text::valid_utf8(request);
  const std::string_view trimmed = trim(valid);
  if (trimmed.empty()) return {};

  std::string result(trimmed);
  float rate = 1.0f;
  if (contains(trimmed, "<")) {
    // The encoding given here overrides any declaration in the document.
    XML_Parser parser = XML_ParserCreate("UTF-8");
    bool ok = false;
    std::string collected, root;
    float collected_rate = 1.0f;
    if (parser != nullptr) {
      Delegate delegate(parser);
      ok = parse_document(trimmed, delegate, parser);
      collected = delegate.chunks();
      collected_rate = delegate.rate();
      root = delegate.root();
      XML_ParserFree(parser);
    }
    if (ok) {
      if (!trim(collected).empty()) {
        result = std::move(collected);
        rate = collected_rate;
      } else if (root == "speak") {
        return {};  // a speech request around nothing says nothing
      }
    } else {
      result = strip_tags(trimmed);
    }
  }
  return {normalizeText(result), rate};
}

std::string normalizeText(std::string_view input) {
  const std::string valid = text::valid_utf8(input);
  std::string s = replace_all(valid, "&amp;", "&");
  s = replace_all(s, "&lt;", "<");
  s = replace_all(s, "&gt;", ">");
  s = replace_all(s, "&quot;", "\"");
  s = replace_all(s, "&apos;", "'");

  // A run of pattern whitespace becomes one space, or nothing in front of a
  // clause or sentence mark.
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t begin = i;
    char32_t c = next_lossy(s, i);
    if (!is_pattern_space(c)) {
      out.append(s, begin, i - begin);
      continue;
    }
    size_t end = i;
    while (end < s.size()) {
      size_t probe = end;
      if (!is_pattern_space(next_lossy(s, probe))) break;
      end = probe;
    }
    size_t probe = end;
    if (end == s.size() || !is_clause_or_sentence_mark(next_lossy(s, probe))) out.push_back(' ');
    i = end;
  }
  return std::string(trim(out));
}

std::vector<std::string> splitIntoChunks(std::string_view input, int64_t maxChars) {
  const std::string valid = text::valid_utf8(input);
  const std::string_view trimmed = trim(valid);
  std::vector<std::string> pieces;
  if (trimmed.empty()) return pieces;
  if (text::count_graphemes(trimmed) <= maxChars) {
    pieces.emplace_back(trimmed);
    return pieces;
  }

  std::string current;
  int64_t current_chars = 0;
  auto take_word = [&](std::string_view word, int64_t word_chars, bool sentence_end) {
    if (current.empty()) {
      current.assign(word);
      current_chars = word_chars;
    } else if (current_chars + 1 + word_chars <= maxChars) {
      current.push_back(' ');
      current.append(word);
      current_chars += 1 + word_chars;
    } else {
      pieces.push_back(std::move(current));
      current.assign(word);
      current_chars = word_chars;
    }
    if (sentence_end && current_chars >= kSentenceEndMinChars) {
      pieces.push_back(std::move(current));
      current.clear();
      current_chars = 0;
    }
  };

  // Words are runs of clusters whose first code point is not whitespace.
  size_t word_begin = 0, word_end = 0;
  int64_t word_chars = 0;
  bool ends_sentence = false;
  auto flush = [&] {
    if (word_chars > 0) take_word(trimmed.substr(word_begin, word_end - word_begin), word_chars, ends_sentence);
    word_chars = 0;
  };
  text::for_each_grapheme(trimmed, [&](size_t begin, size_t end) {
    size_t probe = begin;
    if (is_white_space(next_lossy(trimmed, probe))) {
      flush();
      return;
    }
    if (word_chars == 0) word_begin = begin;
    word_end = end;
    ++word_chars;
    ends_sentence = end - begin == 1 && (trimmed[begin] == '.' || trimmed[begin] == '!' ||
                                         trimmed[begin] == '?');
  });
  flush();
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

}  // namespace SSMLParser
}  // namespace quorrel
