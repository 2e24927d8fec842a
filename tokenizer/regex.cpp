#include "tokenizer/regex.h"

#include <unicode/regex.h>
#include <unicode/utext.h>

namespace tokenizer {
namespace {

// Longest pattern accepted; real tokenizer patterns are a few hundred bytes.
constexpr size_t kMaxPatternBytes = 64 * 1024;
// Work limit of one match attempt, in ICU's time-limit units (roughly
// milliseconds); only catastrophic backtracking reaches it.
constexpr int32_t kMatchTimeLimit = 2000;

// Rewrites the escapes whose meaning differs between the files' regex flavour
// and ICU's: `\s` / `\S` (all of Unicode White_Space in the files, a smaller
// set in ICU) and `\h` / `\H` (hexadecimal digits in the files, horizontal
// space in ICU).
std::string translate(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c != '\\' || i + 1 >= p.size()) {
      out.push_back(c);
      continue;
    }
    char d = p[++i];
    switch (d) {
      case 's': out += "\\p{White_Space}"; break;
      case 'S': out += "\\P{White_Space}"; break;
      case 'h': out += "[0-9a-fA-F]"; break;
      case 'H': out += "[^0-9a-fA-F]"; break;
      default:
        out.push_back('\\');
        out.push_back(d);
    }
  }
  return out;
}

}  // namespace

struct Regex::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

Result<Regex> Regex::compile(std::string_view pattern) {
  if (pattern.size() > kMaxPatternBytes) {
    return base::unexpected(Error::invalid_file("regex pattern is too long (" + std::to_string(pattern.size()) +
                                                " bytes)"));
  }
  std::string translated = translate(pattern);
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error{};
  UText* ut = utext_openUTF8(nullptr, translated.data(), static_cast<int64_t>(translated.size()), &status);
  std::unique_ptr<icu::RegexPattern> compiled;
  if (U_SUCCESS(status)) {
    // Multi-line anchors and '.' excluding only '\n', as in the files' flavour.
    compiled.reset(icu::RegexPattern::compile(ut, UREGEX_MULTILINE | UREGEX_UNIX_LINES, parse_error, status));
  }
  utext_close(ut);
  if (U_FAILURE(status) || !compiled) {
    std::string msg = "invalid regex pattern '" + std::string(pattern) + "': " + u_errorName(status);
    if (parse_error.offset >= 0) msg += " at offset " + std::to_string(parse_error.offset);
    return base::unexpected(Error::invalid_file(std::move(msg)));
  }
  Regex r;
  auto c = std::make_shared<Compiled>();
  c->pattern = std::move(compiled);
  r.compiled_ = std::move(c);
  r.source_ = std::string(pattern);
  return r;
}

Status Regex::find_all(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(compiled_->pattern->matcher(status));
  if (U_FAILURE(status) || !m) {
    return base::unexpected(Error::invalid_input(std::string("regex matcher unavailable: ") + u_errorName(status)));
  }
  m->setTimeLimit(kMatchTimeLimit, status);
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_SUCCESS(status)) m->reset(ut);
  int64_t last_end = -1;
  while (U_SUCCESS(status) && m->find(status)) {
    int64_t b = m->start64(status), e = m->end64(status);
    if (U_FAILURE(status)) break;
    // An empty match right where the previous match ended is not a match of
    // its own in the files' regex flavour.
    if (b == e && e == last_end) continue;
    out.emplace_back(static_cast<size_t>(b), static_cast<size_t>(e));
    last_end = e;
  }
  m.reset();  // the matcher refers to the text until it is gone
  utext_close(ut);
  if (U_FAILURE(status)) {
    return base::unexpected(Error::invalid_input("regex '" + source_ + "' failed on the input: " +
                                                 u_errorName(status)));
  }
  return {};
}

}  // namespace tokenizer
