/*
 * Shortens English words stretched by repeated letters. The suffix marks are split off, the core
 * is screened, its runs of equal letters are copied or cut to one, and the marks are put back at
 * the end.
 */
#include "vask/src/preprocess/rewrite/elongations.h"

#include <algorithm>

#include "vask/src/preprocess/unicode.h"

namespace vask::preprocess::rewrite::elongations {

namespace {

bool stretches(char c) {
  // Setting bit 0x20 lowercases an ASCII letter ('O' 0x4F becomes 'o' 0x6F). This holds for
  // letters only, which the caller's all_of check ensures.
  const char lower = static_cast<char>(c | 0x20);
  return std::string_view("aeiouyhw").find(lower) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> elongations(std::string_view word, Lang lang) {
  if (lang != Lang::kEn) return std::nullopt;
  const SplitWord split = split_suffix(word);
  const std::string_view core = split.body;
  const auto letter = [](char c) { return is_ascii_alpha(static_cast<unsigned char>(c)); };
  const auto capital = [](char c) { return is_ascii_upper(static_cast<unsigned char>(c)); };
  if (core.size() < 3 || !std::all_of(core.begin(), core.end(), letter) ||
      std::all_of(core.begin(), core.end(), capital))
    return std::nullopt;

  // Walk the runs of equal letters; a stretching run of three or more keeps
  // its first letter only.
  std::string out;
  bool elongated = false;
  for (size_t i = 0; i < core.size();) {
    size_t j = i + 1;
    while (j < core.size() && core[j] == core[i]) ++j;
    // Runs compare bytes, so case splits them: "Ooo" is runs of one and two and stays.
    if (j - i >= 3 && stretches(core[i])) {
      out.push_back(core[i]);
      elongated = true;
    } else {
      out.append(core.substr(i, j - i));
    }
    i = j;
  }
  // A word with no cut run gives none, not a copy of itself.
  if (!elongated) return std::nullopt;
  return out + std::string(split.marks);
}

}  // namespace vask::preprocess::rewrite::elongations
