/*
 * Compiles symbol tables into lookup structures and rewrites text with them. fromTables parses
 * each file, merges the definitions field by field, and splits them: repeats and complex symbols
 * go into one ICU pattern, simple symbols of several characters into lists keyed by first code
 * unit. spoken then walks the text in UTF-16, trying at each position a pattern match, then the
 * longest listed symbol, then a single character. Tables is not modified once fromTables returns,
 * and each call of spoken makes its own matcher, so calls share no changing state.
 */
#include "Extension/speechd/punctuation.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <unordered_map>

#include "base/file.h"

namespace quorrel::speechd {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMostTableBytes = 4 << 20;
// The order matters: in fromTables earlier files win, and load treats only the first name as
// indispensable.
constexpr const char* kTableFiles[] = {"symbols.dic", "emojis.dic"};

enum class Preserve { never, always, norep };

// One file's symbol, its fields as the file gives them.
struct Defined {
  // An empty optional means the field was absent, "-" or, for level and preserve, an unknown word.
  // fromTables lets a later file fill such a gap.
  std::optional<std::u16string> replacement;
  std::optional<int> level;
  std::optional<Preserve> preserve;
};

// Vectors and not maps, because the order of lines decides which complex symbol is tried first.
// Duplicates are kept here and settled in fromTables.
struct Table {
  std::vector<std::pair<std::u16string, std::u16string>> complex;  // identifier, expression, in order
  std::vector<std::pair<std::u16string, Defined>> symbols;         // in order
};

// ICU turns malformed UTF-8 into U+FFFD, so bad bytes in a table do not make this fail.
std::u16string utf16(std::string_view s) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  return std::u16string(u.getBuffer(), static_cast<size_t>(u.length()));
}

// Empty fields are kept and there is at least one result, so parseTable may use f[0] and f.back()
// unchecked. "a", two tabs and "b" give "a", "" and "b".
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return out;
    start = tab + 1;
  }
}

// An identifier as written: "\t" and the like stand for a character.
std::u16string identifierOf(std::string_view field) {
  if (field.size() >= 2 && field[0] == '\\') {
    static const std::map<char, char> kEscapes = {{'0', '\0'}, {'t', '\t'}, {'n', '\n'}, {'r', '\r'},
                                                  {'f', '\f'}, {'v', '\v'}, {'#', '#'},  {'\\', '\\'}};
    const auto e = kEscapes.find(field[1]);
    // Only a leading escape is decoded and the rest is taken literally. An unknown escape just
    // loses its backslash, and a lone backslash stays as it is. The count constructor lets \0
    // yield a string of length one.
    std::string s(1, e != kEscapes.end() ? e->second : field[1]);
    s.append(field.substr(2));
    return utf16(s);
  }
  return utf16(field);
}

// The first four numbers equal those of PunctuationLevel, so spoken can compare them directly.
// 1000 lies above its highest value, 300, so a "char" symbol is not read at any of the modes.
std::optional<int> levelOf(std::string_view field) {
  if (field == "none") return 0;
  if (field == "some") return 100;
  if (field == "most") return 200;
  if (field == "all") return 300;
  if (field == "char") return 1000;
  return std::nullopt;
}

std::optional<Preserve> preserveOf(std::string_view field) {
  if (field == "never") return Preserve::never;
  if (field == "always") return Preserve::always;
  if (field == "norep") return Preserve::norep;
  return std::nullopt;
}

Table parseTable(std::string_view text) {
  // With the byte order mark left on, the first line would match neither a section name nor "#".
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Table table;
  enum { outside, complexSection, symbolSection } section = outside;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // `text` moves past the line before any `continue`, which is what makes the loop end.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // This test comes before the fields are split, which is why a table has to write the symbol
    // "#" as "\#".
    if (line.empty() || line.front() == '#') continue;
    if (line == "complexSymbols:") {
      section = complexSection;
      continue;
    }
    if (line == "symbols:") {
      section = symbolSection;
      continue;
    }
    std::vector<std::string_view> f = fields(line);
    if (section == complexSection) {
      if (f.size() == 2 && !f[0].empty()) table.complex.emplace_back(identifierOf(f[0]), utf16(f[1]));
      continue;
    }
    if (section != symbolSection) continue;
    // Cannot empty `f`: a line whose only field starts with "#" was already skipped as a comment.
    if (f.back().starts_with('#')) f.pop_back();  // the display name
    if (f.size() < 2 || f[0].empty()) continue;
    Defined d;
    if (f[1] != "-") d.replacement = utf16(f[1]);
    if (f.size() > 2) d.level = levelOf(f[2]);
    if (f.size() > 3) d.preserve = preserveOf(f[3]);
    table.symbols.emplace_back(identifierOf(f[0]), std::move(d));
  }
  return table;
}

size_t codePoints(const std::u16string& s) {
  // The `false` constructor aliases the characters without copying, and the string need not be
  // terminated. An emoji outside the basic plane is two code units but counts as one.
  return static_cast<size_t>(icu::UnicodeString(false, s.data(), static_cast<int32_t>(s.size())).countChar32());
}

// "\x{HHHH}" for the code point `c`, as a regular expression takes it.
std::u16string quoted(UChar32 c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(c));
  return utf16(buffer);
}

}  // namespace

struct Punctuation::Tables {
  struct Symbol {
    std::u16string replacement;
    int level = 300;
    Preserve preserve = Preserve::never;
  };
  std::unordered_map<std::u16string, Symbol> symbols;
  // The complex symbols, in order: the symbol of the group "cN".
  std::vector<const Symbol*> complex;
  // The simple symbols of more than one character by their first code unit,
  // longest first.
  std::unordered_map<char16_t, std::vector<std::u16string>> longer;
  std::unique_ptr<icu::RegexPattern> pattern;  // spaces at the end, repeats, complex symbols
  // Group numbers in `pattern`. Zero marks a group that is absent, as group 0 is the whole match
  // and can't belong to a named one.
  int32_t spacesGroup = 0;
  int32_t repeatedGroup = 0;
  std::vector<int32_t> complexGroups;
};

base::Expected<Punctuation, std::string> Punctuation::fromTables(const std::vector<std::string>& files) {
  auto t = std::make_unique<Tables>();
  std::vector<std::pair<std::u16string, std::u16string>> complex;
  std::vector<std::u16string> order;  // identifiers as first defined
  std::unordered_map<std::u16string, Defined> merged;
  for (const std::string& file : files) {
    const Table table = parseTable(file);
    for (const auto& [identifier, expression] : table.complex) {
      // For a complex symbol the first expression wins outright, and later ones with the same
      // identifier are ignored.
      if (std::none_of(complex.begin(), complex.end(), [&id = identifier](const auto& c) { return c.first == id; })) {
        complex.emplace_back(identifier, expression);
      }
    }
    for (const auto& [identifier, defined] : table.symbols) {
      // try_emplace leaves an existing entry alone, so a symbol keeps the place in `order` of its
      // first mention, even when its replacement comes from a later file.
      auto [it, added] = merged.try_emplace(identifier, defined);
      if (added) {
        order.push_back(identifier);
        continue;
      }
      Defined& d = it->second;
      if (!d.replacement) d.replacement = defined.replacement;
      if (!d.level) d.level = defined.level;
      if (!d.preserve) d.preserve = defined.preserve;
    }
  }
  for (const std::u16string& identifier : order) {
    const Defined& d = merged[identifier];
    if (!d.replacement) continue;  // nothing to say
    t->symbols[identifier] = {*d.replacement, d.level.value_or(300), d.preserve.value_or(Preserve::never)};
  }

  // The expression of everything but the simple symbols, which are looked
  // up directly.
  std::u16string expression = u"(?<spaces>  +$)";
  std::u16string characters;
  std::vector<std::u16string> longer;
  for (const std::u16string& identifier : order) {
    // The identifier of a complex symbol is a label such as ". sentence ending", not text to
    // search for, so it stays out of the simple symbols.
    if (!t->symbols.contains(identifier) ||
        std::any_of(complex.begin(), complex.end(), [&](const auto& c) { return c.first == identifier; })) {
      continue;
    }
    if (codePoints(identifier) == 1) {
      UChar32 c;
      size_t i = 0;
      U16_NEXT(identifier.data(), i, identifier.size(), c);
      characters += quoted(c);
    } else {
      longer.push_back(identifier);
    }
  }
  // Sorted before being split by first code unit, so each list inherits the longest-first order
  // that spoken relies on. Being stable, the sort leaves equal lengths in table order.
  std::stable_sort(longer.begin(), longer.end(),
                   [](const auto& a, const auto& b) { return codePoints(a) > codePoints(b); });
  for (std::u16string& s : longer) t->longer[s.front()].push_back(std::move(s));
  // One character plus at least three back-references makes four or more, so "!!!" is not a
  // repeat. Without the check an empty set would break the expression.
  if (!characters.empty()) expression += u"|(?<repeated>(?<one>[" + characters + u"])\\k<one>{3,})";
  for (const auto& [identifier, regex] : complex) {
    const auto symbol = t->symbols.find(identifier);
    // A complex symbol without a replacement is left out entirely. The group's number is the size
    // of t->complex before the push, so group "cN" belongs to t->complex[N].
    if (symbol == t->symbols.end()) continue;
    expression += u"|(?<c" + utf16(std::to_string(t->complex.size())) + u">" + regex + u")";
    // The pointer stays valid because unordered_map does not move its elements, and `symbols` gets
    // no further changes after this loop.
    t->complex.push_back(&symbol->second);
  }
  UErrorCode status = U_ZERO_ERROR;
  UParseError where;
  const icu::UnicodeString source(false, expression.data(), static_cast<int32_t>(expression.size()));
  t->pattern.reset(icu::RegexPattern::compile(source, 0, where, status));
  if (U_FAILURE(status) || !t->pattern) {
    return base::unexpected(std::string("the symbol tables' expressions do not compile: ") + u_errorName(status));
  }
  // Numbers are looked up by name because expressions from the tables may hold capture groups of
  // their own, which shift the numbering.
  const auto group = [&](const char* name) {
    UErrorCode s = U_ZERO_ERROR;
    const int32_t n = t->pattern->groupNumberFromName(name, -1, s);
    return U_SUCCESS(s) ? n : 0;
  };
  t->spacesGroup = group("spaces");
  t->repeatedGroup = characters.empty() ? 0 : group("repeated");
  for (size_t i = 0; i < t->complex.size(); ++i) {
    std::string name = "c";
    name += std::to_string(i);
    t->complexGroups.push_back(group(name.c_str()));
  }
  return Punctuation(std::move(t));
}

base::Expected<Punctuation, std::string> Punctuation::load(const fs::path& folder) {
  std::vector<std::string> files;
  for (const char* name : kTableFiles) {
    auto english = base::read_file((folder / "en" / name).string(), kMostTableBytes);
    if (!english.ok()) {
      // `files` is empty here only if symbols.dic is the unreadable one. A missing emojis.dic is
      // passed over, together with its "base" counterpart.
      if (files.empty()) return base::unexpected("cannot read " + (folder / "en" / name).string());
      continue;
    }
    files.push_back(std::move(*english));
    if (auto base = base::read_file((folder / "base" / name).string(), kMostTableBytes); base.ok()) {
      files.push_back(std::move(*base));
    }
  }
  return fromTables(files);
}

Punctuation::Punctuation(std::unique_ptr<const Tables> tables) : tables_(std::move(tables)) {}
// Defined here and not in the header because unique_ptr needs the complete Tables to delete it.
Punctuation::~Punctuation() = default;
Punctuation::Punctuation(Punctuation&&) noexcept = default;
Punctuation& Punctuation::operator=(Punctuation&&) noexcept = default;

std::string Punctuation::spoken(std::string_view text, PunctuationLevel level) const {
  const Tables& t = *tables_;
  const int read = static_cast<int>(level);
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const int32_t n = input.length();
  icu::UnicodeString out;
  const auto say = [&](const Tables::Symbol& symbol, const icu::UnicodeString& as) {
    // With level 300 and norep, "$" gives " dollar " at 300, where it is read and not preserved,
    // but stays "$" at 200.
    const bool preserved =
        symbol.preserve == Preserve::always || (symbol.preserve == Preserve::norep && read < symbol.level);
    if (read >= symbol.level) {
      out += u' ';
      out.append(symbol.replacement.data(), static_cast<int32_t>(symbol.replacement.size()));
    }
    if (preserved) {
      out += as;
    } else {
      out += u' ';
    }
  };

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(t.pattern->matcher(input, status));
  if (U_FAILURE(status)) return std::string(text);
  int32_t next = -1;  // where the expression matches next, at or after `at`; n when nowhere
  for (int32_t at = 0; at < n;) {
    // The search result is kept until `at` passes it, so plain characters before a match cost no
    // new search. A long symbol may jump over the match, and then the search restarts from `at`. A
    // failed search counts as no match.
    if (next < at) {
      status = U_ZERO_ERROR;
      next = matcher->find(at, status) && U_SUCCESS(status) ? matcher->start(status) : n;
    }
    if (next == at) {
      const int32_t end = matcher->end(status);
      const icu::UnicodeString matched(input, at, end - at);
      // start gives -1 for a group that took no part in the match, so comparing with `at` tells
      // which alternative matched.
      if (t.spacesGroup > 0 && matcher->start(t.spacesGroup, status) == at) {
        // Spaces that end the text go.
      } else if (t.repeatedGroup > 0 && matcher->start(t.repeatedGroup, status) == at) {
        const UChar32 c = matched.char32At(0);
        const icu::UnicodeString one(c);
        // The lookup can't throw, because the set in the pattern was built only from identifiers
        // in `symbols`. Preserve plays no part for repeats: "!!!!" becomes " 4 bang " or a single
        // space.
        const Tables::Symbol& symbol =
            t.symbols.at(std::u16string(one.getBuffer(), static_cast<size_t>(one.length())));
        if (read >= symbol.level) {
          out += u' ';
          out += icu::UnicodeString::fromUTF8(std::to_string(matched.countChar32()));
          out += u' ';
          out.append(symbol.replacement.data(), static_cast<int32_t>(symbol.replacement.size()));
        }
        out += u' ';
      } else {
        for (size_t i = 0; i < t.complexGroups.size(); ++i) {
          if (t.complexGroups[i] > 0 && matcher->start(t.complexGroups[i], status) >= 0) {
            say(*t.complex[i], matched);
            break;
          }
        }
      }
      // An empty match moves on by one character.
      at = end > at ? end : at + U16_LENGTH(input.char32At(at));
      continue;
    }
    // The longest simple symbol that starts here.
    const char16_t first = input.charAt(at);
    bool found = false;
    if (const auto candidates = t.longer.find(first); candidates != t.longer.end()) {
      for (const std::u16string& s : candidates->second) {
        const auto length = static_cast<int32_t>(s.size());
        if (at + length <= n && input.compare(at, length, s.data(), 0, length) == 0) {
          say(t.symbols.at(s), icu::UnicodeString(input, at, length));
          at += length;
          found = true;
          break;
        }
      }
    }
    if (found) continue;
    // Two units for a surrogate pair, so an emoji is looked up or copied whole and not cut in
    // half.
    const int32_t length = U16_LENGTH(input.char32At(at));
    const icu::UnicodeString one(input, at, length);
    if (const auto symbol = t.symbols.find(std::u16string(one.getBuffer(), static_cast<size_t>(length)));
        symbol != t.symbols.end() && codePoints(symbol->first) == 1) {
      say(symbol->second, one);
    } else {
      out += one;
    }
    at += length;
  }
  std::string result;
  out.toUTF8String(result);
  return result;
}

}  // namespace quorrel::speechd
