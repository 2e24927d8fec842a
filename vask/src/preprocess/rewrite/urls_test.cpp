/*
 * Checks the reading of web addresses from both sides: words that must be spoken, with their exact
 * text in several languages, and words that must give none. A last test calls the helper for a
 * single label or path directly, since its cuts at separators and digits are easier to see there
 * than in a whole address.
 */
#include "vask/src/preprocess/rewrite/urls.h"

#include <gtest/gtest.h>

namespace vask::preprocess::rewrite::urls {
namespace {

struct Case {
  const char* word;
  Lang lang;
  std::optional<std::string> out;
};

// Names the word and its language on failure, as the cases of both tables share this one
// expectation.
void check(const Case& c) {
  EXPECT_EQ(urls(c.word, c.lang), c.out) << c.word << " in " << c.lang.code();
}

TEST(Urls, SpokenAddresses) {
  const Case cases[] = {
      {"https://www.example.com/docs/rev3-beta", Lang::kEn,
       "H-T-T-P-S colon slash slash W-W-W dot example dot com slash docs slash rev 3 dash "
       "beta"},
      {"http://example.org", Lang::kEn, "H-T-T-P colon slash slash example dot org"},
      {"shop.co.uk.", Lang::kEn, "shop dot C-O dot U-K."},
      {"My-Site.com", Lang::kEn, "My dash Site dot com"},
      {"www.Example.Com", Lang::kEn, "W-W-W dot Example dot Com"},
      {"EXAMPLE.COM", Lang::kEn, "EXAMPLE dot COM"},
      {"web2.example.com", Lang::kEn, "web 2 dot example dot com"},
      {"caf\u00E9.fr", Lang::kEn, "caf\u00E9 dot F-R"},
      {"end.it", Lang::kEn, "end dot I-T"},
      {"example.com?!", Lang::kEn, "example dot com?!"},
      {"example.com/", Lang::kEn, "example dot com slash"},
      {"https://Example.Com", Lang::kEn,
       "H-T-T-P-S colon slash slash Example dot Com"},
      {"https://beispiel.de/a-b", Lang::kDe,
       "H-T-T-P-S Doppelpunkt Slash Slash beispiel Punkt D-E Slash a Bindestrich b"},
      {"exemple.fr/2024", Lang::kFr, "exemple point F-R slash 2 0 2 4"},
      {"http://ejemplo.es/x", Lang::kEs,
       "H-T-T-P dos-puntos slash slash ejemplo punto E-S slash x"},
      {"exemplo.com.br", Lang::kPt, "exemplo ponto com ponto B-R"},
  };
  for (const Case& c : cases) check(c);
}

TEST(Urls, NotAddresses) {
  const char* words[] = {
      "",
      "plain",
      "Example.Com",            // mixed-case last label without scheme or www
      "end.It",                 // the same for a sentence glued by a full stop
      "http://localhost",       // one label
      "http://",                // a scheme alone
      "https://",
      "HTTPS://example.com",    // an upper-case scheme is no scheme
      "example.test",           // not a top-level domain
      "example.invalidtld",
      "3.14",                   // decimals and version numbers
      "1.2.3",
      "v1.2.3",
      "example.com/index.html", // a dot in the path
      "example.com/a?b=c",
      "example.com/#top",
      "example..com",
      ".example.com",
      "a.b)",
      "e.g.",
  };
  for (const char* w : words) check({w, Lang::kEn, std::nullopt});
}

TEST(Urls, SpeakCutsAtSeparatorsAndDigits) {
  const SpecialChars& en = Lang::kEn.special_chars();
  struct SpeakCase {
    const char* piece;
    std::vector<std::string> parts;
  } cases[] = {
      {"rev3-beta", {"rev", "3", "dash", "beta"}},
      {"2024", {"2", "0", "2", "4"}},
      {"co", {"C-O"}},
      {"www", {"W-W-W"}},
      {"/a//b-", {"slash", "a", "slash", "slash", "b", "dash"}},
      {"caf\u00E9", {"caf\u00E9"}},
      // Only the stretch at the end is spelled.
      {"uk-uk", {"uk", "dash", "U-K"}},
      {"ab3cd", {"ab", "3", "C-D"}},
  };
  for (const SpeakCase& c : cases) {
    // The entry already present must survive, which shows that speak appends and does not clear
    // the list.
    std::vector<std::string> parts{"first"};
    speak(c.piece, en, parts);
    std::vector<std::string> want{"first"};
    want.insert(want.end(), c.parts.begin(), c.parts.end());
    EXPECT_EQ(parts, want) << c.piece;
  }
}

}  // namespace
}  // namespace vask::preprocess::rewrite::urls
