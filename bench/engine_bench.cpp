// The whole engine, text to PCM, on the reference-size generated model
// (build/models/reference, generated there when missing; VASK_BENCH_MODEL
// names another model directory) with 4 threads, as the hosts run it. The
// label of BM_Passage names the kernel level the products run at.
//
//   BM_Create                kelvane_ausp_create in a fresh process,
//                            files in the page cache: "create_ms" (target:
//                            below 500) and by phase ("weights_ms" the
//                            file's table, "model_ms", "encoder_ms",
//                            "tokenizer_ms", "conditions_ms", "voices_ms",
//                            "check_ms"), and the page faults it takes
//                            ("create_faults").
//   BM_Sentence, BM_Passage  kelvane_ausp_synth on one sentence and on a
//                            passage of about 20 seconds: "audio_s" spoken,
//                            "xRT" seconds of audio per second of wall time.
//                            The passage also prints the compute bound:
//                            "bound_ms", the synthesis's floating-point
//                            operations (the products of the flow
//                            transformer, the flow network and the codec,
//                            counted from the configuration) over the
//                            same-run OpenBLAS sgemm rate on 4 threads
//                            ("sgemm_GF"), and "ratio", wall time over the
//                            bound (target: 2 or less); per frame, the
//                            generator's step ("gen_ms_fr") and the
//                            decoder's share of its calls ("dec_ms_fr");
//                            the waits of each worker on the other, per
//                            frame ("gen_wait_ms_fr": frame queue full or
//                            first audio; "dec_wait_ms_fr": no frame
//                            queued); and, in the label, how many frames the
//                            decoder's calls took ("frames/call n:calls");
//                            the page faults of one passage
//                            ("faults"), and the threads the process kept
//                            busy on average ("busy_threads": its CPU time
//                            over the wall time; at most 4).
//   BM_FirstAudio            the synthesizer's streaming entry on the
//                            sentence: time to the first audio piece, warm
//                            ("ms") and, once, with the
//                            voice not yet primed ("cold_ms", target: below
//                            100), with the cold run's parts: "prime_ms"
//                            (voice prompt), "state_ms" (the session's copy
//                            of the primed state), "prompt_ms" (the first
//                            chunk's text), "step_ms" (the first frame),
//                            "decode_ms" (the first decoder call), the
//                            same parts of the warm runs, averaged
//                            ("warm_prompt_ms", "warm_step_ms",
//                            "warm_decode_ms"); beside them the arithmetic
//                            on that way at the same-run sgemm rate
//                            ("warm_bound_ms", "cold_bound_ms"),
//                            and the positions of the voice prompt
//                            ("prime_pos") and the text prompt
//                            ("prompt_pos"); "vs_bound" is the warm time
//                            over its bound (target: 2 or less).
//   BM_Threads               the passage in fresh processes with n threads
//                            pinned to n cores, n = 1 to 4, and with 4
//                            threads on all the cores (8 here): "xRT_1on1"
//                            ... "xRT_4on4", "xRT_4on8" (the best of three
//                            rounds), each as a share of 4 on 4
//                            ("1on1_vs_4on4" ...), "busy_4on4" and
//                            "busy_4on8" as above, and "pinned_vs_all":
//                            4 threads on 4 cores over 4 threads on all
//                            (target: 0.9 or more).
//   BM_SecondEngine          the thread bound while one engine speaks: in a
//                            fresh process with set_threads(1), engine A
//                            speaks the passage over and over while engine
//                            B is created and then says "Hi." with each
//                            voice (each voice's first use). "create_busy"
//                            is the process's CPU time over the wall time
//                            of B's creation, "first_use_busy" the same
//                            over the first uses, "window_busy_max" the
//                            largest of it over 50 ms windows during them
//                            (target for all three: 1 or less, as the
//                            bound promises; the worst of three rounds),
//                            and "create_ms" B's creation meanwhile.
//   BM_PeakMemory            peak resident memory of a fresh process that
//                            loads the engine and speaks the passage
//                            ("peak_MB", target: below 400).
//   BM_EspeakSentence,       the same texts through espeak-ng, the system
//   BM_EspeakPassage         voice a user would otherwise hear: "xRT" as
//                            above, for scale. Skipped when espeak-ng is not
//                            installed (scripts/bench.sh installs it).
//
// The generated model's weights are random, so its audio is no speech; the
// work per second of audio is the trained model's.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "kelvane_ausp/engine.h"
#include "kelvane_ausp/kelvane_ausp.h"
#include "tensor/cpu.h"
#include "tools/make_model/model_maker.h"
#include "vask/src/checkpoint.h"
#include "vask/src/synth/api.h"
#include "vask/src/synth/timings.h"
#include "vask/src/tts_model.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace timings = vask::synth::timings;
using Clock = std::chrono::steady_clock;
using timings::Span;

constexpr size_t kThreads = 4;
constexpr double kSampleRate = 24000;
constexpr const char* kRssChildFlag = "--engine-peak-memory-child";
constexpr const char* kCreateChildFlag = "--engine-create-child";
constexpr const char* kThreadsChildFlag = "--engine-threads-child";
constexpr const char* kSecondEngineChildFlag = "--engine-second-engine-child";

constexpr const char* kSentence = "The quick brown fox jumps over the lazy dog near the river bank.";
constexpr const char* kPassage =
    "Every morning the old lighthouse keeper climbed the narrow stairs to watch the sea. "
    "He wrote down the colour of the water, the shape of the clouds and the names of the boats "
    "that passed the rocks before breakfast. Most days nothing happened at all, and he liked it "
    "that way. But one grey morning in late autumn, a small red boat appeared without a sail.";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// This process's page faults and CPU seconds so far.
struct Usage {
  long faults = 0;
  double cpu_s = 0;
};
Usage usage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {u.ru_minflt + u.ru_majflt, s(u.ru_utime) + s(u.ru_stime)};
}

// "avx512 + vnni", "avx2", ...
std::string kernel_label() {
  std::string label = tensor::kernel_level_name(tensor::kernel_level());
  if (tensor::kernel_level() == tensor::KernelLevel::kAvx512 && tensor::cpu_features().avx512vnni) label += " + vnni";
  return "kernels " + label;
}

KelvaneEngine* engine(benchmark::State& state) {
  static KelvaneEngine* const e = []() -> KelvaneEngine* {
    const fs::path* dir = bench::reference_model();
    if (dir == nullptr) return nullptr;
    char err[512] = "";
    KelvaneEngine* made = kelvane_ausp_create(dir->c_str(), err, sizeof err);
    if (made == nullptr) std::fprintf(stderr, "engine_bench: %s\n", err);
    return made;
  }();
  if (e == nullptr) state.SkipWithError("no engine");
  return e;
}

// Speaks `text` through the C interface; the sample count, or nothing.
std::optional<size_t> speak(KelvaneEngine* e, const char* text) {
  float* samples = nullptr;
  size_t count = 0;
  char err[512] = "";
  if (kelvane_ausp_synth(e, "Arvelle", text, &samples, &count, err, sizeof err) != KELVANE_AUSP_OK) {
    std::fprintf(stderr, "engine_bench: %s\n", err);
    return std::nullopt;
  }
  kelvane_ausp_free_pcm(samples, count);
  return count;
}

// Floating-point operations of the products of one synthesis: per position
// of the flow transformer, per frame of the flow network and per frame of
// the codec. Attention scores, norms and activations are left out (a few
// per cent).
struct Flops {
  double flow_position = 0, flow_net_frame = 0, codec_frame = 0;
};

Flops count_flops(const vask::TTSConfig& c) {
  const vask::FlowLMConfig& f = c.flow_lm;
  Flops out;
  const double d = f.d_model, w = f.attn_dim.value_or(f.d_model);
  const double head = w / f.num_heads, kv = f.num_kv_heads.value_or(f.num_heads);
  const double layer = 2 * d * (w + 2 * kv * head) + 2 * w * d + 4 * d * f.dim_feedforward;
  const double cond = f.z_dim.value_or(f.d_model);
  out.flow_position = f.num_layers * layer + 2 * f.ldim * d + 2 * cond;  // + input_linear, out_eos
  if (f.z_dim) out.flow_position += 2 * d * cond;
  const double fd = f.flow_dim, steps = std::max<double>(1, c.lsd_decode_steps);
  out.flow_net_frame = 2 * cond * fd +
                       steps * (f.flow_depth * (2 * fd * 3 * fd + 4 * fd * fd) + 2 * fd * 2 * fd +
                                4 * f.ldim * fd);

  const vask::CodecConfig& k = c.codec;
  double hop = 1;
  for (uint64_t r : k.ratios) hop *= static_cast<double>(r);
  const double per_frame = std::max(1.0, std::round(k.sample_rate / hop / k.frame_rate));
  double t = per_frame;  // codec steps per latent frame
  const double e = k.transformer_d_model, width_in = k.decoder_dimension.value_or(k.dimension);
  double codec = 2 * k.quantizer_dimension * k.quantizer_output_dimension;
  if (per_frame > 1) codec += 2 * k.dimension * 2 * per_frame;  // depthwise upsampling
  if (k.dimension != e) codec += 2 * k.dimension * e * t;
  codec += t * k.transformer_num_layers * (2 * e * 3 * e + 2 * e * e + 4 * e * k.transformer_dim_feedforward);
  if (width_in != e) codec += 2 * e * width_in * t;
  double ch = k.n_filters * std::pow(2.0, static_cast<double>(k.ratios.size()));
  codec += 2 * ch * width_in * k.kernel_size * t;
  for (uint64_t r : k.ratios) {
    codec += 2 * ch * (ch / 2) * (2 * static_cast<double>(r)) * t;
    t *= static_cast<double>(r);
    ch /= 2;
    const double hidden = ch / static_cast<double>(k.compress);
    codec += k.n_residual_layers * (2 * ch * hidden * k.residual_kernel_size + 2 * hidden * ch) * t;
  }
  codec += 2 * ch * k.channels * k.last_kernel_size * t;
  out.codec_frame = codec;
  return out;
}

double per_frame_ms(const timings::Totals& t, double frames) {
  return frames > 0 ? static_cast<double>(t.ns) / 1e6 / frames : 0;
}

std::string batch_label(const timings::Batches& batches) {
  std::string label = "frames/call";
  for (size_t n = 1; n < batches.size(); ++n) {
    if (batches[n] == 0) continue;
    char entry[48];
    std::snprintf(entry, sizeof entry, " %zu%s:%lld", n, n + 1 == batches.size() ? "+" : "",
                  static_cast<long long>(batches[n]));
    label += entry;
  }
  return label;
}

void run_engine(benchmark::State& state, const char* text, bool pipeline) {
  KelvaneEngine* e = engine(state);
  if (e == nullptr) return;
  if (!speak(e, text)) return state.SkipWithError("synthesis failed");  // primes the voice
  const double sgemm = pipeline ? bench::sgemm_gflops(1024, static_cast<int>(kThreads)) : 0;
  timings::enable(pipeline);
  timings::reset();
  double audio = 0, wall = 0;
  const Usage before = usage();
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    const std::optional<size_t> n = speak(e, text);
    wall += seconds(Clock::now() - t0);
    if (!n) return state.SkipWithError("synthesis failed");
    audio += static_cast<double>(*n) / kSampleRate;
  }
  const Usage after = usage();
  timings::enable(false);
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["audio_s"] = audio / iterations;
  state.counters["xRT"] = audio / wall;
  if (!pipeline) return;
  state.counters["faults"] = static_cast<double>(after.faults - before.faults) / iterations;
  state.counters["busy_threads"] = (after.cpu_s - before.cpu_s) / wall;

  const Flops flops = count_flops(e->synth->config());
  const timings::Totals steps = timings::total(Span::kStep), decodes = timings::total(Span::kDecode);
  const timings::Totals prompts = timings::total(Span::kTextPrompt);
  const double frames = static_cast<double>(steps.units);
  const double total = frames * (flops.flow_position + flops.flow_net_frame) +
                       static_cast<double>(decodes.units) * flops.codec_frame +
                       static_cast<double>(prompts.units) * flops.flow_position;
  const double bound_s = total / (sgemm * 1e9);
  state.counters["sgemm_GF"] = sgemm;
  state.counters["GFLOP"] = total / iterations / 1e9;
  state.counters["bound_ms"] = bound_s / iterations * 1e3;
  state.counters["ratio"] = wall / bound_s;
  state.counters["gen_ms_fr"] = per_frame_ms(steps, frames);
  state.counters["dec_ms_fr"] = per_frame_ms(decodes, static_cast<double>(decodes.units));
  state.counters["prompt_ms"] = static_cast<double>(prompts.ns) / 1e6 / iterations;
  state.counters["prompt_pos"] = static_cast<double>(prompts.units) / iterations;
  state.counters["frames"] = frames / iterations;
  state.counters["gen_wait_ms_fr"] = per_frame_ms(timings::total(Span::kGeneratorWait), frames);
  state.counters["dec_wait_ms_fr"] = per_frame_ms(timings::total(Span::kDecoderWait), frames);
  state.SetLabel(kernel_label() + ", " + batch_label(timings::decode_batches()));
}

void BM_Sentence(benchmark::State& state) { run_engine(state, kSentence, false); }
void BM_Passage(benchmark::State& state) { run_engine(state, kPassage, true); }

// The phases of engine creation, in the order BM_Create prints them.
constexpr std::pair<Span, const char*> kCreationPhases[] = {
    {Span::kOpenWeights, "weights_ms"}, {Span::kTokenizer, "tokenizer_ms"},
    {Span::kLoadModel, "model_ms"},     {Span::kSpeakerEncoder, "encoder_ms"},
    {Span::kConditions, "conditions_ms"}, {Span::kVoiceFiles, "voices_ms"},
    {Span::kCheckUnused, "check_ms"},
};

// In the child: kelvane_ausp_create in a fresh process, as a host starts;
// prints its milliseconds, then those of each phase.
int create_child(const char* dir) {
  kelvane_ausp_set_threads(kThreads);
  timings::enable(true);
  char err[512] = "";
  const long faults = usage().faults;
  const Clock::time_point t0 = Clock::now();
  KelvaneEngine* e = kelvane_ausp_create(dir, err, sizeof err);
  const double ms = seconds(Clock::now() - t0) * 1e3;
  if (e == nullptr) {
    std::fprintf(stderr, "engine_bench child: %s\n", err);
    return 1;
  }
  std::printf("%f", ms);
  for (const auto& [span, name] : kCreationPhases)
    std::printf(" %f", static_cast<double>(timings::total(span).ns) / 1e6);
  std::printf(" %ld\n", usage().faults - faults);
  return 0;
}

// Time from the streaming call to the first piece of audio.
std::optional<double> first_audio(const vask::synth::SynthApi& synth) {
  vask::synth::SpeechOptions options;
  options.voice = std::string(kelvane_ausp::kDefaultVoice);
  const Clock::time_point t0 = Clock::now();
  vask::Result<vask::synth::SpeechStream> stream = synth.stream_with(kSentence, options);
  if (!stream.ok()) return std::nullopt;
  while (std::optional<vask::synth::AudioItem> item = stream->next()) {
    if (!item->ok()) return std::nullopt;
    if (!item->value().empty()) return seconds(Clock::now() - t0);
  }
  return std::nullopt;
}

void BM_FirstAudio(benchmark::State& state) {
  const fs::path* dir = bench::reference_model();
  if (dir == nullptr) return state.SkipWithError("no model");
  // The synthesizer exactly as the C interface builds it, for its stream.
  auto synth = kelvane_ausp::load_synth(*dir);
  if (!synth.ok()) return state.SkipWithError(synth.error().c_str());
  // The first occurrence of each part since the reset belongs to the cold
  // run, whose stream ends (and joins its workers) before the warm runs.
  timings::enable(true);
  timings::reset();
  const std::optional<double> cold = first_audio(**synth);
  timings::enable(false);
  if (!cold) return state.SkipWithError("no audio");
  auto first_ms = [](Span s) { return static_cast<double>(timings::total(s).first_ns) / 1e6; };
  // The arithmetic on the way to the first piece, at the same-run sgemm
  // rate: the voice prompt (cold only), the first chunk's text prompt, one
  // step and the first decoder call's frame.
  const double prime_pos = static_cast<double>(timings::total(Span::kPrime).units);
  const timings::Totals prompts = timings::total(Span::kTextPrompt);
  const double prompt_pos = static_cast<double>(prompts.units) / std::max<double>(1, static_cast<double>(prompts.count));
  const Flops flops = count_flops((*synth)->config());
  const double warm_flops = prompt_pos * flops.flow_position + flops.flow_position + flops.flow_net_frame + flops.codec_frame;
  const double sgemm = bench::sgemm_gflops(1024, static_cast<int>(kThreads)) * 1e9;
  state.counters["warm_bound_ms"] = warm_flops / sgemm * 1e3;
  state.counters["cold_bound_ms"] = (warm_flops + prime_pos * flops.flow_position) / sgemm * 1e3;
  state.counters["cold_ms"] = *cold * 1e3;
  state.counters["prime_ms"] = first_ms(Span::kPrime);
  state.counters["prime_pos"] = prime_pos;
  state.counters["prompt_pos"] = prompt_pos;
  state.counters["state_ms"] = first_ms(Span::kSessionState);
  state.counters["prompt_ms"] = first_ms(Span::kTextPrompt);
  state.counters["step_ms"] = first_ms(Span::kStep);
  state.counters["decode_ms"] = first_ms(Span::kDecode);
  // The warm runs' parts, averaged.
  double warm_prompt = 0, warm_step = 0, warm_decode = 0, warm = 0;
  for (auto _ : state) {
    timings::enable(true);
    timings::reset();
    const std::optional<double> t = first_audio(**synth);
    timings::enable(false);
    if (!t) return state.SkipWithError("no audio");
    state.SetIterationTime(*t);
    warm += *t * 1e3;
    warm_prompt += first_ms(Span::kTextPrompt);
    warm_step += first_ms(Span::kStep);
    warm_decode += first_ms(Span::kDecode);
  }
  const double runs = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["warm_prompt_ms"] = warm_prompt / runs;
  state.counters["warm_step_ms"] = warm_step / runs;
  state.counters["warm_decode_ms"] = warm_decode / runs;
  state.counters["vs_bound"] = warm / runs / state.counters["warm_bound_ms"];
  state.SetLabel("targets: warm <= 2x its bound, cold < 100 ms");
}

// Runs `args` (the first a program, looked up on PATH unless it holds a
// slash) and waits for it: its exit status and what it wrote to standard
// output, or nothing when it cannot be started.
struct Child {
  int status = 0;
  std::string out;
};
std::optional<Child> run_child(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  Child c;
  if (rc == 0) {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) c.out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (rc != 0 || waitpid(pid, &c.status, 0) != pid) return std::nullopt;
  return c;
}

// The peak resident memory of this process, in KiB (VmHWM). Unlike the
// rusage figure, it starts afresh at exec and so owes nothing to the parent.
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// In a child: the engine on `dir` with `threads` threads, or null (with the
// reason printed).
KelvaneEngine* child_engine(const char* dir, size_t threads) {
  kelvane_ausp_set_threads(threads);
  char err[512] = "";
  KelvaneEngine* e = kelvane_ausp_create(dir, err, sizeof err);
  if (e == nullptr) std::fprintf(stderr, "engine_bench child: %s\n", err);
  return e;
}

// In the child: load, speak the passage, print the peak.
int peak_memory_child(const char* dir) {
  KelvaneEngine* e = child_engine(dir, kThreads);
  if (e == nullptr || !speak(e, kPassage)) return 1;
  std::printf("%ld\n", peak_resident_kib());
  return 0;
}

void BM_Create(benchmark::State& state) {
  const fs::path* dir = bench::reference_model();
  if (dir == nullptr) return state.SkipWithError("no model");
  std::vector<double> sums(std::size(kCreationPhases) + 2, 0.0);
  for (auto _ : state) {
    const std::optional<Child> c = run_child({"/proc/self/exe", kCreateChildFlag, dir->string()});
    if (!c || !WIFEXITED(c->status) || WEXITSTATUS(c->status) != 0) return state.SkipWithError("child failed");
    const char* p = c->out.c_str();
    for (double& sum : sums) {
      char* end = nullptr;
      sum += std::strtod(p, &end);
      p = end;
    }
  }
  const auto iterations = static_cast<double>(state.iterations());
  for (size_t i = 0; i < std::size(kCreationPhases); ++i)
    state.counters[kCreationPhases[i].second] = sums[i + 1] / iterations;
  state.counters["create_ms"] = sums[0] / iterations;
  state.counters["create_faults"] = sums.back() / iterations;
  state.SetLabel("target < 500 ms");
}

void BM_PeakMemory(benchmark::State& state) {
  const fs::path* dir = bench::reference_model();
  if (dir == nullptr) return state.SkipWithError("no model");
  double peak_mb = 0;
  for (auto _ : state) {
    const std::optional<Child> c = run_child({"/proc/self/exe", kRssChildFlag, dir->string()});
    if (!c || !WIFEXITED(c->status) || WEXITSTATUS(c->status) != 0) return state.SkipWithError("child failed");
    peak_mb = std::strtod(c->out.c_str(), nullptr) / 1024.0;
  }
  state.counters["peak_MB"] = peak_mb;
  state.SetLabel("target < 400 MB");
}

// In the child: pinned to the first `cores` CPUs it may use (all when it
// may use no more), with `threads` threads, load, prime the voice with the
// sentence, speak the passage; prints its real-time factor and the threads
// it kept busy.
int threads_child(const char* dir, int threads, int cores) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  if (cores < CPU_COUNT(&allowed)) {
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      CPU_SET(cpu, &pinned);
      ++taken;
    }
    if (sched_setaffinity(0, sizeof pinned, &pinned) != 0) return 1;
  }
  KelvaneEngine* e = child_engine(dir, static_cast<size_t>(threads));
  if (e == nullptr || !speak(e, kSentence)) return 1;
  const Usage before = usage();
  const Clock::time_point t0 = Clock::now();
  const std::optional<size_t> n = speak(e, kPassage);
  const double wall = seconds(Clock::now() - t0);
  if (!n) return 1;
  std::printf("%f %f\n", static_cast<double>(*n) / kSampleRate / wall, (usage().cpu_s - before.cpu_s) / wall);
  return 0;
}

void BM_Threads(benchmark::State& state) {
  const fs::path* dir = bench::reference_model();
  if (dir == nullptr) return state.SkipWithError("no model");
  const int all = static_cast<int>(std::thread::hardware_concurrency());
  struct Config {
    int threads, cores;
    std::string name;
    double xrt = 0, busy = 0;
  };
  std::vector<Config> configs = {{4, 4, "4on4"}, {4, all, "4on" + std::to_string(all)},
                                 {1, 1, "1on1"}, {2, 2, "2on2"}, {3, 3, "3on3"}};
  for (auto _ : state) {
    for (Config& c : configs) {
      const std::optional<Child> child =
          run_child({"/proc/self/exe", kThreadsChildFlag, dir->string(), std::to_string(c.threads), std::to_string(c.cores)});
      if (!child || !WIFEXITED(child->status) || WEXITSTATUS(child->status) != 0) return state.SkipWithError("child failed");
      double xrt = 0, busy = 0;
      if (std::sscanf(child->out.c_str(), "%lf %lf", &xrt, &busy) != 2) return state.SkipWithError("child said nothing");
      if (xrt > c.xrt) {
        c.xrt = xrt;
        c.busy = busy;
      }
    }
  }
  for (const Config& c : configs) {
    state.counters["xRT_" + c.name] = c.xrt;
    state.counters[c.name + "_vs_4on4"] = c.xrt / configs[0].xrt;
  }
  state.counters["busy_4on4"] = configs[0].busy;
  state.counters["busy_4on" + std::to_string(all)] = configs[1].busy;
  state.counters["pinned_vs_all"] = configs[0].xrt / configs[1].xrt;
  state.SetLabel("target: pinned_vs_all >= 0.9");
}

// This process's CPU seconds, all threads, to the nanosecond.
double process_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The process's CPU time over the wall time of each 50 ms window while it
// runs, the largest of them kept.
class BusyWindows {
 public:
  BusyWindows()
      : sampler_([this] {
          double cpu = process_cpu_s();
          Clock::time_point at = Clock::now();
          while (!stop_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const double now_cpu = process_cpu_s();
            const Clock::time_point now = Clock::now();
            most_ = std::max(most_.load(), (now_cpu - cpu) / seconds(now - at));
            cpu = now_cpu;
            at = now;
          }
        }) {}
  // Stops sampling; the largest window's figure.
  double stop() {
    stop_ = true;
    sampler_.join();
    return most_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> most_{0};
  std::thread sampler_;
};

// In the child: with one thread, engine A speaks the passage over and over
// while engine B is created and says "Hi." with each voice; prints B's
// creation's busy threads, the first uses' and their largest 50 ms window,
// and B's creation's milliseconds.
int second_engine_child(const char* dir) {
  KelvaneEngine* a = child_engine(dir, 1);
  if (a == nullptr || !speak(a, kSentence)) return 1;
  std::atomic<bool> done{false}, failed{false};
  std::thread speaker([&] {
    while (!done.load()) {
      if (!speak(a, kPassage)) failed = true;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // A is under way

  const double create_cpu = process_cpu_s();
  const Clock::time_point create_t0 = Clock::now();
  char err[512] = "";
  KelvaneEngine* b = kelvane_ausp_create(dir, err, sizeof err);
  const double create_wall = seconds(Clock::now() - create_t0);
  const double create_busy = (process_cpu_s() - create_cpu) / create_wall;

  BusyWindows windows;
  const double use_cpu = process_cpu_s();
  const Clock::time_point use_t0 = Clock::now();
  bool spoke = b != nullptr;
  for (const kelvane_ausp::BundledVoice& v : kelvane_ausp::kBundledVoices) {
    if (!spoke) break;
    const std::string voice(v.name);
    float* samples = nullptr;
    size_t count = 0;
    spoke = kelvane_ausp_synth(b, voice.c_str(), "Hi.", &samples, &count, err, sizeof err) == KELVANE_AUSP_OK;
    kelvane_ausp_free_pcm(samples, count);
  }
  const double use_busy = (process_cpu_s() - use_cpu) / seconds(Clock::now() - use_t0);
  const double window_max = windows.stop();
  done = true;
  speaker.join();
  if (!spoke || failed) {
    std::fprintf(stderr, "engine_bench child: %s\n", err);
    return 1;
  }
  std::printf("%f %f %f %f\n", create_busy, use_busy, window_max, create_wall * 1e3);
  return 0;
}

void BM_SecondEngine(benchmark::State& state) {
  const fs::path* dir = bench::reference_model();
  if (dir == nullptr) return state.SkipWithError("no model");
  double create_busy = 0, use_busy = 0, window_max = 0, create_ms = 0;
  for (auto _ : state) {
    const std::optional<Child> c = run_child({"/proc/self/exe", kSecondEngineChildFlag, dir->string()});
    if (!c || !WIFEXITED(c->status) || WEXITSTATUS(c->status) != 0) return state.SkipWithError("child failed");
    double figures[4] = {};
    if (std::sscanf(c->out.c_str(), "%lf %lf %lf %lf", &figures[0], &figures[1], &figures[2], &figures[3]) != 4) {
      return state.SkipWithError("child said nothing");
    }
    create_busy = std::max(create_busy, figures[0]);
    use_busy = std::max(use_busy, figures[1]);
    window_max = std::max(window_max, figures[2]);
    create_ms = std::max(create_ms, figures[3]);
  }
  state.counters["create_busy"] = create_busy;
  state.counters["first_use_busy"] = use_busy;
  state.counters["window_busy_max"] = window_max;
  state.counters["create_ms"] = create_ms;
  state.SetLabel("target: every busy figure <= 1 with set_threads(1)");
}

// Seconds of audio in a WAV file: its data bytes over its byte rate.
std::optional<double> wav_seconds(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
  };
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return std::nullopt;
  uint32_t byte_rate = 0;
  for (size_t at = 12; at + 8 <= b.size();) {
    const std::string id = b.substr(at, 4);
    const uint64_t size = u32(at + 4);
    if (id == "fmt " && at + 20 <= b.size()) byte_rate = u32(at + 16);
    if (id == "data") {
      // A streaming writer may leave the size unset; the rest of the file counts.
      const uint64_t rest = b.size() - (at + 8);
      if (byte_rate == 0) return std::nullopt;
      return static_cast<double>(std::min(size, rest)) / byte_rate;
    }
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

void run_espeak(benchmark::State& state, const char* text) {
  const fs::path wav = fs::temp_directory_path() / ("engine_bench_espeak_" + std::to_string(::getpid()) + ".wav");
  double audio = 0, wall = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    const std::optional<Child> c = run_child({"espeak-ng", "-v", "en", "-w", wav.string(), text});
    wall += seconds(Clock::now() - t0);
    if (!c || !WIFEXITED(c->status) || WEXITSTATUS(c->status) == 127) {
      return state.SkipWithError("espeak-ng is not installed (scripts/bench.sh installs it)");
    }
    const std::optional<double> s = wav_seconds(wav);
    if (WEXITSTATUS(c->status) != 0 || !s) return state.SkipWithError("espeak-ng failed");
    audio += *s;
  }
  std::error_code ec;
  fs::remove(wav, ec);
  state.counters["audio_s"] = audio / static_cast<double>(state.iterations());
  state.counters["xRT"] = audio / wall;
}

void BM_EspeakSentence(benchmark::State& state) { run_espeak(state, kSentence); }
void BM_EspeakPassage(benchmark::State& state) { run_espeak(state, kPassage); }

BENCHMARK(BM_Sentence)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Passage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_FirstAudio)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_Create)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Threads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SecondEngine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_EspeakSentence)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_EspeakPassage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == kRssChildFlag) return peak_memory_child(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == kCreateChildFlag) return create_child(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == kSecondEngineChildFlag) return second_engine_child(argv[2]);
  if (argc == 5 && std::string_view(argv[1]) == kThreadsChildFlag)
    return threads_child(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  kelvane_ausp_set_threads(kThreads);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
