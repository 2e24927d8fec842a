// quorrel-provider-host: the stand-in of the system's audio-unit host. It
// loads the speech extension's plug-in through its one C entry, lists the
// voices, hands the unit one speech request, pulls render calls until the
// unit flags the end (or a time limit passes), and writes what it heard to a
// 24000 Hz WAV file.
//
//   quorrel-provider-host [options] [SSML]     (SSML from standard input when absent)
//
// The WAV holds exactly the audio the unit delivered (the bytes each render
// call reports), up to the call that flags the end; it is written as it
// comes, so a long request needs no memory for it. Printed last:
// "samples=N rms=R completed_call=K" (calls counted from 1; "none" when no
// call completed in time).
#include <dlfcn.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/wav.h"
#include "platform/paths.h"
#include "speech/bundle/install_layout.h"
#include "speech/provider_abi/quorrel_provider.h"

namespace {

namespace install = quorrel::install;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: quorrel-provider-host [options] [SSML]\n"
    "Speaks SSML (or plain text; standard input when not given) through the speech\n"
    "extension's plug-in and writes the audio to a 24000 Hz mono float WAV file.\n"
    "  --plugin PATH       the plug-in (default: lib/quorrel/QuorrelSpeechProvider/\n"
    "                      QuorrelSpeechProvider.so in this program's install prefix)\n"
    "  --voice ID          voice identifier (default com.tanwhisk.quorrel.provider.arvelle)\n"
    "  --voice-name NAME   voice name (default: the name the plug-in lists for ID)\n"
    "  --frames N          frames per render call, 1 to 1048576 (default 512)\n"
    "  --time-limit S      seconds to keep pulling, at most 86400 (default 60)\n"
    "  --cancel-after K    cancel the request after K render calls\n"
    "  --second-after K    send a second request after K render calls\n"
    "  --second-text SSML  the second request's text (default: the first)\n"
    "  --out FILE          the WAV file (default out.wav)\n"
    "  --list-voices       list the voices and stop\n";

constexpr uint32_t kSampleRate = 24000;
// At this most, a block is 1048576 floats of 4 bytes, 4194304 bytes, which fits the 32-bit byte
// count that pull() puts into the buffer list.
constexpr uint32_t kMostFrames = 1 << 20;
constexpr double kLongestTimeLimit = 86400;
// The longest text read from standard input.
constexpr size_t kMostTextBytes = 64 << 20;

static_assert(std::endian::native == std::endian::little,
              "WAV files hold little-endian floats, written as they lie in memory");

// An empty optional means the option was not given, which main tells apart from an empty value: it
// then falls back on the installed plug-in, the listed voice name, standard input, or the first
// text for the second request.
struct Options {
  std::optional<std::string> plugin;
  std::string voice = QUORREL_PROVIDER_VOICE_PREFIX "arvelle";
  std::optional<std::string> voiceName;
  uint32_t frames = 512;
  double timeLimit = 60;
  std::optional<uint64_t> cancelAfter;
  std::optional<uint64_t> secondAfter;
  std::optional<std::string> secondText;
  std::string out = "out.wav";
  bool listVoices = false;
  std::optional<std::string> text;
};

// Succeeds only when the whole argument is one number in range for T: "512" passes, while "512x",
// "", "+5" and, for the unsigned options, "-1" fail. Callers check narrower limits themselves.
template <class T>
bool parseNumber(std::string_view s, T& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The options, or a message saying what is wrong ("" for --help).
std::optional<Options> parseOptions(int argc, char** argv, std::string& error) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return std::nullopt;
    if (arg == "--list-voices") {
      o.listVoices = true;
      continue;
    }
    if (!arg.starts_with("--") || arg == "--") {  // the text; "--" before one that begins with "-"
      // A closing "--" leaves the text unset, so standard input is read. Otherwise the argument
      // after it becomes the text whatever it looks like, and options may still follow: `-- -5
      // --frames 256` gives the text "-5" and 256 frames.
      if (arg == "--" && ++i >= argc) break;
      if (o.text) {
        error = "more than one text given";
        return std::nullopt;
      }
      o.text = argv[i];
      continue;
    }
    if (i + 1 >= argc) {
      error = std::string(arg) + " needs a value";
      return std::nullopt;
    }
    // The next argument is taken as the value even when it begins with "--", so `--out --frames`
    // names a file "--frames".
    const std::string_view value = argv[++i];
    bool ok = true;
    if (arg == "--plugin") {
      o.plugin = value;
    } else if (arg == "--voice") {
      o.voice = value;
    } else if (arg == "--voice-name") {
      o.voiceName = value;
    } else if (arg == "--frames") {
      ok = parseNumber(value, o.frames) && o.frames > 0 && o.frames <= kMostFrames;
    } else if (arg == "--time-limit") {
      // The comparisons also turn away "nan" and "inf", which from_chars accepts for a double;
      // neither could be made into a deadline. Zero is allowed and still gives one render call.
      ok = parseNumber(value, o.timeLimit) && o.timeLimit >= 0 && o.timeLimit <= kLongestTimeLimit;
    } else if (arg == "--cancel-after") {
      // emplace() makes a zero for parseNumber to fill. When parsing fails that zero never counts,
      // because the options are dropped as a whole.
      ok = parseNumber(value, o.cancelAfter.emplace());
    } else if (arg == "--second-after") {
      ok = parseNumber(value, o.secondAfter.emplace());
    } else if (arg == "--second-text") {
      o.secondText = value;
    } else if (arg == "--out") {
      o.out = value;
    } else {
      error = "unknown option " + std::string(arg);
      return std::nullopt;
    }
    if (!ok) {
      error = "bad value for " + std::string(arg) + ": " + std::string(value);
      return std::nullopt;
    }
  }
  return o;
}

fs::path defaultPluginPath() {
  const fs::path prefix = install::prefixOfProgram(platform::executablePath().value_or("."));
  return install::pluginFile(install::pluginFolder(prefix));
}

const char* genderName(int64_t gender) {
  switch (gender) {
    case QUORREL_VOICE_GENDER_FEMALE: return "female";
    case QUORREL_VOICE_GENDER_MALE: return "male";
    default: return "unspecified";
  }
}

std::string joined(const char* const* list, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += list[i];
  }
  return out;
}

// Goes through the plug-in's C callback as its untyped context, so the type given to speechVoices
// and the cast in listVoice must stay the same.
struct VoiceLookup {
  std::string identifier;  // as the request gives it
  std::optional<std::string> name;
};

// Prints one voice and notes its name when it is the one asked for.
void listVoice(void* context, const QuorrelVoice* v) {
  std::printf("voice %s name=\"%s\" gender=%s languages=%s supported=%s version=%s size=%lld\n",
              v->identifier, v->name, genderName(v->gender),
              joined(v->primaryLanguages, v->primaryLanguageCount).c_str(),
              joined(v->supportedLanguages, v->supportedLanguageCount).c_str(), v->version,
              static_cast<long long>(v->voiceSize));
  auto* lookup = static_cast<VoiceLookup*>(context);
  // The plug-in lists short identifiers, while a request may use the short or the prefixed form:
  // both "tovin" and "com.tanwhisk.quorrel.provider.tovin" match a listed "tovin". With no match
  // the name stays empty.
  if (lookup->identifier == v->identifier ||
      lookup->identifier == QUORREL_PROVIDER_VOICE_PREFIX + std::string(v->identifier)) {
    lookup->name = v->name;
  }
}

// A mono float WAV file written as the audio comes: the header is put right
// at the end.
class WavStream {
 public:
  // The header for zero samples holds the place at the start of the file, and finish() writes over
  // it. Both headers must have the same length, or the second would leave a gap or cover samples.
  // A failed open is not reported here: the stream keeps its failed state until finish() looks at
  // it.
  explicit WavStream(const std::string& path) : path_(path), file_(path, std::ios::binary | std::ios::trunc) {
    const std::string header = base::wav::float_header(0, kSampleRate, 1);
    file_.write(header.data(), static_cast<std::streamsize>(header.size()));
  }

  void append(std::span<const float> samples) {
    // The size is worked out before writing, so a block that would pass the limit is left out
    // whole. The flag stays set, and finish() then reports the failure even if later, smaller
    // blocks fit.
    if ((samples_ + samples.size()) * sizeof(float) > base::wav::kMaxDataBytes) {
      tooLong_ = true;
      return;
    }
    file_.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size_bytes()));
    samples_ += samples.size();
  }

  // Completes the file; the reason when it cannot be written.
  std::optional<std::string> finish() {
    if (tooLong_) return "too much audio for a WAV file: " + path_;
    const std::string header = base::wav::float_header(static_cast<uint32_t>(samples_), kSampleRate, 1);
    file_.seekp(0);
    file_.write(header.data(), static_cast<std::streamsize>(header.size()));
    file_.close();
    // This one test covers the open, each write, the seek and the close, since a stream error
    // sticks. It has to follow close(), which flushes the last buffered bytes and may be the first
    // to meet a full disk.
    if (file_) return std::nullopt;
    // Saved at once, because building the message may allocate and change errno.
    const int e = errno;
    return "cannot write " + path_ + (e != 0 ? std::string(": ") + std::strerror(e) : std::string());
  }

 private:
  const std::string path_;
  std::ofstream file_;
  uint64_t samples_ = 0;
  bool tooLong_ = false;
};

struct Heard {
  uint64_t samples = 0;
  double sumSquares = 0;  // in order, for the RMS
  std::optional<uint64_t> completedCall;

  // Samples 0.5 and -0.5 give a sum of squares of 0.5, a mean of 0.25 and an RMS of 0.5. Without
  // the test, silence of no length would divide zero by zero.
  double rms() const { return samples > 0 ? std::sqrt(sumSquares / static_cast<double>(samples)) : 0.0; }
};

// Pulls render calls until the end flag or the time limit, cancelling or
// sending the second request on the way when asked; what the unit delivers
// goes to `wav`.
Heard pull(const QuorrelProviderFactory& f, QuorrelAudioUnit* unit, const Options& o,
           const QuorrelSpeechRequest& second, WavStream& wav) {
  // The block has a context of its own, which is released at the end of this function, before main
  // releases the unit.
  QuorrelRenderBlock block = f.internalRenderBlock(unit);
  std::vector<float> buffer(o.frames);
  QuorrelAudioTimeStamp stamp{};
  stamp.mRateScalar = 1;
  Heard heard;
  // A steady clock keeps the limit right when the system time is changed. The cast is needed
  // because fractional seconds do not convert to whole clock ticks by themselves.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeLimit));
  for (uint64_t call = 1;; ++call) {
    // K counts finished render calls: with K = 1 the cancel goes out just before call 2, and with
    // K = 0 before the first. An absent option equals no number, so nothing is sent. When both
    // options name the same K, the cancel comes first.
    if (o.cancelAfter == call - 1) f.cancelSpeechRequest(unit);
    if (o.secondAfter == call - 1) f.synthesizeSpeechRequest(unit, &second);
    // Made anew for each call, because the unit reports what it delivered by changing
    // mDataByteSize. A size left from a short block would otherwise be offered as the room for the
    // next one.
    QuorrelAudioBufferList list{1, {{1, static_cast<uint32_t>(buffer.size() * sizeof(float)), buffer.data()}}};
    uint32_t flags = 0;
    block.render(block.context, &flags, &stamp, o.frames, 0, &list, nullptr, nullptr);
    stamp.mSampleTime += o.frames;

    // Of 512 frames, 2048 bytes are offered; a report of 800 bytes means 200 samples. The minimum
    // keeps the span inside the buffer should the unit report more than it was offered.
    const size_t delivered = std::min<size_t>(list.mBuffers[0].mDataByteSize / sizeof(float), buffer.size());
    const auto written = std::span<const float>(buffer).first(delivered);
    wav.append(written);
    heard.samples += written.size();
    for (const float x : written) heard.sumSquares += static_cast<double>(x) * x;
    // Tested after the samples are taken, since the call that flags the end can carry the last of
    // the speech.
    if (flags & QUORREL_RENDER_ACTION_OFFLINE_COMPLETE) {
      heard.completedCall = call;
      break;
    }
    // Checked after the render call, so at least one is made even with a limit of 0. There is no
    // pause between calls: the loop pulls as fast as the unit answers.
    if (Clock::now() >= deadline) break;
  }
  block.release(block.context);
  return heard;
}

// The text of standard input, or nothing when it is longer than the most.
std::optional<std::string> readStandardInput() {
  std::string text;
  char chunk[64 * 1024];
  // The last, short read fails but still leaves bytes, which gcount() shows. An input of 100000
  // bytes comes as 65536 and then 34464, and the next read of 0 ends the loop.
  while (std::cin.read(chunk, sizeof chunk) || std::cin.gcount() > 0) {
    if (text.size() + static_cast<size_t>(std::cin.gcount()) > kMostTextBytes) return std::nullopt;
    text.append(chunk, static_cast<size_t>(std::cin.gcount()));
  }
  return text;
}

}  // namespace

// Exits with 0 on success, 1 when the plug-in, the text, the WAV file or the time limit fails, and
// 2 for bad options. Once the unit exists, each return is preceded by its release. The plug-in is
// never closed, so the function table stays valid to the end.
int main(int argc, char** argv) {
  std::string error;
  const std::optional<Options> parsed = parseOptions(argc, argv, error);
  if (!parsed) {
    // An empty message means --help, so the usage goes to standard output with status 0. The
    // joined string is a temporary that lasts until fputs returns.
    std::fputs(error.empty() ? kUsage : ("quorrel-provider-host: " + error + "\n" + kUsage).c_str(),
               error.empty() ? stdout : stderr);
    return error.empty() ? 0 : 2;
  }
  const Options& o = *parsed;

  const std::string pluginPath = o.plugin.value_or(defaultPluginPath().string());
  // RTLD_NOW makes an unresolved symbol fail here, where dlerror() can name it, and not in the
  // middle of a later call.
  void* plugin = dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    std::fprintf(stderr, "quorrel-provider-host: cannot load %s: %s\n", pluginPath.c_str(), dlerror());
    return 1;
  }
  const auto entry = reinterpret_cast<QuorrelProviderEntry>(dlsym(plugin, QUORREL_PROVIDER_ENTRY_SYMBOL));
  if (entry == nullptr) {
    std::fprintf(stderr, "quorrel-provider-host: %s has no %s\n", pluginPath.c_str(),
                 QUORREL_PROVIDER_ENTRY_SYMBOL);
    return 1;
  }
  const QuorrelProviderFactory* table = entry();
  if (table == nullptr) {
    std::fprintf(stderr, "quorrel-provider-host: %s cannot start\n", pluginPath.c_str());
    return 1;
  }
  const QuorrelProviderFactory& f = *table;
  f.beginRequestWithExtensionContext(f.factory, nullptr);
  const QuorrelComponentDescription description{};
  QuorrelError unitError{};
  QuorrelAudioUnit* unit = f.createAudioUnitWithComponentDescription(f.factory, &description, &unitError);
  if (unit == nullptr) {
    std::fprintf(stderr, "quorrel-provider-host: no audio unit: %s %lld\n", unitError.domain,
                 static_cast<long long>(unitError.code));
    return 1;
  }

  VoiceLookup lookup{o.voice, std::nullopt};
  // Runs even without --list-voices, as it also finds the name for the request. The callbacks must
  // have finished when this returns, because lookup.name is read below.
  f.speechVoices(unit, listVoice, &lookup);
  if (o.listVoices) {
    f.releaseAudioUnit(unit);
    return 0;
  }
  const std::optional<std::string> text = o.text ? o.text : readStandardInput();
  if (!text) {
    std::fprintf(stderr, "quorrel-provider-host: the text is longer than %zu bytes\n", kMostTextBytes);
    f.releaseAudioUnit(unit);
    return 1;
  }
  const std::string voiceName = o.voiceName.value_or(lookup.name.value_or(""));
  const std::string secondText = o.secondText.value_or(*text);

  if (!f.allocateRenderResources(unit, &unitError)) {
    std::fprintf(stderr, "quorrel-provider-host: cannot allocate render resources: %s %lld\n",
                 unitError.domain, static_cast<long long>(unitError.code));
    f.releaseAudioUnit(unit);
    return 1;
  }
  // Opening truncates the file, so it waits until here: a failure further up leaves an existing
  // file as it was.
  WavStream wav(o.out);
  // Both requests only borrow their pointers. The strings behind them belong to main and outlast
  // pull(), which may send the second request much later.
  const QuorrelSpeechRequest request{text->c_str(), o.voice.c_str(), voiceName.c_str()};
  const QuorrelSpeechRequest second{secondText.c_str(), o.voice.c_str(), voiceName.c_str()};
  f.synthesizeSpeechRequest(unit, &request);
  const Heard heard = pull(f, unit, o, second, wav);
  f.deallocateRenderResources(unit);
  f.releaseAudioUnit(unit);

  std::printf("samples=%llu rms=%.4f completed_call=%s\n", static_cast<unsigned long long>(heard.samples),
              heard.rms(), heard.completedCall ? std::to_string(*heard.completedCall).c_str() : "none");
  // The file is completed before the time limit is judged, so audio heard up to the limit is kept
  // even though the exit status is 1.
  if (const std::optional<std::string> failure = wav.finish()) {
    std::fprintf(stderr, "quorrel-provider-host: %s\n", failure->c_str());
    return 1;
  }
  if (!heard.completedCall) {
    std::fprintf(stderr, "quorrel-provider-host: no end of speech within %g s\n", o.timeLimit);
    return 1;
  }
  return 0;
}
