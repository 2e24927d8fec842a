// Feeds arbitrary bytes to the output module, as the server would, and
// checks that it stays a module: what it writes is whole lines and whole
// audio events, and afterwards it still answers and speaks a message. Every
// document it hands the synthesizer is well-formed, holds no mark and has
// text to speak (the unit never falls back to reading its markup), and
// every message it refuses as SSML it can speak as text; punctuation is read
// out of any text, and any text is cut into stretches of bounded weight.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Extension/speechd/output_module.h"
#include "Extension/speechd/punctuation.h"
#include "Extension/speechd/speech_plan.h"
#include "Extension/speechd/stretch_cuts.h"
#include "Extension/speechd/testing/speechd_support.h"
#include "base/white_space.h"
#include "platform/testing/memory_log_sink.h"
#include "platform/testing/virtual_time.h"
#include "speech/ssml/ssml_parser.h"

namespace {

using namespace quorrel::speechd;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The plan of the input read as a message; one it refuses, read
  // leniently, is always planned.
  auto plan = planSpeech(input, size > 0 ? 0.5 + data[0] / 170.0 : 1.0);
  if (!plan.ok()) {
    plan = planSpeech(lenientDocument(input), 1.0);
    check(plan.ok());
  }
  {
    // A stretch planned again, uncut, is one stretch.
    constexpr size_t kUncut = static_cast<size_t>(-1);
    for (const SpeechStretch& s : plan->stretches) {
      const auto again = planSpeech(s.ssml, 1.0, {}, {kUncut, kUncut});
      check(again.ok() && again->marksBefore.empty() && again->stretches.size() <= 1);
      for (const SpeechStretch& t : again->stretches) check(t.marksAfter.empty());
      // The unit reads text of its own, not the document as written.
      const std::string text = quorrel::SSMLParser::parse(s.ssml).text;
      check(!text.empty() && text != quorrel::SSMLParser::normalizeText(base::unicode::trim(s.ssml)));
    }
  }

  // The cuts of any text are in order and inside it, and no stretch passes
  // its limit by more than another two (going on past it to something
  // spoken, and the nothing spoken after the text's last word) and a
  // character.
  for (const StretchLimits limits : {StretchLimits{}, StretchLimits{12, 9}}) {
    size_t start = 0, limit = limits.first;
    const std::vector<size_t> cuts = stretchCuts(input, limits);
    for (size_t i = 0; i <= cuts.size(); ++i) {
      const size_t end = i < cuts.size() ? cuts[i] : size;
      check(end > start || (i == cuts.size() && start == 0 && end == 0));
      check(stretchWeight(input.substr(start, end - start)) <= 3 * limit + 127);
      start = end;
      limit = limits.rest;
    }
  }

  // Punctuation read out of any text, with tables in the server's manner.
  static const Punctuation punctuation = *Punctuation::fromTables(
      {"complexSymbols:\n. sentence ending\t(?<=[^\\s.])\\.(?=[\\\"')\\s]|$)\n"
       "symbols:\n. sentence ending\tdot\tall\talways\n.\tdot\tsome\n...\tdot dot dot\tall\talways\n"
       "\\t\ttab\n \tspace\tchar\n\xF0\x9F\x98\x80\tgrinning face\tnone\n"});
  for (const PunctuationLevel level : {PunctuationLevel::none, PunctuationLevel::all}) {
    (void)punctuation.spoken(input, level);
  }

  platform::VirtualTime time;
  auto queue = time.newQueue();
  auto render = time.newQueue();
  testing::CapturedOutput out;
  testing::FakeSynthesizer* synth = nullptr;
  auto module = OutputModule::create({
      .queue = *queue,
      .renderQueue = *render,
      .clock = time,
      .output = out,
      .loadSynthesizer =
          [&]() -> base::Expected<std::unique_ptr<Synthesizer>, std::string> {
            auto made = std::make_unique<testing::FakeSynthesizer>();
            synth = made.get();
            return std::unique_ptr<Synthesizer>(std::move(made));
          },
      .openAudio = {},
      .quit = [] {},
      .log = platform::Logger("fuzz", "SpeechDispatcher", std::make_shared<platform::MemoryLogSink>(), time),
  });
  const auto send = [&](std::string text) {
    queue->post([&, text = std::move(text)] { module->receive(text); });
    time.advance(platform::seconds(2));
  };
  send("INIT\nAUDIO\naudio_output_method=server\n.\n");
  send(std::string(input));
  // Whatever the input left open ends; a message is spoken.
  send("\n.\nSTOP\nQUIT\n");
  out.take();
  send("AUDIO\naudio_output_method=server\n.\nSPEAK\n<speak>Still here.</speak>\n.\n");
  const testing::Transcript t = out.take();
  check(t.wellFormed);
  check(!t.lines.empty() && t.lines.back() == "702 END");
  (void)synth;
  return 0;
}
