#include "Extension/speechd/stretch_cuts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "speech/text/text_units.h"

namespace quorrel::speechd {
namespace {

using Strings = std::vector<std::string>;

// `text` in the stretches stretchCuts makes of it.
Strings stretchesOf(const std::string& text, StretchLimits limits) {
  Strings parts;
  size_t start = 0;
  for (const size_t cut : stretchCuts(text, limits)) {
    EXPECT_GT(cut, start) << text;
    parts.push_back(text.substr(start, cut - start));
    start = cut;
  }
  parts.push_back(text.substr(start));
  return parts;
}

TEST(StretchCuts, CutWhereAClauseEndsElseWhereAWordEndsElseBetweenCharacters) {
  struct Case {
    const char* what;
    std::string text;
    StretchLimits limits;
    Strings stretches;
  };
  const std::string e = "\xC3\xA9";             // é, two bytes
  const std::string acute = "e\xCC\x81";        // e and a combining acute accent: one character, two code points
  std::string manyAccents;  // six combining acute accents
  for (int i = 0; i < 6; ++i) manyAccents += "\xCC\x81";
  // A Hebrew letter under six points, one past the five ordinary text puts
  // on a letter: weighs 1 + 7.
  const std::string sixPoints = "\u05D0\u05B0\u05B1\u05B2\u05B3\u05B4\u05B5";
  // A Latin letter under two acute accents, which compose with neither:
  // weighs 1 + 7, the first mark being one of ordinary text.
  const std::string twoAccents = "x\xCC\x81\xCC\x81";
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man, joiner, woman
  const Case cases[] = {
      {"fits", "Short enough, as it is.", {30, 30}, {"Short enough, as it is."}},
      {"white space at the end counts for nothing", "one two three   \n", {13, 13}, {"one two three   \n"}},
      {"the last clause end within the limit", "Alpha beta, gamma; delta epsilon zeta", {24, 24},
       {"Alpha beta, gamma;", " delta epsilon zeta"}},
      {"a clause end that leaves less than half the limit is passed over", "Yes, alpha beta gamma delta",
       {20, 20}, {"Yes, alpha beta", " gamma delta"}},
      {"clause ends of every kind, closing quotes after them",
       "He said \"stop,\" then \xE2\x80\x94 later \xE2\x80\x94 went: away", {18, 18},
       {"He said \"stop,\"", " then \xE2\x80\x94 later \xE2\x80\x94", " went: away"}},
      {"punctuation inside a word ends no clause", "Costs 3,000 or 4.5 units each time", {20, 20},
       {"Costs 3,000 or 4.5", " units each time"}},
      {"a no-break space joins words", "alpha beta\xC2\xA0gamma", {14, 14}, {"alpha", " beta\xC2\xA0gamma"}},
      {"the first stretch short, the later ones longer", "one two three four five six seven eight nine",
       {9, 20}, {"one two", " three four five six", " seven eight nine"}},
      {"no spaces at all", "abcdefghijklmnopqrstuvwxy", {10, 10}, {"abcdefghij", "klmnopqrst", "uvwxy"}},
      {"a word longer than the limit after a short one", "a bcdefghijklmnop", {10, 10},
       {"a", " bcdefghijk", "lmnop"}},
      {"white space before a stretch's first word counts for nothing", "alpha" + std::string(30, ' ') + "beta gamma",
       {10, 10}, {"alpha", std::string(30, ' ') + "beta gamma"}},
      {"characters counted, not bytes", e + e + e + e + e + e + e, {3, 3},
       {e + e + e, e + e + e, e}},
      {"a character of two code points weighs one", "abcd" + acute + "fgh", {5, 5}, {"abcd" + acute, "fgh"}},
      {"a mark past the five ordinary text puts on a letter weighs seven", "ab" + sixPoints + "cd efgh", {10, 10},
       {"ab" + sixPoints, "cd efgh"}},
      {"so does a second mark that does not compose with a Latin letter", "ab" + twoAccents + "cd efgh", {10, 10},
       {"ab" + twoAccents, "cd efgh"}},
      {"a joined emoji weighs one", "ab" + family + "cdef", {3, 3}, {"ab" + family, "cde", "f"}},
      {"a character longer than the limit stays whole", "a" + manyAccents + "bc", {4, 4}, {"a" + manyAccents, "bc"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stretchesOf(c.text, c.limits), c.stretches) << c.what;
  }
}

std::string repeated(const std::string& part, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += part;
  return out;
}

// Sentences of ordinary text, each under 60 characters, in the scripts a
// screen reader meets (decomposed where the name says so).
struct Sentence {
  const char* what;
  std::string text;
};
const Sentence kOrdinarySentences[] = {
    {"families, with and without skin tones", "Family: 👨‍👩‍👧‍👦 and 👨🏻‍👩🏽‍👧🏾‍👦🏿."},
    {"decomposed Latin",
     "Cafe\u0301 nai\u0308ve re\u0301sume\u0301 \u2014 A\u030Angstro\u0308m, \u0152uvre, fac\u0327ade."},
    {"decomposed Vietnamese",
     "Tie\u0302\u0301ng Vie\u0323\u0302t co\u0301 nhie\u0302\u0300u da\u0302\u0301u thanh va\u0300 da\u0302\u0301u "
     "phu\u0323 tre\u0302n chu\u031B\u0303 ca\u0301i."},
    {"Hebrew with points and cantillation", "בְּרֵאשִׁ֖ית בָּרָ֣א אֱלֹהִ֑ים אֵ֥ת הַשָּׁמַ֖יִם וְאֵ֥ת הָאָֽרֶץ׃"},
    {"Arabic with harakat", "بِسْمِ اللَّهِ الرَّحْمَٰنِ الرَّحِيمِ، الْحَمْدُ لِلَّهِ رَبِّ الْعَالَمِينَ."},
    {"Devanagari", "हिन्दी भारत की एक प्रमुख भाषा है और करोड़ों लोग इसे बोलते हैं।"},
    {"Bengali", "আমি বাংলায় গান গাই, আমি বাংলার গান গাই।"},
    {"Thai", "ที่นี่ดีมาก ผู้ใหญ่กิ๋นข้าวแล้ว"},
    {"Khmer", "ខ្ញុំចង់ទៅផ្សារនៅថ្ងៃស្អែក។"},
    {"Lao", "ຂ້ອຍຢາກໄປຕະຫຼາດມື້ອື່ນ"},
    {"Burmese", "ကျွန်တော် မနက်ဖြန် ဈေးသွားချင်တယ်။"},
    {"Tibetan", "བོད་ཀྱི་སྐད་ཡིག་ནི་བོད་མི་རྣམས་ཀྱི་སྐད་ཡིག་རེད།"},
    {"old Hangul", "나랏말ᄊᆞ미 듕귁에 달아 문ᄍᆞᆼ와로 서르 ᄉᆞᄆᆞᆺ디 아니ᄒᆞᆯᄊᆡ"},
    {"old Hangul, decomposed",
     "\u1102\u1161\u1105\u1161\u11BA\u1106\u1161\u11AF\u110A\u119E\u1106\u1175 \u1103\u1172\u11BC\u1100\u1171\u11A8"
     "\u110B\u1166 \u1103\u1161\u11AF\u110B\u1161"},
    {"CJK", "中华人民共和国成立于一九四九年十月一日，首都是北京。"},
    {"flags", "Flags: 🇫🇷 🇩🇪 🇯🇵 🇻🇳 🏴󠁧󠁢󠁳󠁣󠁴󠁿 🏴󠁧󠁢󠁷󠁬󠁳󠁿 and 🏴󠁧󠁢󠁥󠁮󠁧󠁿."},
    {"keycaps and a kiss", "Press 1\uFE0F\u20E3 then #\uFE0F\u20E3 for 👩🏻‍❤️‍💋‍👨🏼 now."},
};

// A sentence of ordinary text is weighed by its characters, one each, in
// any script: up to a stretch's limit, it is one stretch, first or not.
TEST(StretchCuts, ASentenceOfOrdinaryTextInAnyScriptIsOneStretch) {
  for (const Sentence& s : kOrdinarySentences) {
    EXPECT_LE(text::count_graphemes(s.text), 60) << s.what;
    EXPECT_EQ(stretchCuts(s.text, {}), std::vector<size_t>{}) << s.what;
    EXPECT_EQ(stretchCuts(s.text, {60, 60}), std::vector<size_t>{}) << s.what;
  }
}

// A line of 400 characters of their words is cut about as often as one of
// Latin words.
TEST(StretchCuts, ALongLineOfOrdinaryTextInAnyScriptIsCutAsOftenAsOneOfLatinWords) {
  // The words of `sentence` over and over, without its punctuation, to 400
  // characters.
  const auto line = [](const std::string& sentence) {
    std::string words;
    for (size_t at = 0; at < sentence.size();) {
      const size_t from = at;
      const char32_t c = base::utf8::next_lossy(sentence, at);
      if (std::u32string_view(U",.:\u2014\u060C\u0964\u05C3\u0F0D\u104B\u17D4\uFF0C\u3002").find(c) ==
          std::u32string_view::npos) {
        words += sentence.substr(from, at - from);
      }
    }
    const std::string all = repeated(words + " ", 40);
    size_t end = 0, n = 0;
    text::for_each_grapheme(all, [&](size_t, size_t e) {
      if (n++ < 400) end = e;
    });
    return all.substr(0, end);
  };
  const size_t latin = stretchCuts(line("The quick brown fox jumps over the lazy dog"), {}).size();
  EXPECT_GE(latin, 6u);
  for (const Sentence& s : kOrdinarySentences) {
    EXPECT_LE(stretchCuts(line(s.text), {}).size(), latin + 1) << s.what;
  }
}

// In scripts written without spaces a stretch ends where a word or a clause
// does, as the word break iterator's dictionary finds them: the Thai
// sentence the module cut inside its last word, Chinese and Japanese after
// their commas.
TEST(StretchCuts, ScriptsWithoutSpacesAreCutBetweenWords) {
  EXPECT_EQ(stretchesOf("ที่นี่ดีมาก ผู้ใหญ่กิ๋นข้าวแล้ว", {18, 18}),
            (Strings{"ที่นี่ดีมาก ผู้ใหญ่กิ๋นข้าว", "แล้ว"}));
  // A clause's punctuation ends a clause there too, with no space after it.
  EXPECT_EQ(stretchesOf("中华人民共和国成立于一九四九年十月一日，首都是北京。我们明天去北京看长城。", {24, 24}),
            (Strings{"中华人民共和国成立于一九四九年十月一日，", "首都是北京。我们明天去北京看长城。"}));
  EXPECT_EQ(stretchesOf("東京に行きます。明日は雨が降るでしょう、でも大丈夫です。", {24, 24}),
            (Strings{"東京に行きます。明日は雨が降るでしょう、", "でも大丈夫です。"}));
  // Lines of words without a space, as the dictionary finds them: every
  // cut falls between two of them.
  const std::vector<Strings> lines = {
      {"ภาษา", "ไทย", "เป็น", "ภาษา", "ที่", "สวยงาม", "มาก", "และ", "มี", "ประวัติศาสตร์", "ยาวนาน", "วัน", "นี้",
       "อากาศ", "ดี", "มาก", "เรา", "จะ", "ไป", "เที่ยว", "ทะเล", "กัน", "ที่", "จังหวัด", "ชลบุรี"},
      {"ខ្ញុំ", "ចង់ទៅ", "ផ្សារ", "នៅ", "ថ្ងៃស្អែក"},
      {"ຂ້ອຍ", "ຢາກ", "ໄປ", "ຕະຫຼາດ", "ມື້ອື່ນ"},
      {"ကျွန်တော်", "ဈေးသွား", "ချင်", "တယ်"},
      {"我们", "明天", "去", "北京", "看", "长城"},
  };
  for (const Strings& words : lines) {
    std::string text;
    std::vector<size_t> between;  // where one word ends and the next begins
    while (text::count_graphemes(text) < 300) {
      for (const std::string& word : words) {
        if (!text.empty()) between.push_back(text.size());
        text += word;
      }
    }
    const std::vector<size_t> cuts = stretchCuts(text, {});
    EXPECT_GE(cuts.size(), 4u) << words[0];
    for (const size_t cut : cuts) {
      EXPECT_TRUE(std::binary_search(between.begin(), between.end(), cut)) << words[0] << " cut at " << cut;
    }
  }
  // A run without words the dictionary knows is cut between characters, as
  // a word longer than a stretch.
  const std::vector<size_t> cuts = stretchCuts(repeated("ก", 100), {40, 40});
  EXPECT_EQ(cuts.size(), 2u);
}

// A cut that would leave a stretch of nothing spoken (punctuation, symbols,
// emoji) is not made; the stretch goes on past its limit, by another limit
// at most, when it must.
TEST(StretchCuts, NoStretchHoldsOnlyWhatIsNotSpoken) {
  struct Case {
    const char* what;
    std::string text;
    StretchLimits limits;
    Strings stretches;
  };
  const std::string thumbs = "👍", family = "👨‍👩‍👧‍👦", tones = "👨🏻‍👩🏽‍👧🏾‍👦🏿";
  const Case cases[] = {
      {"families, with and without skin tones", "Family: " + family + " and " + tones + ".", {10, 10},
       {"Family:", " " + family + " and " + tones + "."}},
      {"emoji and a full stop after the last word weigh nothing", "Great news " + repeated(thumbs, 4) + " .",
       {10, 10}, {"Great news " + repeated(thumbs, 4) + " ."}},
      {"nor before the first", repeated(thumbs + " ", 5) + "hello there", {10, 10},
       {repeated(thumbs + " ", 5) + "hello", " there"}},
      {"a dash before a long word", "\u2014 alphabetagamma", {8, 8}, {"\u2014 alphabetagamma"}},
      {"a word longer than a stretch after an emoji is cut where something is spoken", thumbs + " " +
       repeated("a", 30), {10, 10}, {thumbs + " " + repeated("a", 8), repeated("a", 10), repeated("a", 10),
       repeated("a", 2)}},
      {"digits are spoken", "Call 42 !!! ?? 7", {8, 8}, {"Call 42", " !!! ?? 7"}},
      {"punctuation that fits a stretch joins the one with the next word", "Go " + repeated(". ", 8) + "on",
       {10, 10}, {"Go . . . .", " . . . . on"}},
      {"a run of punctuation longer than two stretches is cut as if spoken", "Go " + repeated(". ", 20) + "on",
       {10, 10}, {"Go . . . .", " . . . . .", " . . . . .", " . . . . . . on"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stretchesOf(c.text, c.limits), c.stretches) << c.what;
  }
}

// What goes beyond ordinary text weighs what the engine spends on it, so
// that a stretch of such characters costs about what one of letters does,
// and one character of any length is one stretch.
TEST(StretchCuts, WhatGoesBeyondOrdinaryTextWeighsWhatTheEngineSpendsOnIt) {
  const auto marks = [](size_t n, char32_t first) {  // `n` marks, from `first` on
    std::string out;
    for (size_t i = 0; i < n; ++i) base::utf8::append(out, first + static_cast<char32_t>(i % 0x30));
    return out;
  };
  const auto tags = [](size_t n) {
    std::string out = "🏴";
    for (size_t i = 0; i < n; ++i) base::utf8::append(out, U'\U000E0061' + static_cast<char32_t>(i % 26));
    return out;
  };
  struct Case {
    const char* what;
    std::string character;
    size_t weight;
  };
  const Case cases[] = {
      {"a letter of decomposed Vietnamese, whose marks compose with it", "e\u0323\u0302", 1},
      {"a vowel of Yoruba, one mark of which does not compose", "e\u0323\u0301", 1},
      {"a Latin letter and two marks that do not compose", "m\u0304\u0301", 1 + 7},
      {"a Latin letter and five marks, the first of which composes", "a" + marks(5, 0x300), 1 + 3 * 7},
      {"a Hebrew letter with points and cantillation", "\u05E9\u05C1\u05BC\u05B8\u0591", 1},
      {"a Hebrew letter and five marks", "\u05D0" + marks(5, 0x591), 1},
      {"a Hebrew letter and six marks", "\u05D0" + marks(6, 0x591), 1 + 7},
      {"a subdivision flag", "🏴󠁧󠁢󠁳󠁣󠁴󠁿", 1},
      {"a family with skin tones", "👨🏻‍👩🏽‍👧🏾‍👦🏿", 1},
      {"an old Hangul syllable of jamo", "\u110A\u119E\u11AF", 1},
      {"a letter and eleven marks", "a" + marks(11, 0x300), 1 + 9 * 7},
      {"a letter and 20,000 marks: those past the bound weigh nothing", "a" + marks(20000, 0x300), 1 + 9 * 7},
      {"marks of three bytes", "a" + marks(11, 0x1DC0), 1 + 10 * 10},
      {"marks of three bytes on a Hebrew letter", "\u05D0" + marks(11, 0x1DC0), 1 + 6 * 10},
      {"tag characters past a flag's", tags(11), 1 + 4 * 14},
      {"tag characters on a letter", "a" + marks(3, 0xE0061), 1 + 3 * 14},
      {"a run of jamo", repeated("\u1100", 30), 1 + 6 * 10},
      {"prepended marks", repeated("\u0600", 12) + "1", 1 + 6 * 7},
      {"symbols joined past a family's", repeated("\u00A9\u200D", 5) + "\u00A9", 1 + 2 * 11},
      {"emoji joined without end", repeated("👨\u200D", 20) + "👨", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stretchWeight(c.character), c.weight) << c.what;
  }

  // A letter under 20,000 marks weighs 64: the first stretch holds it and
  // 16 letters more.
  const std::string heavy = "a" + marks(20000, 0x300);
  EXPECT_EQ(stretchCuts(heavy + repeated("b", 16), {}), std::vector<size_t>{});
  EXPECT_EQ(stretchCuts(heavy + repeated("b", 17), {}), std::vector<size_t>{heavy.size() + 16});
  // Letters under 50 marks each, a space after every sixth: one to a
  // stretch.
  std::string line;
  for (int i = 0; i < 12; ++i) line += "x" + marks(50, 0x300) + (i % 6 == 5 ? " " : "");
  const std::vector<size_t> cuts = stretchCuts(line, {});
  EXPECT_EQ(cuts.size(), 11u);
  // Two such letters, the last heavier than a later stretch's limit: each
  // a stretch of its own, the last one too.
  EXPECT_EQ(stretchesOf(line.substr(0, 101) + "y" + marks(50, 0x301), {}),
            (Strings{line.substr(0, 101), "y" + marks(50, 0x301)}));
  // Beyond a few such letters, words of them are cut as words.
  const std::string word = "x" + marks(4, 0x300);  // 1 + 3 * 7 = 22
  EXPECT_EQ(stretchesOf(word + word + " " + word + word + " " + word, {50, 50}),
            (Strings{word + word, " " + word + word, " " + word}));
}

}  // namespace
}  // namespace quorrel::speechd
