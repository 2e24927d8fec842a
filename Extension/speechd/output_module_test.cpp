#include "Extension/speechd/output_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Extension/speechd/testing/speechd_support.h"
#include "platform/testing/fake_audio.h"
#include "platform/testing/memory_log_sink.h"
#include "platform/testing/virtual_time.h"

namespace quorrel::speechd {
namespace {

using testing::FakeSynthesizer;
using testing::Transcript;
using Lines = std::vector<std::string>;

constexpr char kTwoSentences[] = "<speak>One.<mark name=\"__spd_0\"/> Two.</speak>";

class OutputModuleTest : public ::testing::Test {
 protected:
  // Sends `text` to the module and runs what falls due now; what the module
  // wrote meanwhile.
  Transcript send(std::string_view text) {
    queue_->post([this, text = std::string(text)] { module_->receive(text); });
    time_.runUntilIdle();
    return out_.take();
  }
  Lines lines(std::string_view text) { return send(text).lines; }
  // Sends `text` and lets the clock run until the message it starts has
  // ended (through the server, its END waits until its sound has played by
  // the clock), a minute at most: what the module wrote.
  Transcript play(std::string_view text) {
    Transcript t = send(text);
    for (int step = 0; step < 600 && !ended(t.lines); ++step) {
      const Transcript more = advance(0.1);
      t.lines.insert(t.lines.end(), more.lines.begin(), more.lines.end());
      t.audio.insert(t.audio.end(), more.audio.begin(), more.audio.end());
      t.wellFormed = t.wellFormed && more.wellFormed;
    }
    return t;
  }
  Lines played(std::string_view text) { return play(text).lines; }
  static bool ended(const Lines& l) {
    return !l.empty() && (l.back() == "702 END" || l.back() == "703 STOP" || l.back() == "704 PAUSE" ||
                          l.back().starts_with('3'));
  }
  Transcript advance(double seconds) {
    time_.advance(platform::seconds(seconds));
    return out_.take();
  }
  // INIT and AUDIO with `method`.
  void start(const std::string& method = "server") {
    const Lines got = lines("INIT\nAUDIO\naudio_output_method=" + method + "\n.\n");
    ASSERT_EQ(got.back(), "203 OK AUDIO INITIALIZED") << ::testing::PrintToString(got);
  }
  // The speech that `scripts` gives each request.
  void script(const std::string& ssml, std::vector<float> samples) { scripts_[ssml] = std::move(samples); }

  platform::VirtualTime time_;
  std::unique_ptr<platform::TaskQueue> queue_ = time_.newQueue();
  std::unique_ptr<platform::TaskQueue> render_ = time_.newQueue();
  testing::CapturedOutput out_;
  platform::testing::FakeAudio audio_;
  std::map<std::string, std::vector<float>> scripts_;
  FakeSynthesizer* synth_ = nullptr;  // made by INIT
  int quits_ = 0;
  int punctuationLoads_ = 0;
  std::optional<std::string> openError_;  // why the sound server cannot be reached, while it cannot
  std::vector<std::optional<std::string>> servers_;  // asked for, by every open
  std::shared_ptr<platform::MemoryLogSink> logs_ = std::make_shared<platform::MemoryLogSink>();
  std::shared_ptr<OutputModule> module_ = makeModule(*render_);

  // The module of the test, its render calls on `renderQueue`.
  std::shared_ptr<OutputModule> makeModule(platform::TaskQueue& renderQueue) {
    return OutputModule::create({
        .queue = *queue_,
        .renderQueue = renderQueue,
        .clock = time_,
        .output = out_,
        .loadSynthesizer =
            [this]() -> base::Expected<std::unique_ptr<Synthesizer>, std::string> {
              auto made = std::make_unique<FakeSynthesizer>();
              for (const auto& [ssml, samples] : scripts_) made->script(ssml, samples);
              synth_ = made.get();
              return std::unique_ptr<Synthesizer>(std::move(made));
            },
        .openAudio = [this](const std::optional<std::string>& server,
                            std::string& error) -> std::unique_ptr<platform::AudioOutput> {
          servers_.push_back(server);
          if (openError_) {
            error = *openError_;
            return nullptr;
          }
          return audio_.factory()({24000.0, 1});
        },
        .quit = [this] { ++quits_; },
        .log = platform::Logger("test", "SpeechDispatcher", logs_, time_),
        .loadPunctuation =
            [this] {
              ++punctuationLoads_;
              return Punctuation::fromTables({"symbols:\n,\tcomma\tall\talways\n&\tand\tsome\n"});
            },
    });
  }
};

TEST_F(OutputModuleTest, AnswersTheServersStartUpAndQuit) {
  EXPECT_EQ(lines("INIT\nAUDIO\naudio_output_method=server\n.\nLOGLEVEL\nlog_level=5\n.\n"),
            (Lines{"299-QuorrelSpeechProvider: 3 voices", "299 OK LOADED SUCCESSFULLY",
                   "207 OK RECEIVING AUDIO SETTINGS", "203 OK AUDIO INITIALIZED",
                   "207 OK RECEIVING LOGLEVEL SETTINGS", "203 OK LOGLEVEL SET"}));
  EXPECT_EQ(lines("LIST VOICES\n"),
            (Lines{"200-Arvelle\ten-US\tnone", "200-Tovin\ten-US\tnone", "200-Linnow\ten-US\tnone",
                   "200 OK VOICE LIST SENT"}));
  // Unknown parameters and NULL values are accepted.
  EXPECT_EQ(lines("SET\npitch=0\nvolume=100\npunctuation_mode=none\nlanguage=c\nsynthesis_voice=NULL\n"
                  "voice=male1\nsomething_new=1\n.\n"),
            (Lines{"203 OK RECEIVING SETTINGS", "203 OK SETTINGS RECEIVED"}));
  EXPECT_EQ(lines("STOP\nPAUSE\n"), Lines{});  // nothing to stop: no reply, no event
  EXPECT_EQ(lines("QUIT\n"), Lines{"210 OK QUIT"});
  EXPECT_EQ(quits_, 1);
}

TEST_F(OutputModuleTest, SpeaksAMessageStretchByStretchWithItsMarks) {
  script("<speak>One.</speak>", FakeSynthesizer::ramp(5000));
  script("<speak> Two.</speak>", FakeSynthesizer::ramp(3000, 2e-4f));
  start();
  lines("SET\nsynthesis_voice=Tovin\n.\n");
  const Transcript t = play(std::string("SPEAK\n") + kTwoSentences + "\n.\n");
  EXPECT_EQ(t.lines, (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN", "705 AUDIO 2400",
                            "705 AUDIO 2400", "705 AUDIO 200", "700-__spd_0", "700 INDEX MARK",
                            "705 AUDIO 2400", "705 AUDIO 600", "702 END"}));
  EXPECT_TRUE(t.wellFormed);
  std::vector<float> spoken = FakeSynthesizer::ramp(5000);
  const std::vector<float> two = FakeSynthesizer::ramp(3000, 2e-4f);
  spoken.insert(spoken.end(), two.begin(), two.end());
  EXPECT_EQ(t.audio, testing::pcm16Of(spoken));
  EXPECT_EQ(synth_->calls(), (Lines{"Tovin|<speak>One.</speak>", "Tovin|<speak> Two.</speak>"}));

  // The module serves the next message.
  EXPECT_EQ(played("SPEAK\n<speak>Again.</speak>\n.\n").back(), "702 END");
}

TEST_F(OutputModuleTest, StaysAboutASecondAheadOfPlaybackAndStopsMidway) {
  script("<speak>Long.</speak>", FakeSynthesizer::ramp(24000 * 5));
  start();
  auto sent = [](const Transcript& t) {
    return std::count_if(t.lines.begin(), t.lines.end(), [](const std::string& l) { return l.starts_with("705"); });
  };
  // 100 ms an event: out up to the second ahead, and one more.
  EXPECT_EQ(sent(send("SPEAK\n<speak>Long.</speak>\n.\n")), 11);
  // Then as it plays, 100 ms at a time (give or take the one at the edge).
  EXPECT_NEAR(sent(advance(0.5)), 5, 1);
  EXPECT_NEAR(sent(advance(0.5)), 5, 1);
  EXPECT_EQ(lines("STOP\n"), Lines{"703 STOP"});
  EXPECT_EQ(synth_->calls().back(), "cancel");
  EXPECT_EQ(advance(10).lines, Lines{});  // nothing after the stop

  EXPECT_EQ(played("SPEAK\n<speak>Next.</speak>\n.\n"),
            (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN", "705 AUDIO 1000", "702 END"}));
}

// Through the server the audio goes out about a second ahead of playback,
// and the server reads what the module writes only as fast as its playback
// queue takes audio: an END written with the last audio would reach it
// after a PAUSE it sent in the message's last second, and the server,
// finding the module done and no "704 PAUSE" coming, would speak nothing
// more for any client. The message ends once its sound has played by the
// clock, and a PAUSE until then ends it as one in its last sentence does.
TEST_F(OutputModuleTest, TheEndWaitsUntilTheSoundHasPlayedAndAPauseUntilThenEndsTheMessage) {
  script("<speak>Two seconds.</speak>", FakeSynthesizer::ramp(24000 * 2));
  start();
  for (const double pauseAt : {0.5, 1.5, 1.95, 2.05}) {
    Transcript heard = send("SPEAK\n<speak>Two seconds.</speak>\n.\n");
    for (double t = 0; t < pauseAt - 1e-9; t += 0.05) {
      const Transcript more = advance(0.05);
      heard.lines.insert(heard.lines.end(), more.lines.begin(), more.lines.end());
      heard.audio.insert(heard.audio.end(), more.audio.begin(), more.audio.end());
    }
    const bool playing = pauseAt < 2.0;
    // All of it is out after its first second.
    EXPECT_EQ(heard.audio.size() == 48000u, pauseAt > 1.0) << pauseAt;
    EXPECT_EQ(heard.lines.back(), playing ? "705 AUDIO 2400" : "702 END") << pauseAt;
    EXPECT_EQ(lines("PAUSE\n"), playing ? Lines{"703 STOP"} : Lines{}) << pauseAt;
    EXPECT_EQ(advance(5).lines, Lines{}) << pauseAt;
  }
}

TEST_F(OutputModuleTest, StopEndsAMessageEvenBeforeItsFirstAudio) {
  start();
  // The render call has not run yet: no audio has gone out.
  queue_->post([this] { module_->receive("SPEAK\n<speak>Hi.</speak>\n.\n"); });
  queue_->post([this] { module_->receive("STOP\n"); });
  time_.runUntilIdle();
  EXPECT_EQ(out_.take().lines, (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN", "703 STOP"}));
  EXPECT_EQ(played("SPEAK\n<speak>Hi.</speak>\n.\n").back(), "702 END");
}

TEST_F(OutputModuleTest, PauseEndsAMessageAfterTheStretchBeingSpokenAndItsMark) {
  script("<speak>One.</speak>", FakeSynthesizer::ramp(24000 * 2));
  script("<speak> Two.</speak>", FakeSynthesizer::ramp(24000 * 2));
  script("<speak>Only one.</speak>", FakeSynthesizer::ramp(24000 * 2));
  start();
  const auto audio = [](const Transcript& t) {
    size_t n = 0;
    for (const std::string& l : t.lines) n += l.starts_with("705") ? std::stoul(l.substr(10)) : 0;
    return n;
  };
  const Transcript first = send(std::string("SPEAK\n") + kTwoSentences + "\n.\n");
  size_t sent = audio(first);
  EXPECT_EQ(lines("PAUSE\n"), Lines{});  // not yet: the sentence goes on
  const Transcript rest = advance(3);
  sent += audio(rest);
  EXPECT_EQ(sent, 48000u);  // the first sentence, whole, and nothing of the second
  std::vector<int16_t> heard = first.audio;
  heard.insert(heard.end(), rest.audio.begin(), rest.audio.end());
  EXPECT_EQ(heard, testing::pcm16Of(FakeSynthesizer::ramp(24000 * 2)));
  ASSERT_GE(rest.lines.size(), 3u);
  EXPECT_EQ((Lines(rest.lines.end() - 3, rest.lines.end())), (Lines{"700-__spd_0", "700 INDEX MARK", "704 PAUSE"}));
  EXPECT_EQ(synth_->calls().front(), "Arvelle|<speak>One.</speak>");
}

// The server stops its playback at the first of its marks that it gets
// after PAUSE and then waits for "704 PAUSE"; it puts no mark after a
// message's last sentence, and on a 704 or an END with no mark after PAUSE
// it waits forever and speaks nothing more, for any client. A pause in the
// last sentence ends the message at once, as a STOP does; the server keeps
// it and speaks it again on RESUME.
TEST_F(OutputModuleTest, APauseInTheLastSentenceEndsTheMessageAtOnceWithStop) {
  script("<speak>One.</speak>", FakeSynthesizer::ramp(24000 * 2));
  script("<speak> Two.</speak>", FakeSynthesizer::ramp(24000 * 2));
  script("<speak>Only one.</speak>", FakeSynthesizer::ramp(24000 * 2));
  script("<speak>Next.</speak>", FakeSynthesizer::ramp(1000));
  struct Case {
    std::string method;
    std::string message;
    bool pastTheFirstMark;  // the pause comes once the first sentence's mark is out
  };
  const Case cases[] = {
      {"server", "<speak>Only one.</speak>", false},
      {"server", kTwoSentences, true},
      {"pulse", "<speak>Only one.</speak>", false},
      {"pulse", kTwoSentences, true},
  };
  ASSERT_EQ(lines("INIT\n").back(), "299 OK LOADED SUCCESSFULLY");
  std::string method;
  for (const Case& c : cases) {
    const std::string name = c.method + " " + c.message;
    if (method != c.method) {
      method = c.method;
      EXPECT_EQ(lines("AUDIO\naudio_output_method=" + method + "\n.\n").back(), "203 OK AUDIO INITIALIZED");
    }
    Lines spoken = lines("SPEAK\n" + c.message + "\n.\n");
    while (c.pastTheFirstMark && std::find(spoken.begin(), spoken.end(), "700-__spd_0") == spoken.end()) {
      ASSERT_TRUE(method == "server" || audio_.finishNext()) << name;
      const Lines more = advance(method == "server" ? 0.1 : 0).lines;
      spoken.insert(spoken.end(), more.begin(), more.end());
      ASSERT_LT(spoken.size(), 100u) << name;
    }
    ASSERT_NE(spoken.back(), "702 END") << name;

    EXPECT_EQ(lines("PAUSE\n"), Lines{"703 STOP"}) << name;
    EXPECT_EQ(synth_->calls().back(), "cancel") << name;
    EXPECT_TRUE(audio_.pending().empty()) << name;
    EXPECT_EQ(advance(10).lines, Lines{}) << name;
    const Lines next = method == "pulse" ? lines("SPEAK\n<speak>Next.</speak>\n.\n")
                                         : played("SPEAK\n<speak>Next.</speak>\n.\n");
    if (method == "pulse") {
      ASSERT_TRUE(audio_.finishNext()) << name;
    }
    const Lines ended = method == "pulse" ? advance(0).lines : next;
    EXPECT_EQ(ended.empty() ? "" : ended.back(), "702 END") << name;
  }
}

TEST_F(OutputModuleTest, BadCommandsAndSettingsGetA3xxReplyAndTheModuleKeepsServing) {
  EXPECT_EQ(lines("SPEAK\n"), Lines{"301 ERR NOT INITIALIZED"});
  EXPECT_EQ(lines("INIT\n").back(), "299 OK LOADED SUCCESSFULLY");
  EXPECT_EQ(lines("SPEAK\n"), Lines{"301 ERR NOT INITIALIZED"});  // no AUDIO yet
  start();

  const std::string tooLong(OutputModule::kMostLineBytes + 1, 'x');
  struct Case {
    std::string input;
    Lines replies;
  };
  const Case cases[] = {
      {"BOGUS\n", {"300 ERR UNKNOWN COMMAND"}},
      {"speak\n", {"300 ERR UNKNOWN COMMAND"}},
      {"INIT\n", {"302 ERR ALREADY INITIALIZED"}},
      {tooLong + "\n", {"304 ERR LINE TOO LONG"}},
      {"SET\npitch=" + tooLong + "\n.\n", {"203 OK RECEIVING SETTINGS", "304 ERR LINE TOO LONG"}},
      {"SET\nrate\n.\n", {"203 OK RECEIVING SETTINGS", "306 ERR BAD SETTINGS"}},
      {"SET\nrate=fast\n.\n", {"203 OK RECEIVING SETTINGS", "306 ERR BAD SETTINGS"}},
      {"AUDIO\naudio_output_method=alsa\n.\n",
       {"207 OK RECEIVING AUDIO SETTINGS",
        "300-audio output method 'alsa' is not supported (server, pulse)", "300 MODULE ERROR"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lines(c.input), c.replies) << c.input.substr(0, 60);
    EXPECT_EQ(played("SPEAK\n<speak>Still here.</speak>\n.\n"),
              (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN", "705 AUDIO 1000", "702 END"}))
        << "after " << c.input.substr(0, 60);
  }

  // A message while one is being spoken.
  synth_->script("<speak>Long.</speak>", FakeSynthesizer::ramp(24000 * 5));
  send("SPEAK\n<speak>Long.</speak>\n.\n");
  EXPECT_EQ(lines("SPEAK\n"), Lines{"303 ERR ALREADY SPEAKING"});
  EXPECT_EQ(lines("AUDIO\n"), Lines{"303 ERR ALREADY SPEAKING"});
}

// The server has started its speak queue by the time a message's lines are
// in: whatever they hold, the message is spoken and ends with its events.
TEST_F(OutputModuleTest, AMessageTheServerSentIsSpokenLenientlyAndEndsWithItsEvents) {
  start();
  const std::string longLine(OutputModule::kMostLineBytes + 10, 'x');
  std::string manyLines;
  for (int i = 0; i < 20; ++i) manyLines += std::string(OutputModule::kMostLineBytes / 16, 'y') + "\n";
  struct Case {
    std::string body;
    std::vector<std::string> requests;  // voice|ssml
    std::vector<std::string> marks;     // "700-..." lines, in order
  };
  const Case cases[] = {
      {"<speak>One <b>two</speak>", {"Arvelle|<speak> One  two </speak>"}, {}},
      {"Plain words without a root.", {"Arvelle|<speak>Plain words without a root.</speak>"}, {}},
      {"<speak>open", {"Arvelle|<speak> open</speak>"}, {}},
      {"<!DOCTYPE speak [<!ENTITY a \"b\">]><speak>&a; &amp; &#x41;&#66;</speak>",
       {"Arvelle|<speak> &amp;a; &amp; AB </speak>"}, {}},
      {"<speak>One.<mark name=\"__spd_0\"/> Two <b>&lt;3</speak><!-- note --><?pi x?>",
       {"Arvelle|<speak> One.</speak>", "Arvelle|<speak> Two  &lt;3 </speak>"}, {"700-__spd_0"}},
      {"<speak>caf\xE9 <![CDATA[a<b]]> \x01 x < y</speak>", {"Arvelle|<speak> caf\xEF\xBF\xBD a&lt;b   x &lt; y </speak>"}, {}},
  };
  for (const Case& c : cases) {
    const size_t before = synth_->calls().size();
    const Lines got = played("SPEAK\n" + c.body + "\n.\n");
    ASSERT_GE(got.size(), 4u) << c.body;
    EXPECT_EQ((Lines(got.begin(), got.begin() + 3)), (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN"}))
        << c.body;
    EXPECT_EQ(got.back(), "702 END") << c.body;
    Lines marks;
    for (const std::string& l : got) {
      if (l.starts_with("700-")) marks.push_back(l);
    }
    EXPECT_EQ(marks, c.marks) << c.body;
    const Lines calls = synth_->calls();
    EXPECT_EQ(Lines(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.requests) << c.body;
  }

  // Characters and keys of several lines speak them as one; messages over
  // their limits speak what fits.
  EXPECT_EQ(played("CHAR\na\nb\n.\n").back(), "702 END");
  EXPECT_EQ(synth_->calls().back(), "Arvelle|<speak>a b</speak>");
  EXPECT_EQ(played("KEY\nshift_a\nb\n.\n").back(), "702 END");
  EXPECT_EQ(synth_->calls().back(), "Arvelle|<speak>shift a b</speak>");
  synth_->scriptTheRest(FakeSynthesizer::ramp(10));  // thousands of stretches, heard in moments
  for (const std::string& input : {"SPEAK\n<speak>" + longLine + "</speak>\n.\n", "SPEAK\n" + manyLines + ".\n"}) {
    const size_t before = synth_->calls().size();
    Lines spokenLines = lines(input);
    const Lines later = advance(3600).lines;  // a stretch at a time
    spokenLines.insert(spokenLines.end(), later.begin(), later.end());
    EXPECT_EQ(spokenLines.back(), "702 END") << input.substr(0, 40);
    const Lines calls = synth_->calls();
    size_t spoken = 0;  // bytes of text asked for
    for (size_t i = before; i < calls.size(); ++i) spoken += calls[i].size() - strlen("Arvelle|<speak></speak>");
    EXPECT_GT(spoken, OutputModule::kMostMessageBytes - 100) << input.substr(0, 40);
    EXPECT_LT(spoken, OutputModule::kMostMessageBytes + 100) << input.substr(0, 40);
  }
  synth_->scriptTheRest(FakeSynthesizer::ramp(1000));
  EXPECT_EQ(played("SPEAK\n<speak>Still here.</speak>\n.\n"),
            (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN", "705 AUDIO 1000", "702 END"}));
}

// A sound's fallback text and a description are not spoken: they neither
// make stretches nor reach the synthesizer, however long, and a message of
// nothing else ends with its events.
TEST_F(OutputModuleTest, SpeaksNoFallbackTextNorMarkup) {
  start();
  const auto withFallback = [](size_t characters) {
    std::string fallback;
    while (fallback.size() < characters) fallback += "ring the little bell ";
    fallback.resize(characters);
    return "<speak>Before the sound <audio src=\"bell.wav\">" + fallback + "</audio> and after it.</speak>";
  };
  const Lines expected{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN", "705 AUDIO 1000", "702 END"};
  std::vector<Transcript> heard;
  for (const size_t characters : {60, 300}) {
    const size_t before = synth_->calls().size();
    heard.push_back(play("SPEAK\n" + withFallback(characters) + "\n.\n"));
    EXPECT_EQ(heard.back().lines, expected) << characters;
    const Lines calls = synth_->calls();
    EXPECT_EQ(Lines(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
              Lines{"Arvelle|<speak>Before the sound <audio src=\"bell.wav\"></audio> and after it.</speak>"})
        << characters;
  }
  EXPECT_EQ(heard[0].audio, heard[1].audio);

  const size_t before = synth_->calls().size();
  EXPECT_EQ(lines("SPEAK\n<speak><desc>A bell.</desc><audio src=\"bell.wav\">Ding.</audio></speak>\n.\n"),
            (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN", "702 END"}));
  EXPECT_EQ(synth_->calls().size(), before);
}

// Render calls that run only when the test says so, in order.
class HeldQueue final : public platform::TaskQueue {
 public:
  void post(platform::Task task) override { tasks_.push_back(std::move(task)); }
  // The module's render calls are never delayed: delays are not kept.
  platform::ScheduledHandle postAfter(platform::Duration, platform::Task task) override {
    post(std::move(task));
    return std::make_shared<platform::Scheduled>();
  }
  platform::ScheduledHandle repeat(platform::Duration, platform::Duration, platform::Task task) override {
    return postAfter({}, std::move(task));
  }
  bool isCurrent() const override { return false; }

  size_t waiting() const { return tasks_.size(); }
  // Runs the call that has waited longest; false when none waits.
  bool runNext() {
    if (tasks_.empty()) return false;
    const platform::Task task = std::move(tasks_.front());
    tasks_.pop_front();
    task();
    return true;
  }

 private:
  std::deque<platform::Task> tasks_;
};

// The module with its render calls held until the test runs them: what it
// asks the synthesizer for, and when, with no clock involved.
class OutputModuleHeldRenderTest : public OutputModuleTest {
 protected:
  OutputModuleHeldRenderTest() { module_ = makeModule(held_); }
  ~OutputModuleHeldRenderTest() override { module_.reset(); }

  // Runs the render calls that wait, and what they lead to, until none is
  // left; what the module wrote meanwhile.
  Transcript renderAll() {
    while (held_.runNext()) time_.runUntilIdle();
    return out_.take();
  }

  HeldQueue held_;
};

// A line of at least `characters` with no sentence end, as a list of links
// or file names reads.
std::string lineWithoutSentenceEnd(size_t characters) {
  std::string line = "word0";
  for (int i = 1; line.size() < characters; ++i) line += " word" + std::to_string(i);
  return line;
}

// The text of a request "Voice|<speak>TEXT</speak>" without white space
// around it.
std::string requestedText(const std::string& call) {
  const size_t open = call.find("<speak>") + 7;
  std::string text = call.substr(open, call.rfind("</speak>") - open);
  text.erase(0, text.find_first_not_of(' '));
  return text;
}

// The extension delivers a request's audio only once it is synthesised
// whole: a line without a sentence end is asked for a short stretch first,
// whose audio goes out as soon as it is rendered, before the rest is asked
// for, a bounded stretch at a time.
TEST_F(OutputModuleHeldRenderTest, SpeaksALongLinesFirstStretchAsSoonAsItIsRendered) {
  const std::string line = lineWithoutSentenceEnd(600);
  start();
  EXPECT_EQ(lines("SPEAK\n<speak>" + line + "</speak>\n.\n"),
            (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING"}));
  EXPECT_TRUE(synth_->calls().empty());

  ASSERT_TRUE(held_.runNext());
  EXPECT_EQ(advance(0).lines, (Lines{"701 BEGIN", "705 AUDIO 1000"}));
  const Lines first = synth_->calls();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_LE(requestedText(first[0]).size(), StretchLimits{}.first) << first[0];
  EXPECT_TRUE(line.starts_with(requestedText(first[0]))) << first[0];
  EXPECT_EQ(held_.waiting(), 1u);  // the next stretch's render call, not run yet

  // The later stretches are asked for as the sound plays.
  Lines rest = renderAll().lines;
  for (int second = 0; second < 30 && (rest.empty() || rest.back() != "702 END"); ++second) {
    for (const Lines& more : {advance(1).lines, renderAll().lines}) rest.insert(rest.end(), more.begin(), more.end());
  }
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "702 END");
  const Lines calls = synth_->calls();
  std::string spoken = requestedText(calls.at(0));
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_LE(requestedText(calls[i]).size(), StretchLimits{}.rest) << calls[i];
    spoken += " " + requestedText(calls[i]);
  }
  EXPECT_EQ(spoken, line);
}

// A stop leaves the synthesizer nothing more of the message it ends: the
// render call of its next stretch, already queued, asks for nothing, and
// the next message is the next request.
TEST_F(OutputModuleHeldRenderTest, AStopAsksForNothingMoreOfTheMessageItEnds) {
  start();
  send("SPEAK\n<speak>" + lineWithoutSentenceEnd(600) + "</speak>\n.\n");
  ASSERT_TRUE(held_.runNext());
  EXPECT_EQ(advance(0).lines, (Lines{"701 BEGIN", "705 AUDIO 1000"}));
  ASSERT_EQ(held_.waiting(), 1u);

  EXPECT_EQ(lines("STOP\n"), Lines{"703 STOP"});
  EXPECT_EQ(synth_->calls().back(), "cancel");
  const auto stopped = static_cast<std::ptrdiff_t>(synth_->calls().size());
  EXPECT_EQ(lines("SPEAK\n<speak>Next.</speak>\n.\n"), (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING"}));
  Lines next = renderAll().lines;
  const Lines end = advance(1).lines;  // once its sound has played
  next.insert(next.end(), end.begin(), end.end());
  EXPECT_EQ(next, (Lines{"701 BEGIN", "705 AUDIO 1000", "702 END"}));
  const Lines calls = synth_->calls();
  EXPECT_EQ(Lines(calls.begin() + stopped, calls.end()), Lines{"Arvelle|<speak>Next.</speak>"});
}

// Render calls that take the time the synthesizer says, as the extension's
// do: each runs once the audio of the request in progress is ready (on the
// test's virtual time), in order.
class SynthesisTimeQueue final : public platform::TaskQueue {
 public:
  SynthesisTimeQueue(platform::VirtualTime& time, std::function<std::optional<platform::MonoTime>()> readyAt)
      : time_(time), readyAt_(std::move(readyAt)) {}
  void post(platform::Task task) override {
    platform::MonoTime due = std::max(time_.now(), lastDue_);
    if (const std::optional<platform::MonoTime> ready = readyAt_()) due = std::max(due, *ready);
    lastDue_ = due;
    queue_->postAfter(due - time_.now(), std::move(task));
  }
  // The module's render calls are never delayed: delays are not kept.
  platform::ScheduledHandle postAfter(platform::Duration, platform::Task task) override {
    post(std::move(task));
    return std::make_shared<platform::Scheduled>();
  }
  platform::ScheduledHandle repeat(platform::Duration, platform::Duration, platform::Task task) override {
    return postAfter({}, std::move(task));
  }
  bool isCurrent() const override { return false; }

 private:
  platform::VirtualTime& time_;
  std::function<std::optional<platform::MonoTime>()> readyAt_;
  std::unique_ptr<platform::TaskQueue> queue_ = time_.newQueue();
  platform::MonoTime lastDue_{};
};

// The characters of a request's text, without its markup.
size_t textLength(const std::string& ssml) {
  size_t n = 0;
  bool inTag = false;
  for (const char c : ssml) {
    if (c == '<' || c == '>') {
      inTag = c == '<';
    } else if (!inTag) {
      ++n;
    }
  }
  return n;
}

// The module with a synthesizer that takes time to synthesise each request,
// and audio events stamped with the virtual time they were written at.
class OutputModuleTimedTest : public OutputModuleTest {
 protected:
  using SynthesisTime = std::function<double(const std::string& ssml)>;  // seconds

  OutputModuleTimedTest() { module_ = makeModule(timed_); }
  ~OutputModuleTimedTest() override { module_.reset(); }

  // INIT and AUDIO with `method`; from then on each request takes `time`,
  // and the synthesis time of each is kept, in order.
  void startTimed(const std::string& method, SynthesisTime time) {
    start(method);
    synth_->takeTime(time_, [this, time = std::move(time)](const std::string& ssml) {
      synthesisTimes_.push_back(time(ssml));
      return platform::seconds(synthesisTimes_.back());
    });
  }
  // Each stretch of `message` speaks `soundPerCharacter` seconds for each
  // character of its text; the sound of each, in order.
  std::vector<double> scriptStretches(const std::string& message, double soundPerCharacter) {
    const auto plan = planSpeech(message, 1.0);
    EXPECT_TRUE(plan.ok());
    std::vector<double> sounds;
    for (const SpeechStretch& s : plan->stretches) {
      const auto samples = static_cast<size_t>(static_cast<double>(textLength(s.ssml)) * soundPerCharacter * 24000);
      synth_->script(s.ssml, FakeSynthesizer::ramp(samples));
      sounds.push_back(static_cast<double>(samples) / 24000);
    }
    return sounds;
  }
  double sinceStart() const { return std::chrono::duration<double>(time_.now() - startTime_).count(); }
  double secondsOf(platform::MonoTime t) const { return std::chrono::duration<double>(t - startTime_).count(); }

  // Speaks `message` through the server to its end: the lines, and how
  // late at worst its audio went out against the clock since its first
  // audio (seconds; negative: ahead of it).
  struct Spoken {
    Lines lines;
    double worstLate = -1e9;
    double firstAudio = -1;  // seconds from the start
  };
  Spoken speakToTheEnd(const std::string& message, double limit = 3600) {
    Spoken spoken;
    double samplesBefore = 0;
    out_.watch([&](std::string_view bytes) {
      constexpr std::string_view kSamples = "705-num_samples=";
      for (size_t at = bytes.find(kSamples); at != std::string_view::npos; at = bytes.find(kSamples, at + 1)) {
        if (spoken.firstAudio < 0) spoken.firstAudio = sinceStart();
        spoken.worstLate = std::max(spoken.worstLate, sinceStart() - spoken.firstAudio - samplesBefore / 24000);
        samplesBefore += std::stod(std::string(bytes.substr(at + kSamples.size(), 8)));
      }
    });
    const auto ended = [&] {
      return !spoken.lines.empty() && (spoken.lines.back() == "702 END" || spoken.lines.back() == "703 STOP");
    };
    spoken.lines = send("SPEAK\n" + message + "\n.\n").lines;
    for (double waited = 0; !ended() && waited < limit; waited += 1) {
      const Lines more = advance(1).lines;
      spoken.lines.insert(spoken.lines.end(), more.begin(), more.end());
    }
    out_.watch(nullptr);
    EXPECT_TRUE(ended()) << "no end after " << limit << " s";
    return spoken;
  }

  SynthesisTimeQueue timed_{time_, [this] { return synth_ ? synth_->readyAt() : std::nullopt; }};
  std::vector<double> synthesisTimes_;  // of each request, in order
  const platform::MonoTime startTime_ = time_.now();
};

// A line of 2,000 characters with no sentence end, stopped at its first
// audio, and a short message right after: the stop finds no stretch in
// synthesis (the next one is asked for only once the sound to play runs
// short of what its synthesis takes), and so the short message sounds
// after its own synthesis, not after the line's next stretch.
TEST_F(OutputModuleTimedTest, AStopAtALinesFirstAudioFindsNothingInSynthesisAndTheNextMessageStartsAtOnce) {
  startTimed("server", [](const std::string& ssml) { return 0.012 * static_cast<double>(textLength(ssml)); });
  synth_->scriptTheRest(FakeSynthesizer::ramp(24000 * 6));  // each stretch says 6 s
  EXPECT_EQ(lines("SPEAK\n<speak>" + lineWithoutSentenceEnd(2000) + "</speak>\n.\n"),
            (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING"}));
  Lines heard;
  while (std::find(heard.begin(), heard.end(), "701 BEGIN") == heard.end() && sinceStart() < 10) {
    heard = advance(0.01).lines;
  }
  ASSERT_EQ(heard.size(), 12u) << ::testing::PrintToString(heard);  // BEGIN, and 1.1 s of audio
  EXPECT_EQ(synth_->calls().size(), 1u) << ::testing::PrintToString(synth_->calls());

  EXPECT_EQ(lines("STOP\n"), Lines{"703 STOP"});
  const double stopped = sinceStart();
  synth_->script("<speak>Next.</speak>", FakeSynthesizer::ramp(1000));
  EXPECT_EQ(lines("SPEAK\n<speak>Next.</speak>\n.\n"), (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING"}));
  Lines next;
  while (next.empty() && sinceStart() < stopped + 10) next = advance(0.01).lines;
  EXPECT_EQ(next, (Lines{"701 BEGIN", "705 AUDIO 1000"}));
  EXPECT_NEAR(sinceStart() - stopped, 0.012 * 5, 0.011);  // its own synthesis, "Next."
  EXPECT_EQ(advance(0.05).lines, Lines{"702 END"});  // once it has played
}

// Each stretch after the first is asked for once the sound still to play
// (synthesised and not yet played) runs short of what its synthesis may
// take, judged from the synthesizer's recent speed: never much earlier, so
// that a stop seldom finds a stretch in synthesis, and early enough that the
// sound never runs dry, whatever the speed, also when it changes.
TEST_F(OutputModuleTimedTest, EachStretchIsAskedForJustInTimeAndTheSoundNeverRunsDry) {
  // Short and long sentences, mixed: a short one sounds for less time than
  // a long one takes to synthesise.
  std::string sentences = "<speak>";
  const size_t lengths[] = {80, 3, 150, 5, 4, 120, 40, 3, 3, 3, 140, 60, 100, 2, 90, 7, 150};
  for (size_t i = 0; i < std::size(lengths); ++i) {
    sentences += lineWithoutSentenceEnd(lengths[i]).substr(0, lengths[i]) + ".<mark name=\"__spd_" +
                 std::to_string(i) + "\"/> ";
  }
  sentences += "</speak>";
  const std::string line = "<speak>" + lineWithoutSentenceEnd(800) + "</speak>";
  int requests = 0;
  struct Case {
    const char* name;
    std::string message;
    double soundPerCharacter;  // seconds
    SynthesisTime time;
    // The sound to play at each request is within three times the synthesis
    // time and 0.7 s (not when a stretch's time says little of the next
    // one's): room for a machine that gets busier, and no more.
    bool justInTime;
  };
  const Case cases[] = {
      {"a line, synthesised eight times faster than it is said", line, 0.075,
       [](const std::string& ssml) { return 0.009 * static_cast<double>(textLength(ssml)); }, true},
      {"a line on a busy machine, synthesised twice as fast as it is said", line, 0.075,
       [](const std::string& ssml) { return 0.035 * static_cast<double>(textLength(ssml)); }, true},
      // Then the module stays further ahead: its stretches are not all of
      // one size, nor is the pace.
      {"a line synthesised nearly as slowly as it is said", line, 0.075,
       [](const std::string& ssml) { return 0.055 * static_cast<double>(textLength(ssml)); }, false},
      {"a line on a machine that gets busier", line, 0.075,
       [&requests](const std::string& ssml) {
         const double perCharacter = std::min(0.035, 0.009 * std::pow(1.15, requests++));
         return perCharacter * static_cast<double>(textLength(ssml));
       },
       true},
      // Two busy programs start on the module's two cores: from the fifth
      // stretch on, synthesis takes 2.2 times as long as it did.
      {"a line on a machine that suddenly gets busy", line, 0.075,
       [&requests](const std::string& ssml) {
         return (requests++ < 4 ? 0.009 : 0.0198) * static_cast<double>(textLength(ssml));
       },
       true},
      // A busy machine shares its cores unevenly: each stretch takes from
      // 0.6 to 1.5 times the usual, in no order.
      {"a line on a busy machine whose pace varies from stretch to stretch", line, 0.075,
       [&requests](const std::string& ssml) {
         static const double kShare[] = {1.0, 0.6, 1.5, 0.8, 1.5, 0.6, 0.7, 1.4, 1.1, 0.6, 1.5, 0.9};
         return 0.02 * kShare[requests++ % std::size(kShare)] * static_cast<double>(textLength(ssml));
       },
       false},
      {"sentences of every length, each request with a fixed cost", sentences, 0.075,
       [](const std::string& ssml) { return 0.1 + 0.009 * static_cast<double>(textLength(ssml)); }, false},
      {"a line whose synthesis would want more sound ahead than kSynthesisLead", lineWithoutSentenceEnd(200), 0.45,
       [](const std::string& ssml) { return 0.21 * static_cast<double>(textLength(ssml)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    module_ = makeModule(timed_);  // which knows nothing of the synthesizer's pace yet
    synthesisTimes_.clear();
    requests = 0;
    startTimed("server", c.time);
    const std::string message = c.message.starts_with("<speak>") ? c.message : "<speak>" + c.message + "</speak>";
    const std::vector<double> sounds = scriptStretches(message, c.soundPerCharacter);
    const Spoken spoken = speakToTheEnd(message);
    ASSERT_FALSE(spoken.lines.empty());
    EXPECT_EQ(spoken.lines.back(), "702 END");
    EXPECT_LE(spoken.worstLate, 0.0) << "the sound ran dry";

    const std::vector<platform::MonoTime> asked = synth_->requestTimes();
    ASSERT_EQ(asked.size(), sounds.size());
    ASSERT_EQ(synthesisTimes_.size(), sounds.size());
    double synthesised = sounds[0];
    for (size_t k = 1; k < asked.size(); ++k) {
      // The sound still to play when stretch k was asked for.
      const double toPlay = synthesised - std::max(0.0, secondsOf(asked[k]) - spoken.firstAudio);
      EXPECT_LE(toPlay, OutputModule::kSynthesisLead.count()) << "stretch " << k;
      if (c.justInTime) {
        EXPECT_LE(toPlay, 3 * synthesisTimes_[k] + 0.7) << "stretch " << k;
      }
      synthesised += sounds[k];
    }
  }
}

// A stretch a phrase cache serves comes at once and says nothing of the
// synthesis: the pace that sets the lead stays what the stretches the
// engine made measured, so that sentences heard before and then new ones
// (a screen reader reading a list again, then on) never run dry where the
// first new one must be synthesised.
TEST_F(OutputModuleTimedTest, StretchesACacheServesLeaveThePaceAsTheSynthesisSetIt) {
  startTimed("server", [](const std::string& ssml) { return 0.02 * static_cast<double>(textLength(ssml)); });
  const auto sentences = [](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) {
      out += "Sentence " + std::to_string(i) + " of the list is here, and it is not short at all." +
             "<mark name=\"__spd_" + std::to_string(i) + "\"/> ";
    }
    return out;
  };
  const std::string heard = "<speak>" + sentences(0, 6) + "</speak>";
  const std::string again = "<speak>" + sentences(0, 12) + "</speak>";
  scriptStretches(again, 0.075);
  ASSERT_EQ(speakToTheEnd(heard).lines.back(), "702 END");
  const auto plan = planSpeech(heard, 1.0);
  ASSERT_TRUE(plan.ok());
  for (const SpeechStretch& s : plan->stretches) synth_->cache(s.ssml);

  const Spoken spoken = speakToTheEnd(again);
  EXPECT_EQ(spoken.lines.back(), "702 END");
  EXPECT_LE(spoken.worstLate, 0.0) << "the sound ran dry";
}

// Through the platform's output the sound still to play is what its buffers
// have not played, which only their completions tell: while the output does
// not play, the next stretch is not asked for however long the clock runs;
// as it plays, each is asked for in time, and no buffer waits for synthesis.
TEST_F(OutputModuleTimedTest, ThroughThePlatformsOutputTheBuffersPlayedTellWhenToSynthesise) {
  startTimed("pulse", [](const std::string& ssml) { return 0.03 * static_cast<double>(textLength(ssml)); });
  const std::string message = "<speak>" + lineWithoutSentenceEnd(600) + "</speak>";
  const std::vector<double> sounds = scriptStretches(message, 0.075);
  ASSERT_GE(sounds.size(), 6u);
  send("SPEAK\n" + message + "\n.\n");
  EXPECT_EQ(advance(60).lines, Lines{"701 BEGIN"});
  EXPECT_EQ(synth_->requestTimes().size(), 1u);

  // The output plays in real time; silence while it has nothing to play.
  constexpr double kStep = 0.01;
  double underrun = 0;
  for (bool ended = false; !ended && sinceStart() < 3600;) {
    const std::vector<size_t> pending = audio_.pending();
    if (pending.empty()) {
      const Lines l = advance(kStep).lines;
      ended = !l.empty() && l.back() == "702 END";
      if (!ended) underrun += kStep;
      continue;
    }
    advance(static_cast<double>(pending.front()) / 24000);
    ASSERT_TRUE(audio_.finishNext());
    const Lines l = advance(0).lines;
    ended = !l.empty() && l.back() == "702 END";
  }
  EXPECT_EQ(underrun, 0.0);
  EXPECT_EQ(synth_->requestTimes().size(), sounds.size());
}

// Synthesis nearly as slow as speech runs far ahead of the output, and
// what waits to go out stays within kSynthesisLead, while the audio goes out
// about a second ahead of playback as before. PAUSE ends the message after
// the stretch being heard: what was synthesised after it never goes out, and
// the synthesis in progress ends; STOP ends it at once.
TEST_F(OutputModuleTimedTest, SlowSynthesisRunsAheadWithinABoundAndAPauseOrAStopDropsWhatIsAhead) {
  std::string message = "<speak>";
  for (int i = 0; i < 12; ++i) {
    const std::string sentence = "Sentence " + std::to_string(i) + ".";
    script("<speak>" + std::string(i > 0 ? " " : "") + sentence + "</speak>", FakeSynthesizer::ramp(24000 * 5));
    message += (i > 0 ? " " : "") + sentence + "<mark name=\"__spd_" + std::to_string(i) + "\"/>";
  }
  message += "</speak>";
  startTimed("server", [](const std::string&) { return 3.5; });  // for 5 s of speech
  const auto requests = [this] {
    const Lines calls = synth_->calls();
    return std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c != "cancel"; });
  };
  const auto audio = [](const Transcript& t) { return t.audio.size(); };

  size_t out = audio(send("SPEAK\n" + message + "\n.\n"));
  out += audio(advance(3.5));
  EXPECT_EQ(out, 26400u);  // 1.1 s: the audio still goes out a second ahead
  out += audio(advance(16.5));
  EXPECT_NEAR(static_cast<double>(out), 24000 * 17.55, 2400);
  // Each stretch asked for as soon as the one before was synthesised, while
  // the sound to play fell short of what the rest takes: six of them, one
  // every 3.5 s.
  EXPECT_EQ(requests(), 6);

  // The fourth sentence is being heard; the fifth was synthesised.
  EXPECT_EQ(lines("PAUSE\n"), Lines{});
  const Transcript paused = advance(5);
  out += audio(paused);
  EXPECT_EQ(out, 24000u * 20);
  ASSERT_GE(paused.lines.size(), 3u);
  EXPECT_EQ((Lines(paused.lines.end() - 3, paused.lines.end())), (Lines{"700-__spd_3", "700 INDEX MARK", "704 PAUSE"}));
  EXPECT_EQ(synth_->calls().back(), "cancel");
  EXPECT_EQ(advance(30).lines, Lines{});

  // STOP with synthesis far ahead ends at once.
  send("SPEAK\n" + message + "\n.\n");
  advance(30);
  EXPECT_EQ(lines("STOP\n"), Lines{"703 STOP"});
  EXPECT_EQ(synth_->calls().back(), "cancel");
  EXPECT_EQ(advance(30).lines, Lines{});
  send("SPEAK\n<speak>Next.</speak>\n.\n");
  const Lines next = advance(10).lines;
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.back(), "702 END");
}

// A pause comes at the end of the sentence being heard, where the server
// resumes the message from its mark, also when that sentence is spoken in
// several stretches.
TEST_F(OutputModuleTest, PauseInALongSentenceEndsTheMessageAtTheSentencesEnd) {
  const std::string message = "<speak>" + lineWithoutSentenceEnd(250) + ".<mark name=\"__spd_0\"/> Next.</speak>";
  const auto plan = planSpeech(message, 1.0);
  ASSERT_TRUE(plan.ok());
  const size_t sentence = plan->stretches.size() - 1;  // the long sentence's stretches, then "Next."
  ASSERT_GE(sentence, 3u);
  for (const SpeechStretch& s : plan->stretches) script(s.ssml, FakeSynthesizer::ramp(24000 * 2));
  start();

  size_t sent = send("SPEAK\n" + message + "\n.\n").audio.size();
  EXPECT_EQ(lines("PAUSE\n"), Lines{});  // the first stretch is being heard
  const Transcript rest = advance(10);
  sent += rest.audio.size();
  EXPECT_EQ(sent, 24000u * 2 * sentence);  // the sentence, whole, and nothing of the next one
  ASSERT_GE(rest.lines.size(), 3u);
  EXPECT_EQ((Lines(rest.lines.end() - 3, rest.lines.end())), (Lines{"700-__spd_0", "700 INDEX MARK", "704 PAUSE"}));
}

// What the server sends when its client pauses and then cancels before the
// pause has come (a line of 350 characters and ". Another.", PAUSE a second
// after BEGIN, STOP 0.3 s later): the STOP ends the message at once with
// "703 STOP" alone, and nothing of it comes later. The server waits for that
// event and no other: with a "704 PAUSE" in its place, before it or after
// it, the server speaks nothing more.
TEST_F(OutputModuleTest, AStopBeforeAPendingPauseHasComeEndsTheMessageWithStopAlone) {
  const std::string message =
      "<speak>" + lineWithoutSentenceEnd(350) + ".<mark name=\"__spd_0\"/> Another.</speak>";
  const auto plan = planSpeech(message, 1.0);
  ASSERT_TRUE(plan.ok());
  ASSERT_GT(plan->stretches.size(), 3u);  // the line in several stretches, then "Another."
  for (const SpeechStretch& s : plan->stretches) script(s.ssml, FakeSynthesizer::ramp(24000 * 2));
  script("<speak>Next.</speak>", FakeSynthesizer::ramp(1000));
  start();
  for (const std::string method : {"server", "pulse"}) {
    EXPECT_EQ(lines("AUDIO\naudio_output_method=" + method + "\n.\n").back(), "203 OK AUDIO INITIALIZED");
    Lines spoken = lines("SPEAK\n" + message + "\n.\n");
    for (int i = 0; i < 10; ++i) {  // a second of it plays
      if (method == "pulse") {
        ASSERT_TRUE(audio_.finishNext()) << method;
      }
      const Lines more = advance(0.1).lines;
      spoken.insert(spoken.end(), more.begin(), more.end());
    }
    ASSERT_NE(std::find(spoken.begin(), spoken.end(), "701 BEGIN"), spoken.end()) << method;
    EXPECT_EQ(lines("PAUSE\n"), Lines{}) << method;  // at the end of the line, seconds away
    for (int i = 0; i < 3; ++i) {
      if (method == "pulse") {
        ASSERT_TRUE(audio_.finishNext()) << method;
      }
      spoken = advance(0.1).lines;
      EXPECT_EQ(std::count(spoken.begin(), spoken.end(), "704 PAUSE"), 0) << method;
    }

    EXPECT_EQ(lines("STOP\n"), Lines{"703 STOP"}) << method;
    EXPECT_EQ(synth_->calls().back(), "cancel") << method;
    EXPECT_TRUE(audio_.pending().empty()) << method;
    EXPECT_EQ(advance(30).lines, Lines{}) << method;
    const Lines next = method == "pulse" ? lines("SPEAK\n<speak>Next.</speak>\n.\n")
                                         : played("SPEAK\n<speak>Next.</speak>\n.\n");
    if (method == "pulse") {
      ASSERT_TRUE(audio_.finishNext()) << method;
    }
    const Lines ended = method == "pulse" ? advance(0).lines : next;
    EXPECT_EQ(ended.empty() ? "" : ended.back(), "702 END") << method;
  }
}

// Through the server, a pause that comes when a sentence's audio and its
// mark are out and the next sentence is still being synthesised ends the
// message after that next sentence and its mark: the server, which may have
// read the first mark before it sent PAUSE, stops its playback only at a
// mark it gets after, and a "704 PAUSE" with none after PAUSE would leave it
// waiting forever.
TEST_F(OutputModuleHeldRenderTest, APauseBetweenSentencesEndsTheMessageAfterTheNextMark) {
  script("<speak>One.</speak>", FakeSynthesizer::ramp(1000));
  script("<speak> Two.</speak>", FakeSynthesizer::ramp(1500));
  start();
  EXPECT_EQ(lines("SPEAK\n<speak>One.<mark name=\"__spd_0\"/> Two.<mark name=\"__spd_1\"/> Three.</speak>\n.\n"),
            (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING"}));
  ASSERT_TRUE(held_.runNext());
  EXPECT_EQ(advance(0).lines, (Lines{"701 BEGIN", "705 AUDIO 1000", "700-__spd_0", "700 INDEX MARK"}));
  ASSERT_EQ(held_.waiting(), 1u);  // " Two.", not rendered yet

  EXPECT_EQ(lines("PAUSE\n"), Lines{});
  EXPECT_EQ(renderAll().lines, (Lines{"705 AUDIO 1500", "700-__spd_1", "700 INDEX MARK", "704 PAUSE"}));
  const Lines calls = synth_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Arvelle|<speak> Three.</speak>"), 0);
}

// The server's volume is a gain on the samples: silent at -100, half at 0,
// as the extension makes them at 100 (the server's usual default) and when
// the server unsets it.
TEST_F(OutputModuleTest, TheVolumeIsAGainOnTheSamples) {
  const std::vector<float> samples = FakeSynthesizer::ramp(3000);
  script("<speak>Hi.</speak>", samples);
  start();
  const std::pair<std::string, float> cases[] = {
      {"100", 1.0f}, {"0", 0.5f}, {"-100", 0.0f}, {"50", 0.75f}, {"-150", 0.0f}, {"NULL", 1.0f},
  };
  for (const auto& [volume, gain] : cases) {
    EXPECT_EQ(lines("SET\nvolume=" + volume + "\n.\n"), (Lines{"203 OK RECEIVING SETTINGS", "203 OK SETTINGS RECEIVED"}));
    const Transcript t = play("SPEAK\n<speak>Hi.</speak>\n.\n");
    EXPECT_EQ(t.lines.back(), "702 END") << volume;
    std::vector<float> expected = samples;
    for (float& v : expected) v *= gain;
    EXPECT_EQ(t.audio, testing::pcm16Of(expected)) << volume;
  }
  EXPECT_EQ(lines("SET\nvolume=loud\n.\n"), (Lines{"203 OK RECEIVING SETTINGS", "306 ERR BAD SETTINGS"}));
}

// Where the server leaves punctuation to the module it sends the client's
// mode; the module reads the punctuation of "some", "most" and "all" out
// with the server's tables, loaded once when first needed, and that of
// "none" under the language "c".
TEST_F(OutputModuleTest, ReadsPunctuationOutWhereTheServerLeavesItToTheModule) {
  start();
  const std::pair<std::string, std::string> cases[] = {
      // The server read a language it has tables for itself.
      {"language=en\npunctuation_mode=none", "Arvelle|<speak>A, b &amp; c.</speak>"},
      // Under "c" it reads none: "none" reads the symbols of that level and
      // takes the others out ("&"), as it does for English.
      {"language=c\npunctuation_mode=none", "Arvelle|<speak>A, b   c.</speak>"},
      {"punctuation_mode=some", "Arvelle|<speak>A, b  and  c.</speak>"},
      {"punctuation_mode=most", "Arvelle|<speak>A, b  and  c.</speak>"},
      {"punctuation_mode=all", "Arvelle|<speak>A comma, b  and  c.</speak>"},
      {"punctuation_mode=NULL", "Arvelle|<speak>A, b   c.</speak>"},
      {"language=NULL\npunctuation_mode=NULL", "Arvelle|<speak>A, b &amp; c.</speak>"},
      {"punctuation_mode=ALL", "Arvelle|<speak>A comma, b  and  c.</speak>"},
  };
  EXPECT_EQ(played("SPEAK\n<speak>A, b &amp; c.</speak>\n.\n").back(), "702 END");
  EXPECT_EQ(punctuationLoads_, 0);
  for (const auto& [settings, request] : cases) {
    EXPECT_EQ(lines("SET\n" + settings + "\n.\n").back(), "203 OK SETTINGS RECEIVED");
    EXPECT_EQ(played("SPEAK\n<speak>A, b &amp; c.</speak>\n.\n").back(), "702 END") << settings;
    EXPECT_EQ(synth_->calls().back(), request) << settings;
  }
  // Marks stay where they are; a message spoken as text is read out too.
  played("SPEAK\n<speak>A,<mark name=\"__spd_0\"/> b, c</speak>\n.\n");
  const Lines calls = synth_->calls();
  EXPECT_EQ((Lines(calls.end() - 2, calls.end())),
            (Lines{"Arvelle|<speak>A comma,</speak>", "Arvelle|<speak> b comma, c</speak>"}));
  played("SPEAK\n<speak>x, <b>y\n.\n");
  EXPECT_EQ(synth_->calls().back(), "Arvelle|<speak> x comma,  y</speak>");
  EXPECT_EQ(punctuationLoads_, 1);
  EXPECT_EQ(lines("SET\npunctuation_mode=loud\n.\n").back(), "306 ERR BAD SETTINGS");
}

TEST_F(OutputModuleTest, ReadsLinesThatArriveAByteAtATime) {
  start();
  const std::string input = "SPEAK\n<speak>Hi.</speak>\n.\n";
  for (const char c : input) queue_->post([this, c] { module_->receive(std::string(1, c)); });
  time_.runUntilIdle();
  time_.advance(platform::seconds(1.0));
  EXPECT_EQ(out_.take().lines,
            (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN", "705 AUDIO 1000", "702 END"}));
}

TEST_F(OutputModuleTest, EventsWaitForTheReplyOfACommandBeingRead) {
  script("<speak>Long.</speak>", FakeSynthesizer::ramp(24000 * 3));
  start();
  send("SPEAK\n<speak>Long.</speak>\n.\n");
  EXPECT_EQ(lines("SET\n"), Lines{"203 OK RECEIVING SETTINGS"});
  EXPECT_EQ(advance(0.5).lines, Lines{});  // audio fell due meanwhile, and waits
  const Lines after = lines("rate=10\n.\n");
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[0], "203 OK SETTINGS RECEIVED");
  EXPECT_EQ(after[1], "705 AUDIO 2400");
}

TEST_F(OutputModuleTest, ChoosesTheVoiceAndTheRateFromTheSettings) {
  start();
  struct Case {
    std::string settings;
    std::string request;  // voice|ssml
  };
  const Case cases[] = {
      {"", "Arvelle|<speak>Hi.</speak>"},  // the first voice
      {"voice=male1\n", "Tovin|<speak>Hi.</speak>"},
      {"voice=female2\n", "Linnow|<speak>Hi.</speak>"},
      {"voice=child_female\n", "Arvelle|<speak>Hi.</speak>"},
      {"synthesis_voice=tovin\nvoice=female2\n", "Tovin|<speak>Hi.</speak>"},  // the name first
      {"synthesis_voice=Linnow (Neural)\n", "Linnow|<speak>Hi.</speak>"},
      {"synthesis_voice=com.tanwhisk.quorrel.provider.tovin\n", "Tovin|<speak>Hi.</speak>"},
      {"synthesis_voice=NULL\nvoice=NULL\n", "Arvelle|<speak>Hi.</speak>"},
      {"synthesis_voice=Nobody\n", "Arvelle|<speak>Hi.</speak>"},
      {"rate=100\n", "Arvelle|<speak><prosody rate=\"200.00%\">Hi.</prosody></speak>"},
      {"rate=-100\n", "Arvelle|<speak><prosody rate=\"50.00%\">Hi.</prosody></speak>"},
      {"rate=50\n", "Arvelle|<speak><prosody rate=\"141.42%\">Hi.</prosody></speak>"},
      {"rate=NULL\n", "Arvelle|<speak>Hi.</speak>"},
  };
  for (const Case& c : cases) {
    lines("SET\nsynthesis_voice=NULL\nvoice=NULL\n" + c.settings + ".\n");
    played("SPEAK\n<speak>Hi.</speak>\n.\n");
    EXPECT_EQ(synth_->calls().back(), c.request) << c.settings;
  }
}

TEST_F(OutputModuleTest, SpeaksCharactersAndKeysAsTextAndUndoesDotStuffing) {
  start();
  const std::pair<std::string, std::string> cases[] = {
      {"CHAR\n<\n.\n", "Arvelle|<speak>&lt;</speak>"},
      {"KEY\nshift_a\n.\n", "Arvelle|<speak>shift a</speak>"},
      {"SPEAK\n<speak>a\n..\n...b</speak>\n.\n", "Arvelle|<speak>a\n.\n..b</speak>"},
  };
  for (const auto& [input, request] : cases) {
    EXPECT_EQ(played(input).back(), "702 END") << input;
    EXPECT_EQ(synth_->calls().back(), request) << input;
  }
  EXPECT_EQ(lines("SOUND_ICON\nbell\n.\n"),
            (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN", "702 END"}));
}

TEST_F(OutputModuleTest, PlaysThroughThePlatformsOutputWithMarksAndEndAfterPlayback) {
  script("<speak>One.</speak>", FakeSynthesizer::ramp(3000));
  script("<speak> Two.</speak>", FakeSynthesizer::ramp(1000));
  start("pulse,alsa");
  EXPECT_EQ(lines(std::string("SPEAK\n") + kTwoSentences + "\n.\n"),
            (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN"}));
  EXPECT_EQ(audio_.calls(), (Lines{"make 1", "start 1", "schedule 1 2400", "play 1", "schedule 1 600",
                                   "schedule 1 1000"}));
  ASSERT_TRUE(audio_.finishNext());
  EXPECT_EQ(advance(0).lines, Lines{});
  ASSERT_TRUE(audio_.finishNext());
  EXPECT_EQ(advance(0).lines, (Lines{"700-__spd_0", "700 INDEX MARK"}));
  ASSERT_TRUE(audio_.finishNext());
  EXPECT_EQ(advance(0).lines, Lines{"702 END"});

  // STOP drops what is scheduled.
  send("SPEAK\n<speak>One.</speak>\n.\n");
  EXPECT_EQ(lines("STOP\n"), Lines{"703 STOP"});
  EXPECT_TRUE(audio_.pending().empty());
  EXPECT_EQ(advance(1).lines, Lines{});
}

// The sound server goes away mid-message: the message ends at once with
// "703 STOP" (its client hears it was cancelled, not spoken to its end), one
// error line says why, nothing waits for the audio that was out, and the
// next message plays on a new connection to the same server.
TEST_F(OutputModuleTest, AnOutputThatFailsEndsTheMessageAtOnceAndTheNextOneConnectsAnew) {
  script("<speak>Long.</speak>", FakeSynthesizer::ramp(24000 * 5));
  script("<speak>Next.</speak>", FakeSynthesizer::ramp(3000));
  EXPECT_EQ(lines("INIT\nAUDIO\naudio_output_method=pulse\naudio_pulse_server=unix:/run/sound\n.\n").back(),
            "203 OK AUDIO INITIALIZED");
  EXPECT_EQ(lines("SPEAK\n<speak>Long.</speak>\n.\n"),
            (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN"}));
  ASSERT_TRUE(audio_.finishNext());
  EXPECT_EQ(advance(0).lines, Lines{});
  ASSERT_FALSE(audio_.pending().empty());

  audio_.fail(1, "Connection terminated");
  EXPECT_EQ(advance(0).lines, Lines{"703 STOP"});
  EXPECT_EQ(synth_->calls().back(), "cancel");
  EXPECT_EQ(logs_->messages(platform::LogLevel::Error), Lines{"the audio output failed: Connection terminated"});
  EXPECT_EQ(advance(60).lines, Lines{});
  EXPECT_TRUE(audio_.pending().empty());

  audio_.clearCalls();
  EXPECT_EQ(lines("SPEAK\n<speak>Next.</speak>\n.\n"),
            (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN"}));
  EXPECT_EQ(audio_.calls(), (Lines{"make 2", "start 2", "schedule 2 2400", "play 2", "schedule 2 600"}));
  EXPECT_EQ(servers_, (std::vector<std::optional<std::string>>(2, "unix:/run/sound")));
  ASSERT_TRUE(audio_.finishNext());
  ASSERT_TRUE(audio_.finishNext());
  EXPECT_EQ(advance(0).lines, Lines{"702 END"});
  EXPECT_EQ(logs_->messages(platform::LogLevel::Error).size(), 1u);
}

// While the sound server is away each message ends with "703 STOP" and an
// error line, and each tries a new connection: the first one after the
// server is back plays. A change of the output's configuration (another
// device) lets the message play on and the next one connects anew.
TEST_F(OutputModuleTest, EachMessageConnectsAnewUntilTheSoundServerIsBack) {
  script("<speak>Hi.</speak>", FakeSynthesizer::ramp(3000));
  start("pulse");
  audio_.fail(1, "Connection terminated");  // between messages
  openError_ = "Connection refused";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(lines("SPEAK\n<speak>Hi.</speak>\n.\n"),
              (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN", "703 STOP"}));
    EXPECT_EQ(logs_->messages(platform::LogLevel::Error).size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(logs_->messages(platform::LogLevel::Error).back(), "cannot start the audio output: Connection refused");
  }

  openError_.reset();
  audio_.clearCalls();
  EXPECT_EQ(lines("SPEAK\n<speak>Hi.</speak>\n.\n").back(), "701 BEGIN");
  EXPECT_EQ(audio_.calls(), (Lines{"make 2", "start 2", "schedule 2 2400", "play 2", "schedule 2 600"}));
  audio_.changeConfiguration(2);
  ASSERT_TRUE(audio_.finishNext());
  ASSERT_TRUE(audio_.finishNext());
  EXPECT_EQ(advance(0).lines, Lines{"702 END"});

  audio_.clearCalls();
  EXPECT_EQ(lines("SPEAK\n<speak>Hi.</speak>\n.\n").back(), "701 BEGIN");
  EXPECT_EQ(audio_.calls(), (Lines{"destroy 2", "make 3", "start 3", "schedule 3 2400", "play 3", "schedule 3 600"}));
}

TEST_F(OutputModuleTest, ReportsAnOutputOrSynthesizerThatCannotStart) {
  // The output opened at AUDIO does not start, nor does a new connection.
  audio_.failStarts("no server", 2);
  start("pulse");
  EXPECT_EQ(lines("SPEAK\n<speak>Hi.</speak>\n.\n"),
            (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN", "703 STOP"}));
  EXPECT_EQ(audio_.calls(), (Lines{"make 1", "start 1", "destroy 1", "make 2", "start 2", "destroy 2"}));
  EXPECT_EQ(logs_->messages(platform::LogLevel::Error), Lines{"cannot start the audio output: no server"});
  // The next message connects again.
  EXPECT_EQ(lines("SPEAK\n<speak>Hi.</speak>\n.\n"),
            (Lines{"202 OK RECEIVING MESSAGE", "200 OK SPEAKING", "701 BEGIN"}));
  ASSERT_TRUE(audio_.finishNext());
  EXPECT_EQ(advance(0).lines, Lines{"702 END"});

  testing::CapturedOutput out;
  auto broken = OutputModule::create({*queue_, *render_, time_, out,
                                      [] { return base::Expected<std::unique_ptr<Synthesizer>, std::string>(
                                               base::unexpected(std::string("cannot load x.so: gone"))); },
                                      {}, {}, platform::Logger("test", "x", logs_, time_)});
  queue_->post([&] { broken->receive("INIT\n"); });
  time_.runUntilIdle();
  EXPECT_EQ(out.take().lines, (Lines{"399-cannot load x.so: gone", "399 ERROR"}));
}

}  // namespace
}  // namespace quorrel::speechd
