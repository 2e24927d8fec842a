// quorrel-provider-host: the stand-in of the system's audio-unit host. It
// loads the speech extension's plug-in through its one C entry, lists the
// voices, hands the unit one speech request, pulls render calls until the
// unit flags the end (or a time limit passes), and writes what it heard to a
// 24000 Hz WAV file.
//
//   quorrel-provider-host [options] [SSML]     (SSML from standard input when absent)
//
// The WAV holds the audio from the first render call that is not silent to
// the completing call, without the silence that call adds after the last
// sample. Printed last: "samples=N rms=R completed_call=K" (calls counted
// from 1; "none" when no call completed in time).
#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Extension/provider/quorrel_provider.h"
#include "platform/paths.h"
#include "tools/vask_say/wav.h"

namespace {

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

constexpr const char* kIdentifierPrefix = "com.tanwhisk.quorrel.provider.";
constexpr uint32_t kSampleRate = 24000;
constexpr uint32_t kMostFrames = 1 << 20;
constexpr double kLongestTimeLimit = 86400;

struct Options {
  std::optional<std::string> plugin;
  std::string voice = std::string(kIdentifierPrefix) + "arvelle";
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
      ok = parseNumber(value, o.timeLimit) && o.timeLimit >= 0 && o.timeLimit <= kLongestTimeLimit;
    } else if (arg == "--cancel-after") {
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
  const fs::path prefix = platform::installPrefixOf(platform::executablePath().value_or("."));
  return prefix / "lib/quorrel/QuorrelSpeechProvider/QuorrelSpeechProvider.so";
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
  if (lookup->identifier == v->identifier ||
      lookup->identifier == std::string(kIdentifierPrefix) + v->identifier) {
    lookup->name = v->name;
  }
}

struct Heard {
  std::vector<float> samples;
  std::optional<uint64_t> completedCall;
};

// Pulls render calls until the end flag or the time limit, cancelling or
// sending the second request on the way when asked.
Heard pull(const QuorrelProviderFactory& f, QuorrelAudioUnit* unit, const Options& o,
           const QuorrelSpeechRequest& second) {
  QuorrelRenderBlock block = f.internalRenderBlock(unit);
  std::vector<float> buffer(o.frames);
  QuorrelAudioTimeStamp stamp{};
  stamp.mRateScalar = 1;
  Heard heard;
  bool audible = false;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeLimit));
  for (uint64_t call = 1;; ++call) {
    if (o.cancelAfter == call - 1) f.cancelSpeechRequest(unit);
    if (o.secondAfter == call - 1) f.synthesizeSpeechRequest(unit, &second);
    QuorrelAudioBufferList list{1, {{1, static_cast<uint32_t>(buffer.size() * sizeof(float)), buffer.data()}}};
    uint32_t flags = 0;
    block.render(block.context, &flags, &stamp, o.frames, 0, &list, nullptr, nullptr);
    stamp.mSampleTime += o.frames;

    const auto written = std::span(buffer).first(list.mBuffers[0].mDataByteSize / sizeof(float));
    const size_t callStart = heard.samples.size();
    audible = audible || std::any_of(written.begin(), written.end(), [](float x) { return x != 0; });
    if (audible) heard.samples.insert(heard.samples.end(), written.begin(), written.end());
    if (flags & QUORREL_RENDER_ACTION_OFFLINE_COMPLETE) {
      while (heard.samples.size() > callStart && heard.samples.back() == 0) heard.samples.pop_back();
      heard.completedCall = call;
      break;
    }
    if (Clock::now() >= deadline) break;
  }
  block.release(block.context);
  return heard;
}

double rms(const std::vector<float>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const std::optional<Options> parsed = parseOptions(argc, argv, error);
  if (!parsed) {
    std::fputs(error.empty() ? kUsage : ("quorrel-provider-host: " + error + "\n" + kUsage).c_str(),
               error.empty() ? stdout : stderr);
    return error.empty() ? 0 : 2;
  }
  const Options& o = *parsed;

  const std::string pluginPath = o.plugin.value_or(defaultPluginPath().string());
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
  const QuorrelProviderFactory& f = *entry();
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
  f.speechVoices(unit, listVoice, &lookup);
  if (o.listVoices) {
    f.releaseAudioUnit(unit);
    return 0;
  }
  const std::string text = o.text.value_or(
      std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()));
  const std::string voiceName = o.voiceName.value_or(lookup.name.value_or(""));
  const std::string secondText = o.secondText.value_or(text);

  if (!f.allocateRenderResources(unit, &unitError)) {
    std::fprintf(stderr, "quorrel-provider-host: cannot allocate render resources: %s %lld\n",
                 unitError.domain, static_cast<long long>(unitError.code));
    f.releaseAudioUnit(unit);
    return 1;
  }
  const QuorrelSpeechRequest request{text.c_str(), o.voice.c_str(), voiceName.c_str()};
  const QuorrelSpeechRequest second{secondText.c_str(), o.voice.c_str(), voiceName.c_str()};
  f.synthesizeSpeechRequest(unit, &request);
  const Heard heard = pull(f, unit, o, second);
  f.deallocateRenderResources(unit);
  f.releaseAudioUnit(unit);

  std::printf("samples=%zu rms=%.4f completed_call=%s\n", heard.samples.size(), rms(heard.samples),
              heard.completedCall ? std::to_string(*heard.completedCall).c_str() : "none");
  if (!vask::say::write_wav(o.out, heard.samples, kSampleRate, error)) {
    std::fprintf(stderr, "quorrel-provider-host: %s\n", error.c_str());
    return 1;
  }
  if (!heard.completedCall) {
    std::fprintf(stderr, "quorrel-provider-host: no end of speech within %g s\n", o.timeLimit);
    return 1;
  }
  return 0;
}
