/*
 * Turns an e-mail address into speakable words. The word is cut at '@', the local part is checked,
 * and the domain is split into labels; only after the whole shape is accepted are the spoken parts
 * collected as views and joined by spaces. The last label and the suffix marks are added after the
 * join, so that no space comes before the marks.
 */
#include "vask/src/preprocess/rewrite/emails.h"

#include <vector>

#include "vask/src/preprocess/rewrite/word_parts.h"
#include "vask/src/preprocess/unicode.h"

namespace vask::preprocess::rewrite::emails {

namespace {

bool is_label_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_ascii_alnum(u) || c == '-';
}

bool is_local_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_ascii_alnum(u) || c == '-' || c == '_' || c == '.' || c == '+';
}

// The length of the run of label characters at the start of `s`.
size_t label_length(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && is_label_char(s[n])) ++n;
  return n;
}

std::string join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out.push_back(' ');
    out += p;
  }
  return out;
}

}  // namespace

std::optional<std::string> emails(std::string_view word, Lang lang) {
  const size_t at = word.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view local = word.substr(0, at);
  for (char c : local)
    if (!is_local_char(c)) return std::nullopt;

  // Labels: a run of label characters, then ".<run>" as long as one follows.
  std::string_view rest = word.substr(at + 1);
  std::vector<std::string_view> labels;
  size_t n = label_length(rest);
  if (n == 0) return std::nullopt;
  labels.push_back(rest.substr(0, n));
  rest.remove_prefix(n);
  while (rest.size() >= 2 && rest[0] == '.' && (n = label_length(rest.substr(1))) > 0) {
    labels.push_back(rest.substr(1, n));
    rest.remove_prefix(1 + n);
  }
  const auto tail = suffix(rest);
  if (!tail || labels.size() < 2) return std::nullopt;

  const SpecialChars& words = lang.special_chars();
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i < local.size(); ++i) {
    std::string_view symbol;
    switch (local[i]) {
      case '+': symbol = words.plus; break;
      case '-': symbol = words.dash; break;
      case '.': symbol = words.dot; break;
      case '_': symbol = words.underscore; break;
      // This continues the for loop, so ordinary characters gather until a symbol or the end
      // flushes them.
      default: continue;
    }
    // Skips empty pieces: "a..b" gives a, dot, dot, b.
    if (i > start) parts.push_back(local.substr(start, i - start));
    parts.push_back(symbol);
    start = i + 1;
  }
  if (start < local.size()) parts.push_back(local.substr(start));
  parts.push_back(words.at);

  // Stops before the last label, which is handled after the join.
  for (size_t k = 0; k + 1 < labels.size(); ++k) {
    if (k > 0) parts.push_back(words.dot);
    const std::string_view label = labels[k];
    size_t piece = 0;
    // Runs one step past the end so that the last piece is flushed as if a hyphen followed:
    // "mail-server" gives mail, dash, server.
    for (size_t i = 0; i <= label.size(); ++i) {
      if (i < label.size() && label[i] != '-') continue;
      if (i > piece) parts.push_back(label.substr(piece, i - piece));
      if (i < label.size()) parts.push_back(words.dash);
      piece = i + 1;
    }
  }
  parts.push_back(words.dot);

  std::string out = join(parts);
  out.push_back(' ');
  out += spell_short(labels.back());
  out += *tail;
  return out;
}

}  // namespace vask::preprocess::rewrite::emails
