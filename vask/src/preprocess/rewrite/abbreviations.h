// Abbreviations (flag kAbbreviations): the word pass that expands written
// abbreviations, and the two-word rank join of the word stage. English only.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite::abbreviations {

// The word pass (contract in pass.h).
std::optional<std::string> abbreviations(std::string_view word, Lang lang);

// A rank written as several words starting at words[0]; none when the words
// do not start one.
std::optional<Joined> ranks(std::span<const std::string_view> words, Lang lang);

}  // namespace vask::preprocess::rewrite::abbreviations
