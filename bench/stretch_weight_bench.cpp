// What the engine spends on a user-perceived character of each kind, the
// measurement behind what a character weighs in the speech-dispatcher
// module's stretches (Extension/speechd/stretch_cuts.h). The engine runs
// through its C interface, which keeps no phrase cache, on the
// reference-size generated model (build/models/reference, generated there
// when missing; VASK_BENCH_MODEL names another) with 4 threads, as the
// extension runs it. Each row's text is synthesised in turn with the
// 43-character sentence "The quick brown fox jumps over the lazy dog.", three
// times; the medians count.
//
//   BM_Ordinary/<kind>   a sentence of ordinary text: Latin precomposed and
//                        decomposed, Vietnamese, Hebrew with points and
//                        cantillation, Arabic with harakat, Devanagari,
//                        Bengali, Thai, Khmer, Lao, Burmese, Tibetan, old
//                        Hangul in jamo, CJK, emoji sequences, flags and
//                        keycaps; and what the engine does not speak.
//   BM_Beyond/<kind>/<n> what goes beyond ordinary text: six characters
//                        (three words of two) of a base and `n` code points
//                        of a run no script writes so long: combining marks
//                        of two, three and four bytes, tag characters,
//                        Hangul jamo, prepended marks, pictographs joined
//                        without end (a letter before each emoji, which the
//                        engine does not speak alone); up to the bound of
//                        twelve code points a character
//                        (text::kMostClusterCodePoints).
//   BM_Cuts/<shape>      no engine: stretchCuts on 1 MiB and 2 MiB of the
//                        shapes that cost it most (one character of marks,
//                        Thai and Chinese without spaces, one long word,
//                        more emoji before each word than a stretch holds,
//                        words before a character of marks, letters under
//                        50 marks each): "ms_1MiB", "ms_2MiB" and "ratio"
//                        (target: about 2, the cuts linear in the text).
//
// Figures of the engine's rows:
//   ms, sentence_ms      the row's synthesis and the sentence's
//   clusters             the row's user-perceived characters
//   per_cluster          its time per character over the sentence's time per
//                        character: what one of its characters costs in
//                        letters of plain text
//   vs_sentence          the whole row against the sentence
//   samples_ratio        the row's audio against the sentence's
//   weight_per_cluster   what each of its characters weighs in a stretch
//   extra_per_cp         (Beyond rows) what each code point of the run adds,
//                        in letters: the row's time less that of the same
//                        six characters without the run, over the
//                        sentence's time per character, per code point of
//                        the run
//   letter_marginal      (BM_Ordinary/ascii_long) what one more letter of
//                        plain text adds, in the same letters: the fixed
//                        cost of a synthesis makes it less than 1
//
// The generated model's weights are random, so its audio is no speech; the
// work per token is the trained model's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Extension/speechd/stretch_cuts.h"
#include "base/utf8.h"
#include "bench/bench_util.h"
#include "kelvane_ausp/kelvane_ausp.h"
#include "speech/text/text_units.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSentence = "The quick brown fox jumps over the lazy dog.";
constexpr int kRounds = 3;

KelvaneEngine* engine() {
  static KelvaneEngine* const e = []() -> KelvaneEngine* {
    const std::filesystem::path* dir = bench::reference_model();
    if (dir == nullptr) return nullptr;
    kelvane_ausp_set_threads(4);
    char err[512] = "";
    KelvaneEngine* made = kelvane_ausp_create(dir->c_str(), err, sizeof err);
    if (made == nullptr) std::fprintf(stderr, "stretch_weight_bench: %s\n", err);
    return made;
  }();
  return e;
}

struct Synthesis {
  double seconds = 0;
  size_t samples = 0;
};

std::optional<Synthesis> synthesise(KelvaneEngine* e, const std::string& text) {
  float* samples = nullptr;
  size_t count = 0;
  char err[512] = "";
  const Clock::time_point start = Clock::now();
  if (kelvane_ausp_synth(e, "Arvelle", text.c_str(), &samples, &count, err, sizeof err) != KELVANE_AUSP_OK) {
    std::fprintf(stderr, "stretch_weight_bench: %s\n", err);
    return std::nullopt;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  kelvane_ausp_free_pcm(samples, count);
  return Synthesis{seconds, count};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string utf8(std::u32string_view code_points) {
  std::string out;
  for (const char32_t c : code_points) base::utf8::append(out, c);
  return out;
}

// The median time and audio of each text, synthesised in turn with the
// sentence kRounds times.
struct Medians {
  double sentence = 0;
  std::vector<double> seconds;
  std::vector<size_t> samples;
  size_t sentenceSamples = 0;
};

std::optional<Medians> measure(benchmark::State& state, const std::vector<std::string>& texts) {
  KelvaneEngine* e = engine();
  if (e == nullptr) {
    state.SkipWithError("no engine");
    return std::nullopt;
  }
  Medians m;
  std::vector<double> sentence;
  std::vector<std::vector<double>> times(texts.size());
  m.samples.assign(texts.size(), 0);
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const auto s = synthesise(e, kSentence);
      if (!s) {
        state.SkipWithError("synthesis failed");
        return std::nullopt;
      }
      sentence.push_back(s->seconds);
      m.sentenceSamples = s->samples;
      for (size_t i = 0; i < texts.size(); ++i) {
        const auto t = synthesise(e, texts[i]);
        if (!t) {
          state.SkipWithError("synthesis failed");
          return std::nullopt;
        }
        times[i].push_back(t->seconds);
        m.samples[i] = t->samples;
      }
    }
  }
  m.sentence = median(sentence);
  for (const auto& t : times) m.seconds.push_back(median(t));
  return m;
}

// What the module weighs `text` at, per character.
double weightPerCluster(const std::string& text) {
  return static_cast<double>(quorrel::speechd::stretchWeight(text)) /
         static_cast<double>(quorrel::text::count_graphemes(text));
}

void report(benchmark::State& state, const std::string& text, const Medians& m, size_t row) {
  const auto clusters = static_cast<double>(quorrel::text::count_graphemes(text));
  const double sentenceClusters = static_cast<double>(quorrel::text::count_graphemes(kSentence));
  const double letter = m.sentence / sentenceClusters;
  state.counters["ms"] = m.seconds[row] * 1e3;
  state.counters["sentence_ms"] = m.sentence * 1e3;
  state.counters["clusters"] = clusters;
  state.counters["per_cluster"] = m.seconds[row] / clusters / letter;
  state.counters["vs_sentence"] = m.seconds[row] / m.sentence;
  state.counters["samples_ratio"] =
      static_cast<double>(m.samples[row]) / static_cast<double>(std::max<size_t>(1, m.sentenceSamples));
  state.counters["weight_per_cluster"] = weightPerCluster(text);
}

// A sentence of ordinary text (or of what the engine does not speak).
void BM_Ordinary(benchmark::State& state, std::string text) {
  const auto m = measure(state, {text});
  if (m) report(state, text, *m, 0);
}

// The sentence twice as long, in other words: what one more letter adds.
void BM_AsciiLong(benchmark::State& state) {
  const std::string text =
      "The quick brown fox jumps over the lazy dog while the old cat sleeps under a warm chair.";
  const auto m = measure(state, {text});
  if (!m) return;
  report(state, text, *m, 0);
  const double sentenceClusters = static_cast<double>(quorrel::text::count_graphemes(kSentence));
  const double added = static_cast<double>(quorrel::text::count_graphemes(text)) - sentenceClusters;
  state.counters["letter_marginal"] = (m->seconds[0] - m->sentence) / added / (m->sentence / sentenceClusters);
}

// Six characters, three words of two, each `before`, the run of `n` code
// points (`run(i, n)` the i-th) and `after`.
template <typename Run>
std::string sixCharacters(std::u32string_view before, std::u32string_view after, size_t n, Run run) {
  std::u32string text;
  for (int c = 0; c < 6; ++c) {
    if (c > 0 && c % 2 == 0) text += U' ';
    text += before;
    for (size_t i = 0; i < n; ++i) text += run(i, n);
    text += after;
  }
  return utf8(text);
}

// A run of `n` code points beyond ordinary text, against the same six
// characters without it.
template <typename Run>
void beyond(benchmark::State& state, std::u32string_view before, std::u32string_view after, Run run) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::string without = sixCharacters(before, after, 0, run);
  const std::string with = sixCharacters(before, after, n, run);
  const auto m = measure(state, {with, without});
  if (!m) return;
  report(state, with, *m, 0);
  const double letter = m->sentence / static_cast<double>(quorrel::text::count_graphemes(kSentence));
  state.counters["extra_per_cp"] = (m->seconds[0] - m->seconds[1]) / (6.0 * static_cast<double>(n)) / letter;
}

void BM_BeyondMarks(benchmark::State& state) {
  beyond(state, U"a", U"", [](size_t i, size_t) { return static_cast<char32_t>(0x300 + i % 0x70); });
}
void BM_BeyondMarks3(benchmark::State& state) {
  beyond(state, U"a", U"", [](size_t i, size_t) { return static_cast<char32_t>(0x1DC0 + i % 0x30); });
}
void BM_BeyondMarks4(benchmark::State& state) {
  beyond(state, U"a", U"", [](size_t i, size_t) { return static_cast<char32_t>(0x1D17B + i % 8); });
}
// The engine says nothing for an emoji alone: a letter before each.
void BM_BeyondTags(benchmark::State& state) {
  beyond(state, U"x\U0001F3F4", U"", [](size_t i, size_t) { return static_cast<char32_t>(0xE0061 + i % 26); });
}
void BM_BeyondJamo(benchmark::State& state) {
  // Leading jamo, then vowels, then a trailing one: one character however
  // many.
  beyond(state, U"\u1100", U"", [](size_t i, size_t n) -> char32_t {
    const size_t k = i % n;
    if (k + 1 == n && n >= 3) return 0x11A8 + static_cast<char32_t>(i % 27);
    return 2 * k + 1 < n ? 0x1100 + static_cast<char32_t>(i % 19) : 0x1161 + static_cast<char32_t>(i % 21);
  });
}
void BM_BeyondPrepended(benchmark::State& state) {
  // Arabic number signs before a digit, which they join.
  beyond(state, U"", U"1", [](size_t, size_t) -> char32_t { return 0x0600; });
}
void BM_BeyondJoinedSymbols(benchmark::State& state) {
  // The copyright sign joined to itself: a pictograph the engine may read.
  beyond(state, U"\u00A9", U"", [](size_t i, size_t) -> char32_t { return i % 2 == 0 ? 0x200D : 0x00A9; });
}
void BM_BeyondJoinedEmoji(benchmark::State& state) {
  beyond(state, U"x\U0001F468", U"", [](size_t i, size_t) -> char32_t { return i % 2 == 0 ? 0x200D : 0x1F468; });
}

// The time stretchCuts takes on `text(bytes)` of 1 MiB and of 2 MiB, the
// median of three: "ms_1MiB", "ms_2MiB" and "ratio" (target: about 2, the
// cuts linear in the text).
template <typename Text>
void BM_Cuts(benchmark::State& state, Text text) {
  const auto seconds = [&](size_t bytes) {
    const std::string t = text(bytes);
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
      const Clock::time_point start = Clock::now();
      benchmark::DoNotOptimize(quorrel::speechd::stretchCuts(t, {}));
      runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return median(runs);
  };
  double one = 0, two = 0;
  for (auto _ : state) {
    one = seconds(size_t{1} << 20);
    two = seconds(size_t{2} << 20);
  }
  state.counters["ms_1MiB"] = one * 1e3;
  state.counters["ms_2MiB"] = two * 1e3;
  state.counters["ratio"] = two / one;
}

// `part` over and over, to `bytes` at most.
std::string filled(const std::string& part, size_t bytes) {
  std::string out;
  out.reserve(bytes);
  while (out.size() + part.size() <= bytes) out += part;
  return out;
}

// The shapes that cost the cuts most: one character of marks; a script
// without spaces (Thai, Chinese), read with a dictionary; one long word;
// more emoji before each word than a stretch holds, which each stretch goes
// on past; words before one character of marks; letters under 50 marks
// each.
const std::pair<const char*, std::string (*)(size_t)> kCutShapes[] = {
    {"BM_Cuts/one_character_of_marks",
     [](size_t bytes) { return filled("a", 1) + filled(utf8(U"\u0301"), bytes - 1); }},
    {"BM_Cuts/thai_without_spaces",
     [](size_t bytes) { return filled(utf8(U"\u0E20\u0E32\u0E29\u0E32\u0E44\u0E17\u0E22\u0E27\u0E31\u0E19"
                                             U"\u0E19\u0E35\u0E49\u0E2D\u0E32\u0E01\u0E32\u0E28\u0E14\u0E35"), bytes); }},
    {"BM_Cuts/chinese_without_punctuation",
     [](size_t bytes) { return filled(utf8(U"\u6211\u4EEC\u660E\u5929\u53BB\u5317\u4EAC\u770B\u957F\u57CE"), bytes); }},
    {"BM_Cuts/one_long_word", [](size_t bytes) { return std::string(bytes, 'a'); }},
    {"BM_Cuts/emoji_before_each_word",
     [](size_t bytes) { return filled(filled(utf8(U"\U0001F44D "), 35 * 5) + "word ", bytes); }},
    {"BM_Cuts/words_then_one_character_of_marks",
     [](size_t bytes) {
       std::string text = filled("ab ", 300);
       text += 'a';
       return text + filled(utf8(U"\u0301"), bytes - text.size());
     }},
    {"BM_Cuts/letters_under_50_marks",
     [](size_t bytes) {
       std::string letter(1, 'x');
       letter += filled(utf8(U"\u0301"), 100);
       letter += ' ';
       return filled(letter, bytes);
     }},
};

struct OrdinaryCase {
  const char* name;
  std::u32string_view text;
};

// NFD where the name says so; the rest as written.
const OrdinaryCase kOrdinary[] = {
    {"latin_precomposed", U"Caf\u00E9 na\u00EFve r\u00E9sum\u00E9 \u2014 \u00C5ngstr\u00F6m, \u0152uvre, fa\u00E7ade."},
    {"latin_nfd", U"Cafe\u0301 nai\u0308ve re\u0301sume\u0301 \u2014 A\u030Angstro\u0308m, \u0152uvre, fac\u0327ade."},
    {"vietnamese_nfd",
     U"Tie\u0302\u0301ng Vie\u0323\u0302t co\u0301 nhie\u0302\u0300u da\u0302\u0301u thanh va\u0300 "
     U"da\u0302\u0301u phu\u0323 tre\u0302n chu\u031B\u0303 ca\u0301i."},
    {"hebrew_pointed",
     U"\u05D1\u05BC\u05B0\u05E8\u05B5\u05D0\u05E9\u05C1\u05B4\u0596\u05D9\u05EA "
     U"\u05D1\u05BC\u05B8\u05E8\u05B8\u05A3\u05D0 \u05D0\u05B1\u05DC\u05B9\u05D4\u05B4\u0591\u05D9\u05DD "
     U"\u05D0\u05B5\u05A5\u05EA \u05D4\u05B7\u05E9\u05C1\u05BC\u05B8\u05DE\u05B7\u0596\u05D9\u05B4\u05DD "
     U"\u05D5\u05B0\u05D0\u05B5\u05A5\u05EA \u05D4\u05B8\u05D0\u05B8\u05BD\u05E8\u05B6\u05E5\u05C3"},
    {"arabic_harakat",
     U"\u0628\u0650\u0633\u0652\u0645\u0650 \u0627\u0644\u0644\u0651\u064E\u0647\u0650 "
     U"\u0627\u0644\u0631\u0651\u064E\u062D\u0652\u0645\u064E\u0670\u0646\u0650 "
     U"\u0627\u0644\u0631\u0651\u064E\u062D\u0650\u064A\u0645\u0650\u060C "
     U"\u0627\u0644\u0652\u062D\u064E\u0645\u0652\u062F\u064F \u0644\u0650\u0644\u0651\u064E\u0647\u0650 "
     U"\u0631\u064E\u0628\u0651\u0650 \u0627\u0644\u0652\u0639\u064E\u0627\u0644\u064E\u0645\u0650\u064A\u0646\u064E."},
    {"devanagari",
     U"\u0939\u093F\u0928\u094D\u0926\u0940 \u092D\u093E\u0930\u0924 \u0915\u0940 \u090F\u0915 "
     U"\u092A\u094D\u0930\u092E\u0941\u0916 \u092D\u093E\u0937\u093E \u0939\u0948 \u0914\u0930 "
     U"\u0915\u0930\u094B\u095C\u094B\u0902 \u0932\u094B\u0917 \u0907\u0938\u0947 "
     U"\u092C\u094B\u0932\u0924\u0947 \u0939\u0948\u0902\u0964"},
    {"bengali",
     U"\u0986\u09AE\u09BF \u09AC\u09BE\u0982\u09B2\u09BE\u09AF\u09BC \u0997\u09BE\u09A8 \u0997\u09BE\u0987, "
     U"\u0986\u09AE\u09BF \u09AC\u09BE\u0982\u09B2\u09BE\u09B0 \u0997\u09BE\u09A8 \u0997\u09BE\u0987\u0964"},
    {"thai",
     U"\u0E17\u0E35\u0E48\u0E19\u0E35\u0E48\u0E14\u0E35\u0E21\u0E32\u0E01 "
     U"\u0E1C\u0E39\u0E49\u0E43\u0E2B\u0E0D\u0E48\u0E01\u0E34\u0E4B\u0E19\u0E02\u0E49\u0E32\u0E27"
     U"\u0E41\u0E25\u0E49\u0E27"},
    {"khmer",
     U"\u1781\u17D2\u1789\u17BB\u17C6\u1785\u1784\u17CB\u1791\u17C5\u1795\u17D2\u179F\u17B6\u179A"
     U"\u1793\u17C5\u1790\u17D2\u1784\u17C3\u179F\u17D2\u17A2\u17C2\u1780\u17D4"},
    {"lao", U"\u0E82\u0EC9\u0EAD\u0E8D\u0EA2\u0EB2\u0E81\u0EC4\u0E9B\u0E95\u0EB0\u0EDC\u0EB2\u0E94\u0EA1\u0EB7\u0EC9"
            U"\u0EAD\u0EB7\u0EC8\u0E99"},
    {"burmese",
     U"\u1000\u103B\u103D\u1014\u103A\u1010\u1031\u102C\u103A \u1019\u1014\u1000\u103A\u1016\u103C\u1014\u103A "
     U"\u1008\u1031\u1038\u101E\u103D\u102C\u1038\u1001\u103B\u1004\u103A\u1010\u101A\u103A\u104B"},
    {"tibetan",
     U"\u0F56\u0F7C\u0F51\u0F0B\u0F40\u0FB1\u0F72\u0F0B\u0F66\u0F90\u0F51\u0F0B\u0F61\u0F72\u0F42\u0F0B"
     U"\u0F53\u0F72\u0F0B\u0F56\u0F7C\u0F51\u0F0B\u0F58\u0F72\u0F0B\u0F62\u0FA3\u0F58\u0F66\u0F0B"
     U"\u0F40\u0FB1\u0F72\u0F0B\u0F66\u0F90\u0F51\u0F0B\u0F61\u0F72\u0F42\u0F0B\u0F62\u0F7A\u0F51\u0F0D"},
    {"old_hangul_jamo",
     U"\uB098\uB78F\uB9D0\u110A\u119E\uBBF8 \uB4D5\uADC1\uC5D0 \uB2EC\uC544 "
     U"\uBB38\u110D\u119E\u11BC\uC640\uB85C \uC11C\uB974 \u1109\u119E\u1106\u119E\u11BA\uB514 "
     U"\uC544\uB2C8\u1112\u119E\u11AF\u110A\u11A1"},
    {"cjk", U"\u4E2D\u534E\u4EBA\u6C11\u5171\u548C\u56FD\u6210\u7ACB\u4E8E\u4E00\u4E5D\u56DB\u4E5D\u5E74\u5341"
            U"\u6708\u4E00\u65E5\uFF0C\u9996\u90FD\u662F\u5317\u4EAC\u3002"},
    {"emoji_families",
     U"Family: \U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466 and "
     U"\U0001F468\U0001F3FB\u200D\U0001F469\U0001F3FD\u200D\U0001F467\U0001F3FE\u200D\U0001F466\U0001F3FF."},
    {"emoji_families_without", U"Family: and ."},
    {"flags",
     U"Flags: \U0001F1EB\U0001F1F7 \U0001F1E9\U0001F1EA \U0001F1EF\U0001F1F5 \U0001F1FB\U0001F1F3 "
     U"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F "
     U"\U0001F3F4\U000E0067\U000E0062\U000E0077\U000E006C\U000E0073\U000E007F and "
     U"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F."},
    {"keycaps", U"Press 1\uFE0F\u20E3 then 2\uFE0F\u20E3 then #\uFE0F\u20E3 to go on."},
    {"unspoken_stops", U". . . . . . . . . . . . . . . . . . . . ."},
    {"unspoken_emoji", U"\U0001F44D\U0001F3FD \U0001F600 \U0001F389 \U0001F44D \U0001F680 \U0001F31F \u2764\uFE0F"},
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("BM_Ordinary/ascii", BM_Ordinary, std::string(kSentence))
      ->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Ordinary/ascii_long", BM_AsciiLong)->Iterations(1)->Unit(benchmark::kMillisecond);
  for (const OrdinaryCase& c : kOrdinary) {
    benchmark::RegisterBenchmark((std::string("BM_Ordinary/") + c.name).c_str(), BM_Ordinary, utf8(c.text))
        ->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  const std::pair<const char*, void (*)(benchmark::State&)> beyondRows[] = {
      {"BM_Beyond/marks", BM_BeyondMarks},       {"BM_Beyond/marks3", BM_BeyondMarks3},
      {"BM_Beyond/marks4", BM_BeyondMarks4},
      {"BM_Beyond/tags", BM_BeyondTags},         {"BM_Beyond/jamo", BM_BeyondJamo},
      {"BM_Beyond/prepended", BM_BeyondPrepended}, {"BM_Beyond/joined_symbols", BM_BeyondJoinedSymbols},
      {"BM_Beyond/joined_emoji", BM_BeyondJoinedEmoji},
  };
  for (const auto& [name, fn] : beyondRows) {
    benchmark::RegisterBenchmark(name, fn)->ArgName("n")->Arg(1)->Arg(3)->Arg(5)->Arg(7)->Arg(11)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  for (const auto& [name, text] : kCutShapes) {
    benchmark::RegisterBenchmark(name, BM_Cuts<std::string (*)(size_t)>, text)
        ->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
