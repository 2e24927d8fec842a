// E-mail addresses (flag kEmails): an address read as its local part, the
// language's word for "at", and its domain labels joined by the word for
// "dot"; the last label spelled when it has two letters.
//
//   emails("john.doe@example.co.uk", Lang::kEn);
//   // "john dot doe at example dot co dot U-K"
//   emails("info@firma.de", Lang::kDe);  // "info ät firma Punkt D-E"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite::emails {

// The word pass (contract in pass.h). An address is a non-empty local part
// of ASCII letters, digits and - _ . + (each symbol spoken), "@", and two or
// more dot-separated labels of ASCII letters, digits and "-", followed by
// nothing but suffix marks. The last label is not looked up as a top-level
// domain and its hyphens are not spoken. Anything else gives none.
std::optional<std::string> emails(std::string_view word, Lang lang);

}  // namespace vask::preprocess::rewrite::emails
