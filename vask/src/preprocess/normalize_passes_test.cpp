// normalize_text end to end with the word passes: no pass (0), the engine's
// default (0x7F) and all ten (0x3FF).
#include <gtest/gtest.h>

#include <string>

#include "vask/src/preprocess/normalize.h"

namespace vask::preprocess {
namespace {

constexpr uint32_t kNone = 0;
constexpr uint32_t kDefault = rewrite::kDefaultRewrites;
constexpr uint32_t kAll = 0x3FF;

// One word or two per pass, in English: what it reads as without any pass,
// with the default passes, and with its own flag alone.
struct PassCase {
  uint32_t flag;
  const char* text;
  const char* none;
  const char* by_default;
  const char* alone;
};

const PassCase kPassCases[] = {
    {rewrite::kNumbers, "1,234 people", "1,234 people", "1 thousand 234 people",
     "1 thousand 234 people"},
    {rewrite::kCurrency, "$5 each", "$5 each", "5 dollars each", "5 dollars each"},
    {rewrite::kDashedDigits, "call 555-123-4567.", "call 555-123-4567.",
     "call 555 123 4 5 6 7.", "call 555 123 4 5 6 7."},
    // Without the pass the fallback still speaks the "@".
    {rewrite::kEmails, "mail john.doe@example.co.uk", "mail john.doe at example.co.uk",
     "mail john dot doe at example dot co dot U-K",
     "mail john dot doe at example dot co dot U-K"},
    {rewrite::kUrls, "see example.com/docs", "see example.com/docs",
     "see example dot com slash docs", "see example dot com slash docs"},
    {rewrite::kAbbreviations, "Lt Col Smith, Sept. 5", "Lt Col Smith, Sept. 5",
     "Lieutenant Colonel Smith, September 5", "Lieutenant Colonel Smith, September 5"},
    {rewrite::kElongations, "sooooo good", "sooooo good", "so good", "so good"},
    // Off by default: the fallback speaks the "+" and the numbers pass reads
    // the digits as one number.
    {rewrite::kPhones, "+15551234567", "plus 15551234567",
     "plus 15 billion 551 million 234 thousand 567", "plus 1 5-5-5 1-2-3 4-5-6-7"},
    {rewrite::kTimes, "at 10:30pm.", "at 10:30pm.", "at 10:30pm.", "at 10-30 PM."},
    {rewrite::kDates, "on 12/25/2024", "on 12/25/2024", "on 12/25/2024", "on 12-25 2024"},
};

TEST(NormalizePasses, EachFlagSwitchesOnItsPass) {
  for (const PassCase& c : kPassCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_text(c.text, Lang::kEn, kNone), c.none);
    EXPECT_EQ(normalize_text(c.text, Lang::kEn, kDefault), c.by_default);
    EXPECT_EQ(normalize_text(c.text, Lang::kEn, c.flag), c.alone);
    EXPECT_EQ(normalize_text(c.text, Lang::kEn, kAll), c.alone);
  }
}

TEST(NormalizePasses, AllPassesInOneText) {
  std::string text, none, by_default, all;
  for (const PassCase& c : kPassCases) {
    for (auto [out, part] : {std::pair{&text, c.text}, {&none, c.none},
                             {&by_default, c.by_default}, {&all, c.alone}}) {
      if (!out->empty()) *out += ' ';
      *out += part;
    }
  }
  EXPECT_EQ(normalize_text(text, Lang::kEn, kNone), none);
  EXPECT_EQ(normalize_text(text, Lang::kEn, kDefault), by_default);
  EXPECT_EQ(normalize_text(text, Lang::kEn, kAll), all);
}

TEST(NormalizePasses, SentencesAcrossLanguages) {
  struct Case {
    Lang lang;
    const char* text;
    const char* none;
    const char* by_default;
    const char* all;
  } cases[] = {
      {Lang::kEn,
       "Email first_last+news@mail-server.example.org, visit My-Site.com or end.it. Lt Col "
       "Jones said Nooooo! at 10:00am.",
       "Email first_last plus news at mail-server.example.org, visit My-Site.com or end.it. Lt "
       "Col Jones said Nooooo! at 10:00am.",
       "Email first underscore last plus news at mail dash server dot example dot org, visit "
       "My dash Site dot com or end dot I-T. Lieutenant Colonel Jones said No! at 10:00am.",
       "Email first underscore last plus news at mail dash server dot example dot org, visit "
       "My dash Site dot com or end dot I-T. Lieutenant Colonel Jones said No! at 10 AM."},
      {Lang::kFr,
       "\u00C9crivez \u00E0 jean@exemple.fr ou visitez exemple.fr \u00E0 10:30, 1 000 000 "
       "personnes.",
       "\u00C9crivez \u00E0 jean arobaze exemple.fr ou visitez exemple.fr \u00E0 10:30, 1000000 "
       "personnes.",
       "\u00C9crivez \u00E0 jean arobaze exemple point F-R ou visitez exemple point F-R \u00E0 "
       "10:30, 1 million personnes.",
       "\u00C9crivez \u00E0 jean arobaze exemple point F-R ou visitez exemple point F-R \u00E0 "
       "10h30, 1 million personnes."},
      {Lang::kDe,
       "Schreib an info@firma.de, besuche firma.de um 10:30. Ruf 03012345678 an.",
       "Schreib an info \u00E4t firma.de, besuche firma.de um 10:30. Ruf 03012345678 an.",
       "Schreib an info \u00E4t firma Punkt D-E, besuche firma Punkt D-E um 10:30. Ruf null drei "
       "null eins zwei drei vier f\u00FCnf sechs sieben acht an.",
       // The numbers pass comes first and reads a number with a leading
       // zero digit by digit, so the phones pass never sees it.
       "Schreib an info \u00E4t firma Punkt D-E, besuche firma Punkt D-E um 10 Uhr 30. Ruf null "
       "drei null eins zwei drei vier f\u00FCnf sechs sieben acht an."},
      {Lang::kEs,
       "Escribe a ana@correo.es o llama al +34612345678 a las 10:30.",
       "Escribe a ana arroba correo.es o llama al mas 34612345678 a las 10:30.",
       "Escribe a ana arroba correo punto E-S o llama al mas 34 mil millones 612 millones 345 "
       "mil 678 a las 10:30.",
       // Spanish has no time form.
       "Escribe a ana arroba correo punto E-S o llama al mas 34 6 1-2 3-4 5-6 7-8 a las "
       "10:30."},
      {Lang::kPt,
       "Escreva para joao@site.com.br ou ligue +351912345678 \u00E0s 10:30.",
       "Escreva para joao arroba site.com.br ou ligue mais 351912345678 \u00E0s 10:30.",
       "Escreva para joao arroba site ponto com ponto B-R ou ligue mais 351 bilh\u00F5es 912 "
       "milh\u00F5es 345 mil 678 \u00E0s 10:30.",
       "Escreva para joao arroba site ponto com ponto B-R ou ligue mais 351 9-1-2 3-4-5 6-7-8 "
       "\u00E0s 10:30."},
      // Outside the five languages only the fallback runs, whatever the flags.
      {Lang::kIt, "Scrivi a mario@esempio.it alle 10:30, a+b.",
       "Scrivi a mario chiocciola esempio.it alle 10:30, a pi\u00F9 b.",
       "Scrivi a mario chiocciola esempio.it alle 10:30, a pi\u00F9 b.",
       "Scrivi a mario chiocciola esempio.it alle 10:30, a pi\u00F9 b."},
      {Lang::kJa, "\u30E1\u30FC\u30EB\u306F a@b.io \u3067\u3059",
       "\u30E1 \u30FC \u30EB \u306F a \u30A2 \u30C3 \u30C8 \u30DE \u30FC \u30AF b . io \u3067 "
       "\u3059 \u3002",
       "\u30E1 \u30FC \u30EB \u306F a \u30A2 \u30C3 \u30C8 \u30DE \u30FC \u30AF b . io \u3067 "
       "\u3059 \u3002",
       "\u30E1 \u30FC \u30EB \u306F a \u30A2 \u30C3 \u30C8 \u30DE \u30FC \u30AF b . io \u3067 "
       "\u3059 \u3002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang.code());
    EXPECT_EQ(normalize_text(c.text, c.lang, kNone), c.none);
    EXPECT_EQ(normalize_text(c.text, c.lang, kDefault), c.by_default);
    EXPECT_EQ(normalize_text(c.text, c.lang, kAll), c.all);
  }
}

TEST(NormalizePasses, LeftAlone) {
  // Version numbers, file names, abbreviations outside the list, words with
  // doubled or tripled letters that are no elongation, and a mixed-case
  // host without scheme or www pass every pass untouched.
  const char* texts[] = {
      "Version 1.2.3, v2.0.1 and build 10.4.19",
      "The file.txt and report.pdf, see index.html",
      "e.g. i.e. U.S. Jan May. Sept Col",
      "Mississippi bookkeeper Hmmm brrr good Aaah",
      "Example.Com end.It",
  };
  for (const char* t : texts) EXPECT_EQ(normalize_text(t, Lang::kEn, kAll), t);
  // A decimal is read by the numbers pass, not taken for a host or a time.
  EXPECT_EQ(normalize_text("pi is 3.14", Lang::kEn, kAll), "pi is 3 point 14");
}

}  // namespace
}  // namespace vask::preprocess
