#include "speech/text/text_units.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace quorrel::text {
namespace {

std::string utf8(std::u32string_view code_points) {
  std::string out;
  for (const char32_t c : code_points) base::utf8::append(out, c);
  return out;
}

std::string repeated(std::u32string_view part, size_t times) {
  std::u32string out;
  for (size_t i = 0; i < times; ++i) out += part;
  return utf8(out);
}

// Every cluster of ordinary text is spoken whole, whatever its script.
TEST(BoundedClusters, LeavesOrdinaryTextAsItIs) {
  const std::u32string_view cases[] = {
      U"The quick brown fox jumps over the lazy dog.\r\nLine two.",
      U"Ti\u1EBFng Vi\u1EC7t c\u00F3 d\u1EA5u",                       // Vietnamese, precomposed
      U"Tie\u0302\u0301ng Vie\u0323\u0302t co\u0301 da\u0302\u0301u",  // and decomposed: two marks a letter
      U"\u05D1\u05BC\u05B0\u05E8\u05B5\u05D0\u05E9\u05C1\u05B4\u0596\u05D9\u05EA",  // Hebrew, points and cantillation
      U"\u05E9\u05C1\u05BC\u05B8\u0591\u05DC\u05D5\u05B9\u05BD\u0596\u05DD",
      U"\u0915\u094D\u0937\u0924\u094D\u0930\u093F\u092F \u0938\u094D\u0924\u094D\u0930\u094D\u092F\u0902",  // Devanagari conjuncts
      U"\u0F67\u0F90\u0FB5\u0FA8\u0FB1\u0F71\u0F74\u0F7E \u0F56\u0F66\u0F92\u0FB2\u0F74\u0F56\u0F66",  // Tibetan stacks
      U"\U0001F468\U0001F3FB\u200D\U0001F469\U0001F3FD\u200D\U0001F467\U0001F3FE\u200D\U0001F466\U0001F3FF",  // family, skin tones
      U"\U0001F469\U0001F3FB\u200D\u2764\uFE0F\u200D\U0001F48B\u200D\U0001F468\U0001F3FC",  // kiss, two skin tones
      U"\U0001F3C3\U0001F3FB\u200D\u2640\uFE0F\u200D\u27A1\uFE0F",  // running, facing right
      U"\U0001F1FB\U0001F1F3 \U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F",  // flags
      U"#\uFE0F\u20E3 1\uFE0F\u20E3",                                // keycaps
      U"\u1100\u1161\u11A8 \uD55C\uAD6D\uC5B4",                      // Hangul, jamo and syllables
      U"a\u0301\u0302\u0303\u0304\u0305\u0306\u0307\u0308\u0309\u030A\u030B",  // a letter and eleven marks
  };
  for (const std::u32string_view c : cases) {
    const std::string text = utf8(c);
    EXPECT_EQ(bounded_clusters(text), text) << text;
  }
}

// The code points beyond a cluster's bound are dropped, however the cluster
// grows; the clusters around it stay as they are.
TEST(BoundedClusters, DropsWhatACharacterHoldsBeyondItsBound) {
  const std::string eleven = repeated(U"\u0301", 11);
  struct Case {
    const char* what;
    std::string text;
    std::string bounded;
  };
  const Case cases[] = {
      {"a letter under 20,000 marks", "a" + repeated(U"\u0301", 20000) + "b", "a" + eleven + "b"},
      {"letters under 50 marks each", repeated(U"x" + std::u32string(50, U'\u0336'), 3) + " ok",
       repeated(U"x" + std::u32string(11, U'\u0336'), 3) + " ok"},
      {"marks of every kind, a grapheme joiner among them",
       "a" + repeated(U"\u0489\u034F\u0903\u20DD", 10), "a" + repeated(U"\u0489\u034F\u0903\u20DD", 2) + utf8(U"\u0489\u034F\u0903")},
      {"joiners", "a" + repeated(U"\u200D", 5000), "a" + repeated(U"\u200D", 11)},
      {"emoji joined without end", utf8(U"\U0001F468") + repeated(U"\u200D\U0001F468", 100),
       utf8(U"\U0001F468") + repeated(U"\u200D\U0001F468", 5) + utf8(U"\u200D")},
      {"tag characters", utf8(U"\U0001F3F4") + repeated(U"\U000E0061", 1000) + utf8(U"\U000E007F"),
       utf8(U"\U0001F3F4") + repeated(U"\U000E0061", 11)},
      {"a run of leading jamo", repeated(U"\u1100", 3000) + utf8(U"\u1161"), repeated(U"\u1100", 12)},
      {"variation selectors", "a" + repeated(U"\uFE0F", 40), "a" + repeated(U"\uFE0F", 11)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bounded_clusters(c.text), c.bounded) << c.what;
    EXPECT_EQ(bounded_clusters(c.bounded), c.bounded) << c.what;
  }
  // Twelve code points of each cluster are kept, though what is kept of a
  // cluster of prepended marks joins the next one.
  const std::string prepended = repeated(U"\u0600", 20);
  EXPECT_EQ(bounded_clusters(prepended + "1" + prepended + "2 x"), repeated(U"\u0600", 24) + " x");
}

}  // namespace
}  // namespace quorrel::text
