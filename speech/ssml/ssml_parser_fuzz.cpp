// Feeds arbitrary bytes to the SSML front end and checks its promises: the
// rate stays in range, every result is valid UTF-8, pieces keep to their
// size unless they are a single word (a run of grapheme clusters that do
// not begin with white space), and a piece bounded as the engine gets it
// keeps at most the bound of code points of each of its clusters, and all
// of a piece whose clusters are within it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "base/white_space.h"
#include "speech/ssml/ssml_parser.h"
#include "speech/text/text_units.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool is_valid_utf8(const std::string& s) { return quorrel::text::valid_utf8(s) == s; }

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (size_t at = 0; at < s.size(); ++n) base::utf8::next_lossy(s, at);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace quorrel;

  ParsedSpeechRequest r = SSMLParser::parse(input);
  check(r.rateMultiplier >= 0.5f && r.rateMultiplier <= 2.0f);
  check(is_valid_utf8(r.text));
  check(base::unicode::trim(r.text).size() == r.text.size());
  // Cleaning is idempotent once no entity can be decoded again.
  check(r.text.find('&') != std::string::npos || SSMLParser::normalizeText(r.text) == r.text);

  const int64_t max_chars = size > 0 ? data[0] % 64 : 280;
  for (const std::string& piece : SSMLParser::splitIntoChunks(input, max_chars)) {
    check(!piece.empty());
    check(is_valid_utf8(piece));
    // A prepended mark before a space holds the space inside its word.
    bool one_word = true;
    text::for_each_grapheme(piece, [&](size_t begin, size_t) {
      if (base::unicode::is_white_space(base::utf8::next_lossy(piece, begin))) one_word = false;
    });
    check(one_word || text::count_graphemes(piece) <= max_chars);

    const std::string bounded = text::bounded_clusters(piece);
    check(is_valid_utf8(bounded));
    size_t clusters = 0, longest = 0;
    text::for_each_grapheme(piece, [&](size_t begin, size_t end) {
      ++clusters;
      longest = std::max(longest, code_points(piece.substr(begin, end - begin)));
    });
    check(code_points(bounded) <= clusters * text::kMostClusterCodePoints);
    check(longest > text::kMostClusterCodePoints || bounded == piece);
  }
  return 0;
}
