// The output module on real queues: its own, the render calls', and the
// test's thread sending the server's lines, with messages stopped while
// their audio is on its way.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "Extension/speechd/output_module.h"
#include "Extension/speechd/testing/speechd_support.h"
#include "platform/queues.h"
#include "platform/testing/memory_log_sink.h"

namespace quorrel::speechd {
namespace {

TEST(OutputModuleThreads, SpeaksAndStopsWhileRenderCallsRun) {
  platform::SerialQueue queue("test.module");
  platform::SerialQueue render("test.render");
  testing::CapturedOutput out;
  std::shared_ptr<OutputModule> module = OutputModule::create({
      .queue = queue,
      .renderQueue = render,
      .clock = platform::systemClock(),
      .output = out,
      .loadSynthesizer =
          []() -> base::Expected<std::unique_ptr<Synthesizer>, std::string> {
            auto made = std::make_unique<testing::FakeSynthesizer>();
            made->script("<speak>Long.</speak>", testing::FakeSynthesizer::ramp(24000 * 4));
            made->script("<speak>A.</speak>", testing::FakeSynthesizer::ramp(24000 * 3 / 2));
            return std::unique_ptr<Synthesizer>(std::move(made));
          },
      .openAudio = {},
      .quit = [] {},
      .log = platform::Logger("test", "SpeechDispatcher", std::make_shared<platform::MemoryLogSink>()),
  });
  const auto send = [&](std::string text) { queue.post([module, text] { module->receive(text); }); };
  std::string written;
  const auto waitFor = [&](std::string_view line) {
    for (int i = 0; i < 1000 && !testing::hasLine(written, line); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const testing::Transcript t = out.take();
      for (const std::string& l : t.lines) written += l + "\n";
    }
    return testing::hasLine(written, line);
  };

  send("INIT\nAUDIO\naudio_output_method=server\n.\n");
  ASSERT_TRUE(waitFor("203 OK AUDIO INITIALIZED"));
  for (int round = 0; round < 8; ++round) {
    written.clear();
    // Two sentences: PAUSE ends the message after the first, STOP at once.
    send("SPEAK\n<speak>A.<mark name=\"__spd_0\"/>Long.</speak>\n.\n");
    if (round % 2 == 0) {
      ASSERT_TRUE(waitFor("701 BEGIN"));
    }
    send(round % 3 == 0 ? "PAUSE\n" : "STOP\n");
    ASSERT_TRUE(waitFor(round % 3 == 0 ? "704 PAUSE" : "703 STOP")) << round;
  }
  written.clear();
  send("SPEAK\n<speak>Short.</speak>\n.\n");
  EXPECT_TRUE(waitFor("702 END"));

  // The module goes while a render call may still be on its way.
  send("SPEAK\n<speak>Long.</speak>\n.\n");
  std::promise<void> gone;
  queue.post([&] {
    module->close();
    module.reset();
    gone.set_value();
  });
  gone.get_future().wait();
}

}  // namespace
}  // namespace quorrel::speechd
