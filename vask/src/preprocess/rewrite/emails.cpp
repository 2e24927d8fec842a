#include "vask/src/preprocess/rewrite/emails.h"

namespace vask::preprocess::rewrite::emails {

// Placeholder until the pass lands: nothing is rewritten.
std::optional<std::string> emails(std::string_view, Lang) { return std::nullopt; }

}  // namespace vask::preprocess::rewrite::emails
