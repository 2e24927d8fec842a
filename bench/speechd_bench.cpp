// The speech-dispatcher output module as the server meets it: sd_quorrel run
// as a child process from a prefix laid out as installed, on the
// reference-size generated model (build/models/reference, generated there
// when missing; VASK_BENCH_MODEL names another model directory), its audio
// going through the server ("705" events).
//
//   BM_ModuleFirstAudio  the time from SPEAK's closing dot to the first audio
//                        the module writes: for the first message of a fresh
//                        module ("cold_ms": the engine loads and primes the
//                        voice) and for later messages with new texts
//                        ("warm_ms"). The references, measured in the same
//                        run on an engine of their own: the engine's
//                        streaming first audio with the voice primed
//                        ("engine_first_ms", the figure of engine_bench's
//                        BM_FirstAudio) and not yet primed
//                        ("engine_cold_first_ms"), and the C interface's
//                        synthesis of the same texts ("engine_synth_ms",
//                        "engine_cold_synth_ms"), the earliest a host of
//                        the C interface has the audio. Beside them the
//                        extension's own first audio, its plug-in loaded in
//                        this process and asked as the module asks it
//                        ("extension_ms"): the module's own part is the
//                        rest. "*_ratio" divides the module's figure by the
//                        engine's first audio, "*_synth_ratio" by the C
//                        interface's synthesis, "*_extension_ratio" by the
//                        extension's first audio.
//   BM_ModuleLongLine    what a screen reader meets on a line with no
//                        sentence end: the first audio of a 2,000-character
//                        line ("line_ms") and of a 43-character sentence sent
//                        right after that line is stopped at its first audio
//                        ("after_stop_ms") or 0.3 s later, while more of the
//                        line is being synthesised ("after_late_stop_ms"),
//                        each against the first audio of a 43-character
//                        sentence on an idle module, measured in the same run
//                        ("sentence_ms"): "line_ratio", "after_stop_ratio"
//                        and "after_late_stop_ratio".
//   BM_ModuleMarks       what text with many combining marks on its letters
//                        ("Zalgo" text, as chats and web pages carry it)
//                        costs: the first audio of one letter under 20,000
//                        marks ("char_ms"), of a line of letters under 50
//                        marks each ("line_ms") and of a message of such
//                        letters as large as the module takes, 1 MiB
//                        ("mib_ms"), and of a line of letters under three
//                        marks each ("few_marks_ms"), each against the first
//                        audio of a 43-character sentence on an idle module,
//                        measured in the same run ("sentence_ms"):
//                        "char_ratio", "line_ratio", "mib_ratio" and
//                        "few_marks_ratio"; and the module's peak
//                        resident memory after them all ("module_peak_mb")
//                        and once its engine had loaded and spoken a
//                        sentence ("module_loaded_mb").
//   BM_ModuleCancelledLine/loaded:0, /loaded:1
//                        the same on a module pinned to two cores, quiet (0)
//                        or each kept busy by a program of its own (1: a
//                        screen reader on a busy laptop): the first audio of a
//                        43-character sentence sent right after a
//                        2,000-character line is stopped at its first audio
//                        (10 tries: "after_stop_worst_ratio", every try
//                        counts) or at a random moment of its first 10 s of
//                        sound (10 tries, one in each second:
//                        "after_random_stop_median_ratio" and
//                        "..._worst_ratio"), against the median first audio
//                        of the sentence alone on the same module under the
//                        same load ("sentence_ms").
//   BM_ModuleLineGaps/load:0, /load:1, /load:2
//                        the first 60 s of three kinds of 2,000-character
//                        line (words and numbers, file names and addresses,
//                        chat with clauses), twice each, on the same two
//                        cores, quiet (0), loaded (1) or loaded from 20 s
//                        into each line (2): how late the module's audio
//                        comes against the clock since its first audio, at
//                        worst over every line and run ("largest_gap_ms"; a
//                        hole between stretches is silence the listener
//                        hears), how many times 50 ms late or more
//                        ("silences_50ms"), and how far ahead of it at least
//                        once 1.5 s have played ("least_ahead_ms"; about
//                        kLead while the next stretch is synthesised in
//                        time).
//   BM_ModuleCachedThenNew/loaded:0, /loaded:1
//                        a message of six sentences the phrase cache holds
//                        (each heard before) and six new ones, as the server
//                        sends it (its marks between them), quiet or loaded:
//                        how late its audio comes at worst, where the first
//                        new sentence must be synthesised
//                        ("largest_gap_ms", "silences_50ms").
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Extension/speechd/provider_synthesizer.h"
#include "Extension/speechd/testing/speechd_support.h"
#include "bench/bench_util.h"
#include "kelvane_ausp/engine.h"
#include "kelvane_ausp/kelvane_ausp.h"
#include "platform/testing/piped_program.h"
#include "platform/testing/run_program.h"
#include "platform/testing/temp_dir.h"
#include "vask/src/synth/api.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::testing::PipedProgram;
using quorrel::speechd::testing::hasLine;

constexpr const char* kVoice = "Arvelle";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string message(int n) {
  return "Message number " + std::to_string(n) + " tells the quick brown fox to jump over the lazy dog.";
}

// A sentence of 43 characters for n up to 999 (new words for each n, so that
// no phrase cache has it).
std::string sentence(int n) {
  std::string number = std::to_string(n);
  number.insert(0, 3 - std::min<size_t>(3, number.size()), '0');
  return "Sentence " + number + " is short and ends right there.";
}

// A line of 2,000 characters without a sentence end or a comma, as a list
// of links or file names reads (new words for each n).
std::string longLine(int n) {
  std::string line;
  for (int i = 0; line.size() < 2000; ++i) {
    line += "see item " + std::to_string(n * 1000 + i) + " on the shared drive under reports and notes ";
  }
  line.resize(2000);
  line.back() = 'x';
  return line;
}

// Other lines of 2,000 characters a screen reader meets, each read
// differently by the engine: file names and addresses (which it reads out
// piece by piece), and chat with clauses and numbers.
std::string pathLine(int n) {
  std::string line;
  for (int i = 0; line.size() < 2000; ++i) {
    const std::string k = std::to_string(n * 1000 + i);
    line += "reports/2026/q" + std::to_string(i % 4 + 1) + "/summary_final_v" + k + ".pdf https://intranet.example.org/teams/" +
            k + "/notes?id=" + k + " ";
  }
  line.resize(2000);
  line.back() = 'x';
  return line;
}
std::string chatLine(int n) {
  std::string line;
  for (int i = 0; line.size() < 2000; ++i) {
    line += "well, I think we could meet at " + std::to_string((n * 7 + i) % 12 + 1) +
            " tomorrow, bring the notes from thread " + std::to_string(n * 1000 + i) +
            " and the draft, if you have it, ";
  }
  line.resize(2000);
  line.back() = 'x';
  return line;
}

// `count` sentences from number `from` on (new words for each), each
// followed by the server's mark, as the server sends a message of them.
std::string markedSentences(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) {
    out += "Sentence " + std::to_string(i) + " of the list says something new about item " + std::to_string(i * 7) +
           ".<mark name=\"__spd_" + std::to_string(i - from) + "\"/> ";
  }
  return out;
}

// The `n`th of the combining marks U+0300 to U+036F, in UTF-8.
std::string combiningMark(int n) {
  const auto c = static_cast<char32_t>(0x300 + n % 0x70);
  return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
}

// Letters under `marks` marks each (other marks for each n, so that no
// phrase cache has them), a space after every sixth, a line break after
// every hundredth, until the text holds `bytes`.
std::string markedLetters(int n, size_t marks, size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    text += static_cast<char>('a' + i % 26);
    for (size_t k = 0; k < marks; ++k) text += combiningMark(n + static_cast<int>(k));
    if (i % 100 == 99) {
      text += '\n';
    } else if (i % 6 == 5) {
      text += ' ';
    }
  }
  return text;
}

// The peak resident memory of process `pid` in megabytes; 0 when it cannot
// be read.
double peakResidentMb(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %lf kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb / 1024;
}

// The module of a prefix of its own on `model`, for a user with an empty
// phrase cache, its audio through the server.
class Module {
 public:
  explicit Module(const fs::path& model) {
    const fs::path plugin = dir_.path() / "prefix/lib/quorrel/QuorrelSpeechProvider";
    fs::create_directories(plugin / "Resources");
    fs::copy_file(QUORREL_PROVIDER_PLUGIN, plugin / "QuorrelSpeechProvider.so");
    fs::create_directory_symlink(model, plugin / "Resources/kelvane-31m-en");
    const fs::path program = dir_.path() / "prefix/lib/quorrel/speech-dispatcher/sd_quorrel";
    fs::create_directories(program.parent_path());
    fs::copy_file(SD_QUORREL, program);
    child_.emplace(std::vector<std::string>{program.string(), "quorrel.conf"},
                   platform::testing::environmentWith(
                       {"HOME=" + dir_.path().string(), "XDG_CACHE_HOME=" + (dir_.path() / "cache").string()},
                       {"HOME=", "XDG_"}),
                   (dir_.path() / "stderr").string());
    child_->send("INIT\nAUDIO\naudio_output_method=server\n.\nSET\nsynthesis_voice=" + std::string(kVoice) + "\n.\n");
    ready_ = child_->readUntil([](const std::string& out) { return hasLine(out, "203 OK SETTINGS RECEIVED"); });
  }
  ~Module() {
    child_->send("QUIT\n");
    child_->wait();
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return child_->pid(); }
  fs::path plugin() const {
    return dir_.path() / "prefix/lib/quorrel/QuorrelSpeechProvider/QuorrelSpeechProvider.so";
  }

  // The first 60 s (`seconds`) of the sound of `ssml` (a document, or text
  // for one), then a stop unless it ended: how late, at worst, each "705"
  // event after the first came against the clock since the first audio
  // (negative: ahead of it), in milliseconds; how far ahead at least once
  // the first second and a half had played (the first stretch's audio comes
  // at once, a second ahead of playback after that); and how many came 50 ms
  // late or more (a silence the listener hears). `midway` runs once
  // `midwayAt` seconds of sound are due.
  std::optional<double> worstLateness(const std::string& ssml, double seconds, double* leastAhead,
                                      int* silences = nullptr, double midwayAt = -1,
                                      const std::function<void()>& midway = {}) {
    child_->send("SPEAK\n" + (ssml.starts_with("<speak>") ? ssml : "<speak>" + ssml + "</speak>") + "\n.\n");
    size_t scanned = child_->output().size();
    std::optional<Clock::time_point> first;
    uint64_t samples = 0;  // of the events before
    double worst = -1e9;
    bool ended = false;
    child_->readUntil(
        [&](const std::string& out) {
          const Clock::time_point now = Clock::now();
          for (;;) {
            const size_t header = out.find("705-num_samples=", scanned);
            if (header == std::string::npos) break;
            const size_t end = out.find("\n705 AUDIO\n", header);
            if (end == std::string::npos) break;
            // Its audio is due once the audio before it has played.
            const double due = 1000.0 * static_cast<double>(samples) / 24000;
            if (first) worst = std::max(worst, ms(now - *first) - due);
            if (first && silences != nullptr && ms(now - *first) - due >= 50) ++*silences;
            if (midway && midwayAt >= 0 && due >= 1000 * midwayAt) {
              midway();
              midwayAt = -1;
            }
            if (first && due >= 1500) *leastAhead = std::min(*leastAhead, due - ms(now - *first));
            if (!first) first = now;
            samples += std::stoull(out.substr(header + 16, out.find('\n', header) - header - 16));
            scanned = end + 11;
          }
          ended = out.find("702 END", scanned) != std::string::npos;
          return ended || (first && now - *first > std::chrono::duration<double>(seconds));
        },
        seconds + 120);
    if (!ended) {
      const size_t stopFrom = child_->output().size();  // the reply may come at once
      child_->send("STOP\n");
      child_->readUntil(
          [stopFrom](const std::string& out) { return out.find("703 STOP", stopFrom) != std::string::npos; });
    }
    if (!first) return std::nullopt;
    return worst;
  }

  // The engine loads with a first sentence, and the module learns the pace
  // of its synthesis from a few more, as in a session of a screen reader;
  // whether all were heard.
  bool warmUp() {
    for (int n = 900; n < 905; ++n) {
      if (!firstAudio(sentence(n))) return false;
    }
    return true;
  }

  // Milliseconds from the message's closing dot to its first audio; then,
  // `stopAfter` later, the message is stopped.
  std::optional<double> firstAudio(const std::string& text, Clock::duration stopAfter = {}) {
    child_->send("SPEAK\n<speak>" + text + "</speak>\n");
    const size_t from = child_->output().size();
    const Clock::time_point dot = Clock::now();
    child_->send(".\n");
    const bool heard = child_->readUntil(
        [from](const std::string& out) { return out.find("705-", from) != std::string::npos; }, 120);
    const double took = ms(Clock::now() - dot);
    std::this_thread::sleep_for(stopAfter);
    const size_t stopFrom = child_->output().size();  // the reply may come at once
    child_->send("STOP\n");
    child_->readUntil([stopFrom](const std::string& out) { return out.find("703 STOP", stopFrom) != std::string::npos; });
    if (!heard) return std::nullopt;
    return took;
  }

 private:
  platform::testing::TempDir dir_;
  std::optional<PipedProgram> child_;
  bool ready_ = false;
};

// The extension's first audio for `text`, asked as the module asks it.
std::optional<double> extensionFirstAudio(quorrel::speechd::Synthesizer& unit, const std::string& text) {
  const quorrel::speechd::Voice& voice = unit.voices().front();  // Arvelle
  std::vector<float> buffer(quorrel::speechd::OutputModule::kRenderFrames);
  const Clock::time_point start = Clock::now();
  unit.request("<speak>" + text + "</speak>", voice);
  for (quorrel::speechd::Rendered r; !r.finished;) {
    r = unit.render(buffer);
    if (r.frames > 0) {
      const double took = ms(Clock::now() - start);
      unit.cancel();
      return took;
    }
  }
  return std::nullopt;
}

// The engine's streaming first audio for `text`.
std::optional<double> streamedFirstAudio(const vask::synth::SynthApi& synth, const std::string& text) {
  vask::synth::SpeechOptions options;
  options.voice = kVoice;
  const Clock::time_point start = Clock::now();
  auto stream = synth.stream_with(text, options);
  for (std::optional<vask::synth::AudioItem> item; stream.ok() && (item = stream->next());) {
    if (!item->ok()) break;
    if (!item->value().empty()) return ms(Clock::now() - start);
  }
  return std::nullopt;
}

// The C interface's synthesis of `text`.
std::optional<double> synthesis(KelvaneEngine* engine, const std::string& text) {
  float* samples = nullptr;
  size_t count = 0;
  char err[512] = "";
  const Clock::time_point start = Clock::now();
  const int32_t rc = kelvane_ausp_synth(engine, kVoice, text.c_str(), &samples, &count, err, sizeof err);
  const double took = ms(Clock::now() - start);
  kelvane_ausp_free_pcm(samples, count);
  if (rc != KELVANE_AUSP_OK) return std::nullopt;
  return took;
}

void BM_ModuleFirstAudio(benchmark::State& state) {
  const fs::path* model = bench::reference_model();
  if (model == nullptr) return state.SkipWithError("no model");
  kelvane_ausp_set_threads(4);  // as the extension runs its engine
  char err[512] = "";
  KelvaneEngine* engine = kelvane_ausp_create(model->c_str(), err, sizeof err);
  auto synth = kelvane_ausp::load_synth(*model);
  if (engine == nullptr || !synth.ok()) return state.SkipWithError("no engine");

  Module module(*model);
  if (!module.ready()) return state.SkipWithError("the module did not start");
  // The extension in this process, with a phrase cache of its own.
  platform::testing::TempDir caches;
  ::setenv("XDG_CACHE_HOME", caches.path().c_str(), 1);
  auto unit = quorrel::speechd::loadProviderSynthesizer(module.plugin());
  if (!unit.ok()) return state.SkipWithError(unit.error().c_str());

  const std::optional<double> cold = module.firstAudio(message(0));
  const std::optional<double> engineCold = streamedFirstAudio(**synth, message(0));
  const std::optional<double> engineColdSynth = synthesis(engine, message(0));
  const std::optional<double> extensionCold = extensionFirstAudio(**unit, message(0));
  if (!cold || !engineCold || !engineColdSynth || !extensionCold) return state.SkipWithError("no audio");

  double warm = 0, first = 0, whole = 0, extension = 0;
  int n = 1;
  for (auto _ : state) {
    const std::string text = message(n++);
    const std::optional<double> m = module.firstAudio(text);
    const std::optional<double> e = streamedFirstAudio(**synth, text);
    const std::optional<double> s = synthesis(engine, text);
    const std::optional<double> x = extensionFirstAudio(**unit, text);
    if (!m || !e || !s || !x) return state.SkipWithError("no audio");
    warm += *m;
    first += *e;
    whole += *s;
    extension += *x;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["cold_ms"] = *cold;
  state.counters["engine_cold_first_ms"] = *engineCold;
  state.counters["engine_cold_synth_ms"] = *engineColdSynth;
  state.counters["cold_ratio"] = *cold / *engineCold;
  state.counters["cold_synth_ratio"] = *cold / *engineColdSynth;
  state.counters["extension_cold_ms"] = *extensionCold;
  state.counters["cold_extension_ratio"] = *cold / *extensionCold;
  state.counters["warm_ms"] = warm / runs;
  state.counters["engine_first_ms"] = first / runs;
  state.counters["engine_synth_ms"] = whole / runs;
  state.counters["warm_ratio"] = warm / first;
  state.counters["warm_synth_ratio"] = warm / whole;
  state.counters["extension_ms"] = extension / runs;
  state.counters["warm_extension_ratio"] = warm / extension;
  state.SetLabel("target: warm_ratio <= 1.2");
}
BENCHMARK(BM_ModuleFirstAudio)->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_ModuleLongLine(benchmark::State& state) {
  const fs::path* model = bench::reference_model();
  if (model == nullptr) return state.SkipWithError("no model");
  Module module(*model);
  if (!module.ready()) return state.SkipWithError("the module did not start");
  if (!module.firstAudio(sentence(0))) return state.SkipWithError("no audio");  // the engine loads

  double sentences = 0, lines = 0, afterStop = 0, afterLateStop = 0;
  int n = 1;
  for (auto _ : state) {
    const std::optional<double> idle = module.firstAudio(sentence(n++));
    const std::optional<double> line = module.firstAudio(longLine(n++));  // stopped at its first audio
    const std::optional<double> after = module.firstAudio(sentence(n++));
    // Stopped while the synthesis of its next stretch is under way.
    const std::optional<double> lateLine = module.firstAudio(longLine(n++), std::chrono::milliseconds(300));
    const std::optional<double> afterLate = module.firstAudio(sentence(n++));
    if (!idle || !line || !after || !lateLine || !afterLate) return state.SkipWithError("no audio");
    sentences += *idle;
    lines += *line;
    afterStop += *after;
    afterLateStop += *afterLate;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["sentence_ms"] = sentences / runs;
  state.counters["line_ms"] = lines / runs;
  state.counters["after_stop_ms"] = afterStop / runs;
  state.counters["after_late_stop_ms"] = afterLateStop / runs;
  state.counters["line_ratio"] = lines / sentences;
  state.counters["after_stop_ratio"] = afterStop / sentences;
  state.counters["after_late_stop_ratio"] = afterLateStop / sentences;
  state.SetLabel("target: line_ratio, after_stop_ratio and after_late_stop_ratio <= 4");
}
BENCHMARK(BM_ModuleLongLine)->Iterations(6)->Unit(benchmark::kMillisecond);

void BM_ModuleMarks(benchmark::State& state) {
  const fs::path* model = bench::reference_model();
  if (model == nullptr) return state.SkipWithError("no model");
  Module module(*model);
  if (!module.ready()) return state.SkipWithError("the module did not start");
  if (!module.firstAudio(sentence(0))) return state.SkipWithError("no audio");  // the engine loads
  const double loaded = peakResidentMb(module.pid());

  // The message as large as the module takes: "<speak>", the text and
  // "</speak>" within 1 MiB.
  constexpr size_t kMessageText = quorrel::speechd::OutputModule::kMostMessageBytes - 128;
  double sentences = 0, chars = 0, lines = 0, mibs = 0, fews = 0;
  int n = 1;
  for (auto _ : state) {
    const std::optional<double> idle = module.firstAudio(sentence(n));
    // Letters under three marks each (only the first composes with them).
    const std::optional<double> few = module.firstAudio(markedLetters(n + 20, 3, 2000 * 7));
    std::string character = "a";
    for (int k = 0; k < 20000; ++k) character += combiningMark(n);
    const std::optional<double> oneCharacter = module.firstAudio(character + "b");
    const std::optional<double> line = module.firstAudio(markedLetters(n, 50, 2000 * 101));
    const std::optional<double> mib = module.firstAudio(markedLetters(n + 50, 50, kMessageText));
    ++n;
    if (!idle || !oneCharacter || !line || !mib || !few) return state.SkipWithError("no audio");
    sentences += *idle;
    fews += *few;
    chars += *oneCharacter;
    lines += *line;
    mibs += *mib;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["sentence_ms"] = sentences / runs;
  state.counters["char_ms"] = chars / runs;
  state.counters["line_ms"] = lines / runs;
  state.counters["mib_ms"] = mibs / runs;
  state.counters["char_ratio"] = chars / sentences;
  state.counters["line_ratio"] = lines / sentences;
  state.counters["mib_ratio"] = mibs / sentences;
  state.counters["few_marks_ms"] = fews / runs;
  state.counters["few_marks_ratio"] = fews / sentences;
  state.counters["module_loaded_mb"] = loaded;
  state.counters["module_peak_mb"] = peakResidentMb(module.pid());
  state.SetLabel("target: char_ratio, line_ratio, mib_ratio and few_marks_ratio <= 4, module_peak_mb < 500");
}
BENCHMARK(BM_ModuleMarks)->Iterations(4)->Unit(benchmark::kMillisecond);

// The calling thread, and the programs it starts, on the first two cores it
// may use, while this lives.
class OnTwoCores {
 public:
  OnTwoCores() {
    sched_getaffinity(0, sizeof before_, &before_);
    for (int c = 0; c < CPU_SETSIZE && cores_.size() < 2; ++c) {
      if (CPU_ISSET(c, &before_)) cores_.push_back(c);
    }
    cpu_set_t two;
    CPU_ZERO(&two);
    for (const int c : cores_) CPU_SET(c, &two);
    sched_setaffinity(0, sizeof two, &two);
  }
  ~OnTwoCores() { sched_setaffinity(0, sizeof before_, &before_); }
  const std::vector<int>& cores() const { return cores_; }

 private:
  cpu_set_t before_;
  std::vector<int> cores_;
};

// A program of its own that keeps each of `cores` busy, while this lives.
class BusyCores {
 public:
  explicit BusyCores(const std::vector<int>& cores) {
    for (const int c : cores) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(c, &one);
        sched_setaffinity(0, sizeof one, &one);
        for (;;) __asm__ volatile("");
      }
      if (pid > 0) children_.push_back(pid);
    }
  }
  ~BusyCores() {
    for (const pid_t pid : children_) ::kill(pid, SIGKILL);
    for (const pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> children_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A module on two cores of its own (OnTwoCores), each kept busy by a
// program of its own while `busy` holds one, its engine loaded and its pace
// learnt (Module::warmUp); `error` says why it is not, when it is not.
struct PinnedModule {
  PinnedModule(const fs::path& model, bool loaded)
      : busy(loaded ? std::optional<BusyCores>(std::in_place, pinned.cores()) : std::nullopt), module(model) {
    if (!module.ready()) {
      error = "the module did not start";
    } else if (!module.warmUp()) {
      error = "no audio";
    }
  }
  const OnTwoCores pinned;
  std::optional<BusyCores> busy;
  Module module;
  std::string error;
};

void BM_ModuleCancelledLine(benchmark::State& state) {
  const fs::path* model = bench::reference_model();
  if (model == nullptr) return state.SkipWithError("no model");
  PinnedModule setup(*model, state.range(0) == 1);
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  Module& module = setup.module;
  constexpr int kTries = 10;
  std::mt19937 random(50);  // the same moments in every run
  std::uniform_real_distribution<double> within(0.0, 1.0);

  std::vector<double> alone, afterStop, afterRandomStop;
  int n = 1;
  for (auto _ : state) {
    for (int i = 0; i < kTries; ++i) {
      const std::optional<double> idle = module.firstAudio(sentence(n++));
      const std::optional<double> line = module.firstAudio(longLine(n++));  // stopped at its first audio
      const std::optional<double> after = module.firstAudio(sentence(n++));
      // Stopped in second i of its sound.
      const auto moment = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i + within(random)));
      const std::optional<double> randomLine = module.firstAudio(longLine(n++), moment);
      const std::optional<double> afterRandom = module.firstAudio(sentence(n++));
      if (!idle || !line || !after || !randomLine || !afterRandom) return state.SkipWithError("no audio");
      alone.push_back(*idle);
      afterStop.push_back(*after);
      afterRandomStop.push_back(*afterRandom);
    }
  }
  const double sentenceMs = median(alone);
  state.counters["sentence_ms"] = sentenceMs;
  state.counters["after_stop_median_ratio"] = median(afterStop) / sentenceMs;
  state.counters["after_stop_worst_ratio"] = *std::max_element(afterStop.begin(), afterStop.end()) / sentenceMs;
  state.counters["after_random_stop_median_ratio"] = median(afterRandomStop) / sentenceMs;
  state.counters["after_random_stop_worst_ratio"] =
      *std::max_element(afterRandomStop.begin(), afterRandomStop.end()) / sentenceMs;
  state.SetLabel(std::string(setup.busy ? "loaded" : "quiet") +
                 "; target: after_stop_worst_ratio <= 1.5, after_random_stop_median_ratio <= 1.5, "
                 "after_random_stop_worst_ratio <= 3");
}
BENCHMARK(BM_ModuleCancelledLine)->ArgName("loaded")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ModuleLineGaps(benchmark::State& state) {
  const fs::path* model = bench::reference_model();
  if (model == nullptr) return state.SkipWithError("no model");
  const int64_t load = state.range(0);
  PinnedModule setup(*model, load == 1);
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  Module& module = setup.module;

  // Three kinds of line, each new to the phrase caches in every run.
  const std::function<std::string(int)> lines[] = {longLine, pathLine, chatLine};
  double worst = -1e9, leastAhead = 1e9;
  int silences = 0, heard = 0;
  int n = 1;
  for (auto _ : state) {
    for (const auto& line : lines) {
      // A sentence first, as a screen reader speaks before a long line;
      // with load 2 the machine gets busy 20 s into the line.
      if (load == 2) setup.busy.reset();
      if (!module.firstAudio(sentence(n++))) return state.SkipWithError("no audio");
      const std::optional<double> late = module.worstLateness(line(n++), 60, &leastAhead, &silences, 20, [&] {
        if (load == 2) setup.busy.emplace(setup.pinned.cores());
      });
      if (!late) return state.SkipWithError("no audio");
      worst = std::max(worst, *late);
      ++heard;
    }
  }
  state.counters["largest_gap_ms"] = std::max(0.0, worst);
  state.counters["silences_50ms"] = silences;
  state.counters["least_ahead_ms"] = leastAhead;
  state.counters["lines"] = heard;
  static const char* const kLoads[] = {"quiet", "loaded", "loaded from 20 s into each line"};
  state.SetLabel(std::string(kLoads[load]) + "; target: largest_gap_ms < 50");
}
BENCHMARK(BM_ModuleLineGaps)->ArgName("load")->Arg(0)->Arg(1)->Arg(2)->Iterations(2)->Unit(benchmark::kMillisecond);

// Six sentences the phrase cache holds (heard before), then six new ones, as
// a screen reader reads a list again and then on: no silence where the first
// new one must be synthesised.
void BM_ModuleCachedThenNew(benchmark::State& state) {
  const fs::path* model = bench::reference_model();
  if (model == nullptr) return state.SkipWithError("no model");
  PinnedModule setup(*model, state.range(0) == 1);
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  Module& module = setup.module;

  double worst = -1e9, leastAhead = 1e9;
  int silences = 0;
  int n = 100;
  for (auto _ : state) {
    double ignored = 1e9;
    // Heard once whole, so that the cache holds each sentence.
    if (!module.worstLateness("<speak>" + markedSentences(n, 6) + "</speak>", 600, &ignored)) {
      return state.SkipWithError("no audio");
    }
    const std::optional<double> late =
        module.worstLateness("<speak>" + markedSentences(n, 12) + "</speak>", 600, &leastAhead, &silences);
    if (!late) return state.SkipWithError("no audio");
    worst = std::max(worst, *late);
    n += 100;
  }
  state.counters["largest_gap_ms"] = std::max(0.0, worst);
  state.counters["silences_50ms"] = silences;
  state.counters["least_ahead_ms"] = leastAhead;
  state.SetLabel(std::string(setup.busy ? "loaded" : "quiet") + "; target: largest_gap_ms < 50");
}
BENCHMARK(BM_ModuleCachedThenNew)->ArgName("loaded")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
