// E-mail addresses (flag kEmails): an address read as its parts with the words for at and dot.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite::emails {

// The word pass (contract in pass.h).
std::optional<std::string> emails(std::string_view word, Lang lang);

}  // namespace vask::preprocess::rewrite::emails
