// The output module on real queues: its own, the render calls', and the
// test's thread sending the server's lines, with messages stopped while
// their audio is on its way, and outputs failing on a thread of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "Extension/speechd/output_module.h"
#include "Extension/speechd/testing/speechd_support.h"
#include "platform/queues.h"
#include "platform/testing/fake_audio.h"
#include "platform/testing/memory_log_sink.h"

namespace quorrel::speechd {
namespace {

// What the module wrote, read as it comes: waitFor() takes what it wrote
// until `line` is among it (about 5 s at most), running `meanwhile` between
// reads.
class Written {
 public:
  explicit Written(testing::CapturedOutput& out, std::function<void()> meanwhile = [] {})
      : out_(out), meanwhile_(std::move(meanwhile)) {}
  bool waitFor(std::string_view line) {
    for (int i = 0; i < 1000 && !has(line); ++i) {
      meanwhile_();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      for (const std::string& l : out_.take().lines) text_ += l + "\n";
    }
    return has(line);
  }
  bool has(std::string_view line) const { return testing::hasLine(text_, line); }
  void clear() { text_.clear(); }

 private:
  testing::CapturedOutput& out_;
  std::function<void()> meanwhile_;
  std::string text_;
};

// The module on the queues `queue` (its own) and `render` (its render
// calls'), writing to `out`, its synthesizer saying "Long." in 4 s and "A."
// in 1.5 s, its outputs opened by `openAudio`.
std::shared_ptr<OutputModule> moduleOn(platform::SerialQueue& queue, platform::SerialQueue& render,
                                       testing::CapturedOutput& out, OutputModule::AudioOpener openAudio = {}) {
  return OutputModule::create({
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
      .openAudio = std::move(openAudio),
      .quit = [] {},
      .log = platform::Logger("test", "SpeechDispatcher", std::make_shared<platform::MemoryLogSink>()),
  });
}

// Closes the module and lets it go on its own queue.
void closeOnItsQueue(platform::SerialQueue& queue, std::shared_ptr<OutputModule>& module) {
  std::promise<void> gone;
  queue.post([&] {
    module->close();
    module.reset();
    gone.set_value();
  });
  gone.get_future().wait();
}

TEST(OutputModuleThreads, SpeaksAndStopsWhileRenderCallsRun) {
  platform::SerialQueue queue("test.module");
  platform::SerialQueue render("test.render");
  testing::CapturedOutput out;
  std::shared_ptr<OutputModule> module = moduleOn(queue, render, out);
  const auto send = [&](std::string text) { queue.post([module, text] { module->receive(text); }); };
  Written written(out);
  const auto waitFor = [&](std::string_view line) { return written.waitFor(line); };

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
  closeOnItsQueue(queue, module);
}

// The platform's output fails on a thread of its own (here the test's) while
// a message plays: the message ends with its stop, and the next one plays on
// a new output.
TEST(OutputModuleThreads, AnOutputThatFailsOnItsOwnThreadEndsTheMessage) {
  platform::SerialQueue queue("test.module");
  platform::SerialQueue render("test.render");
  testing::CapturedOutput out;
  platform::testing::FakeAudio audio;
  std::shared_ptr<OutputModule> module =
      moduleOn(queue, render, out, [&audio](const std::optional<std::string>&, std::string&) {
        return audio.factory()({24000.0, 1});
      });
  const auto send = [&](std::string text) { queue.post([module, text] { module->receive(text); }); };
  Written written(out, [&] { audio.finishNext(); });  // plays the buffers out meanwhile
  const auto waitFor = [&](std::string_view line) { return written.waitFor(line); };

  send("INIT\nAUDIO\naudio_output_method=pulse\n.\n");
  ASSERT_TRUE(waitFor("203 OK AUDIO INITIALIZED"));
  for (int round = 0; round < 4; ++round) {
    written.clear();
    send("SPEAK\n<speak>Long.</speak>\n.\n");
    ASSERT_TRUE(waitFor("701 BEGIN")) << round;
    audio.fail(round + 1, "Connection terminated");  // the message's output
    ASSERT_TRUE(waitFor("703 STOP")) << round;
    EXPECT_FALSE(written.has("702 END")) << round;
  }
  written.clear();
  send("SPEAK\n<speak>Short.</speak>\n.\n");
  EXPECT_TRUE(waitFor("702 END"));
  const std::vector<std::string> calls = audio.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "make 5"), 1);

  closeOnItsQueue(queue, module);
}

}  // namespace
}  // namespace quorrel::speechd
