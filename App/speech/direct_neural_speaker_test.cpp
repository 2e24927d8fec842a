#include "App/speech/direct_neural_speaker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/testing/fake_audio.h"
#include "platform/testing/memory_log_sink.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/virtual_time.h"
#include "speech/core/sample_processing.h"
#include "speech/core/testing/fake_engine.h"
#include "speech/ssml/ssml_parser.h"

namespace quorrel {
namespace {
namespace fs = std::filesystem;
using platform::LogLevel;
using platform::seconds;
using platform::testing::FakeAudio;
using platform::testing::TempDir;
using testing::FakeEngine;
using Lines = std::vector<std::string>;

const fs::path kPluginModel = "lib/quorrel/QuorrelSpeechProvider/Resources/kelvane-31m-en";
const fs::path kAppModel = "share/quorrel/kelvane-31m-en";

void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream{file};
}

// The fake engine answers 100 samples per character.
constexpr size_t samplesOf(std::string_view text) { return text.size() * 100; }

TEST(DirectNeuralSpeakerVoices, ShortNames) {
  const struct {
    const char* id;
    const char* name;
  } cases[] = {
      {"tovin", "Tovin"},
      {"TOVIN", "Tovin"},
      {" \tTovin\n", "Tovin"},
      {"\u00a0quessa\u2028", "Quessa"},
      {"com.tanwhisk.quorrel.provider.tovin", "Tovin"},
      {"Any.Thing.HALVIN", "Halvin"},
      {".linnow", "Linnow"},
      {"Tovin (Neural)", "Tovin"},
      {"dorrick (NEURAL) ", "Dorrick"},
      {"dorric\u212a", "Dorrick"},  // KELVIN SIGN lower-cases to k
      {"Arvelle", "Arvelle"},
      {"", "Arvelle"},
      {"xtovin", "Arvelle"},
      {"tovin(neural)", "Arvelle"},
      {"tovin.", "Arvelle"},
      {"com.tanwhisk.quorrel.provider.nobody", "Arvelle"},
      {"Tovin (Neural) voice", "Arvelle"},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectNeuralSpeaker::voiceShortName(c.id), c.name) << c.id;
}

class DirectNeuralSpeakerTest : public ::testing::Test {
 protected:
  DirectNeuralSpeakerTest() { touch(modelDir() / "model.q8.gguf"); }

  fs::path modelDir() const { return prefix_.path() / kPluginModel; }

  std::shared_ptr<DirectNeuralSpeaker> make(std::optional<fs::path> caches = std::nullopt) {
    return make(engine_, audio_, prefix_.path(), log_, std::move(caches));
  }
  std::shared_ptr<DirectNeuralSpeaker> make(FakeEngine& engine, FakeAudio& audio, const fs::path& prefix,
                                            std::shared_ptr<platform::MemoryLogSink> log,
                                            std::optional<fs::path> caches = std::nullopt) {
    return DirectNeuralSpeaker::create({*synth_, *playback_, *utility_, time_, audio.factory(), engine.api(),
                                        prefix, std::move(caches), std::move(log)});
  }

  // Speaks and runs what falls due now.
  void speak(const std::string& voice, const std::string& text, bool interrupt) {
    speaker().speak(voice, text, interrupt);
    time_.runUntilIdle();
  }
  // The oldest playing buffer plays back.
  void finish() {
    ASSERT_TRUE(audio_.finishNext());
    time_.runUntilIdle();
  }
  DirectNeuralSpeaker& speaker() {
    if (!speaker_) speaker_ = make();
    return *speaker_;
  }
  Lines logs(LogLevel level) const { return log_->messages(level); }
  Lines started() const {
    Lines out;
    for (const std::string& line : log_->messages()) {
      if (line.starts_with("DirectPlay started")) out.push_back(line);
    }
    return out;
  }

  platform::VirtualTime time_;
  std::unique_ptr<platform::TaskQueue> synth_ = time_.newQueue();
  std::unique_ptr<platform::TaskQueue> playback_ = time_.newQueue();
  std::unique_ptr<platform::TaskQueue> utility_ = time_.newQueue();
  FakeEngine engine_;
  FakeAudio audio_;
  std::shared_ptr<platform::MemoryLogSink> log_ = std::make_shared<platform::MemoryLogSink>();
  TempDir prefix_;
  std::shared_ptr<DirectNeuralSpeaker> speaker_;
};

TEST_F(DirectNeuralSpeakerTest, ModelDirectoryPluginFirstThenApplication) {
  const struct {
    const char* name;
    std::vector<fs::path> files;
    std::optional<fs::path> expected;
  } cases[] = {
      {"both", {kPluginModel / "model.q8.gguf", kAppModel / "model.q8.gguf"}, kPluginModel},
      {"plug-in folder without weights", {kPluginModel / "config.json", kAppModel / "model.q8.gguf"},
       kAppModel},
      {"plug-in weights only", {kPluginModel / "model.q8.gguf"}, kPluginModel},
      {"no weights", {kPluginModel / "config.json", kAppModel / "tokenizer.json"}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir prefix;
    for (const fs::path& f : c.files) touch(prefix.path() / f);
    auto speaker = make(engine_, audio_, prefix.path(), log_);
    const auto expected = c.expected ? std::optional((prefix.path() / *c.expected).string()) : std::nullopt;
    EXPECT_EQ(speaker->modelDirectoryPath(), expected) << c.name;
  }
}

TEST_F(DirectNeuralSpeakerTest, LoadsTheEngineOnceAndNeverRetriesAFailure) {
  const std::string loaded = "DirectEngine loaded Kelvane-31m-en cleanly from ";
  const std::string ready = "DirectEngine ready (kelvane-31m-en)";
  const struct {
    const char* name;
    bool model;
    std::optional<std::string> createError;
    Lines defaultLines;
    Lines errorLines;
  } cases[] = {
      {"loads", true, std::nullopt, {loaded, ready, ready}, {}},
      {"no model", false, std::nullopt, {}, {"Missing bundled kelvane-31m-en resources"}},
      {"creation fails", true, "synth build failed: bad weights", {},
       {"DirectEngine kelvane_ausp_create failed: synth build failed: bad weights"}},
  };
  for (const auto& c : cases) {
    FakeEngine engine;
    if (c.createError) engine.failCreate(*c.createError);
    TempDir prefix;
    if (c.model) touch(prefix.path() / kPluginModel / "model.q8.gguf");
    auto log = std::make_shared<platform::MemoryLogSink>();
    auto speaker = make(engine, audio_, prefix.path(), log);
    speaker->prewarmAsync();
    speaker->prewarmAsync();
    time_.runUntilIdle();
    const bool spoke = !speaker->synthesizeSamples("tovin", "Hello.").samples.empty();
    EXPECT_EQ(spoke, c.defaultLines.size() > 0) << c.name;
    Lines defaultLines = c.defaultLines;
    if (!defaultLines.empty()) defaultLines[0] += (prefix.path() / kPluginModel).string();
    EXPECT_EQ(log->messages(LogLevel::Default), defaultLines) << c.name;
    EXPECT_EQ(log->messages(LogLevel::Error), c.errorLines) << c.name;
    EXPECT_EQ(engine.creates(), c.model ? 1 : 0) << c.name;
    if (c.model) {
      EXPECT_EQ(engine.threads(), 4u) << c.name;
      EXPECT_EQ(engine.createdWith(), (prefix.path() / kPluginModel).string()) << c.name;
    }
  }
}

TEST_F(DirectNeuralSpeakerTest, RatesShareOneCacheEntry) {
  TempDir caches;
  speaker_ = make(caches.path());
  const SynthesisResult plain = speaker().synthesizeSamples("tovin", "  Hello there.\n");
  EXPECT_EQ(plain.voice, "Tovin");
  EXPECT_FALSE(plain.cached);
  EXPECT_EQ(plain.samples.size(), samplesOf("Hello there."));
  EXPECT_EQ(plain.rms, rootMeanSquare(plain.samples));

  const SynthesisResult fast = speaker().synthesizeSamples(
      "com.tanwhisk.quorrel.provider.tovin", "<speak><prosody rate=\"150%\">Hello there.</prosody></speak>");
  EXPECT_EQ(fast.voice, "Tovin");
  EXPECT_TRUE(fast.cached);
  EXPECT_EQ(fast.samples, resampleRate(plain.samples, 1.5f));
  EXPECT_EQ(fast.samples.size(), samplesOf("Hello there.") * 2 / 3);
  EXPECT_EQ(fast.rms, rootMeanSquare(fast.samples));

  EXPECT_EQ(engine_.calls().size(), 1u);
  const fs::path folder = caches.path() / "com.tanwhisk.quorrel/phrases";
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(folder / (diskKeyHex("Tovin|Hello there.") + ".f32")));
}

TEST_F(DirectNeuralSpeakerTest, EmptyTextNeitherLoadsNorSynthesises) {
  ASSERT_EQ(SSMLParser::parse("<speak> </b>").text, "");
  for (const char* text : {"", " \n\t", "<speak> </b>"}) {
    const SynthesisResult r = speaker().synthesizeSamples("nobody", text);
    EXPECT_EQ(r.voice, "Arvelle");
    EXPECT_TRUE(r.samples.empty());
    EXPECT_EQ(r.rms, 0.0f);
    EXPECT_FALSE(r.cached);
  }
  EXPECT_EQ(engine_.creates(), 0);

  // A blank request to speak queues nothing, not even the interruption.
  speak("tovin", "Hello there.", true);
  audio_.clearCalls();
  speaker().speak("tovin", " \n ", true);
  EXPECT_EQ(time_.pending(), 0u);
  time_.runUntilIdle();
  EXPECT_EQ(audio_.calls(), Lines{});
  EXPECT_EQ(audio_.pending(), std::vector<size_t>{samplesOf("Hello there.")});
}

// Control characters are read as spaces: a text of nothing else, as plain
// text or in markup, says nothing and is passed over as a blank one is (no
// output started, no engine call), and so does a speak document around
// nothing; one with words says them, a NUL before them included.
// hasSomethingToSay tells which texts the speaker passes over.
TEST_F(DirectNeuralSpeakerTest, ControlCharactersAreReadAsSpaces) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::optional<std::string> said;  // what the engine is asked to say
  } cases[] = {
      {"\0\0"s, std::nullopt},
      {"\x01\x02\x7f", std::nullopt},
      {"\x1b \t\x08\r\n", std::nullopt},
      {"\xc2\x80\xc2\x9f", std::nullopt},  // C1 controls
      {"<speak>\x01</speak>", std::nullopt},
      {"<speak> </b>", std::nullopt},
      {"<speak></speak>", std::nullopt},
      {"<speak> </speak>", std::nullopt},
      {"<speak> <!-- c --> </speak>", std::nullopt},
      {"<speak><mark name=\"a\"/></speak>", std::nullopt},
      {"<speak><audio>x</audio></speak>", std::nullopt},
      {"<SPEAK><prosody rate=\"150%\"> </prosody></SPEAK>", std::nullopt},
      {"\0Hello there."s, "Hello there."},
      {"General\x07news.\x7f", "General news."},
      {"<speak>Hi</speak>\x01", "Hi"},
  };
  for (const auto& c : cases) {
    FakeEngine engine;
    FakeAudio audio;
    std::shared_ptr<DirectNeuralSpeaker> speaker = make(engine, audio, prefix_.path(), log_);
    EXPECT_EQ(DirectNeuralSpeaker::hasSomethingToSay(c.text), c.said.has_value()) << c.text;
    EXPECT_EQ(speaker->synthesizeSamples("tovin", c.text).samples.empty(), !c.said) << c.text;
    speaker->speak("tovin", c.text, false);
    time_.runUntilIdle();
    Lines said;  // the second time from the memory cache
    for (const FakeEngine::Call& call : engine.calls()) said.push_back(call.text);
    const Lines expected = c.said ? Lines{*c.said} : Lines{};
    EXPECT_EQ(said, expected) << c.text;
    EXPECT_EQ(audio.pending().size(), expected.size()) << c.text;
    if (!c.said) {
      EXPECT_EQ(audio.calls(), Lines{}) << c.text;
    }
  }
  EXPECT_EQ(logs(LogLevel::Error), Lines{});
}

TEST_F(DirectNeuralSpeakerTest, OnlyTheLastInterruptingRequestPlays) {
  const std::string first = "First phrase.", second = "Second phrase, longer.";
  enum class When { beforeSynthesis, duringSynthesis, beforePlayback };
  const struct {
    const char* name;
    When when;
    size_t syntheses;
  } cases[] = {
      {"before the first is synthesised", When::beforeSynthesis, 1},
      {"while the first is synthesised", When::duringSynthesis, 2},
      {"between the first's synthesis and its playback", When::beforePlayback, 2},
  };
  for (const auto& c : cases) {
    FakeEngine engine;
    FakeAudio audio;
    std::shared_ptr<DirectNeuralSpeaker> speaker = make(engine, audio, prefix_.path(), log_);
    log_->clear();
    auto speakSecond = [&] { speaker->speak("halvin", second, true); };
    engine.onSynth([&](const std::string& piece) {
      if (piece != first) return;
      if (c.when == When::duringSynthesis) speakSecond();
      if (c.when == When::beforePlayback) playback_->post(speakSecond);
    });
    speaker->speak("tovin", first, true);
    if (c.when == When::beforeSynthesis) speakSecond();
    time_.runUntilIdle();

    EXPECT_EQ(engine.calls().size(), c.syntheses) << c.name;
    EXPECT_EQ(audio.calls(), (Lines{"make 1", "start 1", "schedule 1 " + std::to_string(samplesOf(second)),
                                    "play 1"}))
        << c.name;
    ASSERT_EQ(started().size(), 1u) << c.name;
    EXPECT_TRUE(started()[0].starts_with("DirectPlay started voice=Halvin")) << c.name;
  }
}

TEST_F(DirectNeuralSpeakerTest, AlertsSurviveStop) {
  const std::string preview = "A preview.", alert = "Pardon me! An alert.";
  const struct {
    const char* name;
    bool previewPlaysFirst;
    std::string stopDuring;
    Lines played;  // voices of the "DirectPlay started" lines
  } cases[] = {
      {"stop while the preview is synthesised", false, preview, {"Dorrick"}},
      {"stop while the alert is synthesised", true, alert, {"Quessa", "Dorrick"}},
  };
  for (const auto& c : cases) {
    FakeEngine engine;
    FakeAudio audio;
    std::shared_ptr<DirectNeuralSpeaker> speaker = make(engine, audio, prefix_.path(), log_);
    log_->clear();
    engine.onSynth([&](const std::string& piece) {
      if (piece == c.stopDuring) speaker->stop();
    });
    speaker->speak("quessa", preview, true);
    if (c.previewPlaysFirst) time_.runUntilIdle();
    speaker->speak("dorrick", alert, false);
    time_.runUntilIdle();

    Lines voices;
    for (const std::string& line : started()) voices.push_back(line.substr(25, line.find(' ', 25) - 25));
    EXPECT_EQ(voices, c.played) << c.name;
    EXPECT_EQ(audio.pending(), std::vector<size_t>{samplesOf(alert)}) << c.name;
  }
}

// A burst of 1,000 alerts while playback goes at its own pace: synthesis
// stays at most about kAlertLead ahead of what has played back, so the
// burst waits as text, and every alert plays, in the order spoken, one
// after another.
TEST_F(DirectNeuralSpeakerTest, AlertsAreSynthesisedABoundedTimeAheadOfPlayback) {
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) {
    std::string text = "Alert number " + std::to_string(i) + " ";
    text.resize(250, 'x');  // one piece of 25,000 samples
    texts.push_back(std::move(text));
  }
  for (const std::string& text : texts) speaker().speak("tovin", text, false);
  time_.runUntilIdle();
  const size_t ahead =
      static_cast<size_t>(DirectNeuralSpeaker::kAlertLead.count() * 24000) / samplesOf(texts[0]) +
      2;
  size_t played = 0;
  while (!audio_.pending().empty()) {
    ASSERT_LE(audio_.pending().size(), ahead) << played;
    ASSERT_LE(engine_.calls().size(), played + ahead) << played;
    finish();
    ++played;
  }
  EXPECT_EQ(played, texts.size());
  const std::vector<FakeEngine::Call> calls = engine_.calls();
  ASSERT_EQ(calls.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(calls[i].text, texts[i]);
  EXPECT_EQ(started().size(), texts.size());
}

// 240 characters: one piece, a minute of audio at 6,000 samples a character
// (as a 500-character alert is on a large model).
constexpr size_t kMinuteCharacterSamples = 6000;
std::string minuteAlert(int n) {
  std::string text = "Alert " + std::to_string(n) + " ";
  text.resize(240, 'x');
  return text;
}

// Two alerts of a minute each. The first cannot be held back (nothing plays
// yet); the second is synthesised while the first still plays, as soon as
// less than kAlertLead of it is left to play, so that it is ready before
// the first ends; never sooner, so no more audio waits than the lead and
// one alert. Each phrase logs one start and, once its last sample has
// played, one end, however many buffers it is scheduled in; the output
// runs until 3 s after the last.
TEST_F(DirectNeuralSpeakerTest, TheNextLongAlertIsSynthesisedWhileALongOneStillPlays) {
  engine_.samplesPerCharacter(kMinuteCharacterSamples);
  const std::string first = minuteAlert(1), second = minuteAlert(2);
  const size_t phrase = 240 * kMinuteCharacterSamples;
  const auto lead = static_cast<size_t>(DirectNeuralSpeaker::kAlertLead.count() * 24000);
  const auto longestBuffer = static_cast<size_t>(DirectNeuralSpeaker::kLongestBuffer.count() * 24000);
  const auto ends = [&] {
    Lines out;
    for (const std::string& line : log_->messages()) {
      if (line.starts_with("DirectPlay finished") || line.starts_with("DirectPlay failed")) {
        out.push_back(line);
      }
    }
    return out;
  };
  speaker().speak("tovin", first, false);
  speaker().speak("quessa", second, false);
  time_.runUntilIdle();
  ASSERT_EQ(engine_.calls().size(), 1u);
  ASSERT_EQ(started().size(), 1u);

  size_t played = 0;  // of the first
  while (engine_.calls().size() == 1) {
    const std::vector<size_t> pending = audio_.pending();
    ASSERT_FALSE(pending.empty()) << "the second alert waits";
    ASSERT_LT(played + pending.front(), phrase)
        << "the first alert played to its end before the second's synthesis";
    EXPECT_LE(pending.front(), longestBuffer);
    played += pending.front();
    time_.advance(seconds(0.5));
    EXPECT_TRUE(audio_.running(1));
    finish();
    EXPECT_EQ(ends(), Lines{}) << played;
  }
  const size_t left = phrase - played;
  EXPECT_LT(left, lead);
  EXPECT_GE(left + longestBuffer, lead);
  EXPECT_EQ(engine_.calls()[1].text, second);
  ASSERT_EQ(started().size(), 2u);
  size_t waiting = 0;
  for (size_t samples : audio_.pending()) waiting += samples;
  EXPECT_EQ(waiting, left + phrase);

  while (played < phrase) {
    EXPECT_EQ(ends(), Lines{});
    played += audio_.pending().front();
    finish();
  }
  EXPECT_EQ(ends(), Lines{"DirectPlay finished voice=Tovin"});
  while (!audio_.pending().empty()) finish();
  EXPECT_EQ(ends(), (Lines{"DirectPlay finished voice=Tovin", "DirectPlay finished voice=Quessa"}));
  EXPECT_EQ(started().size(), 2u);
  time_.advance(seconds(2.999));
  EXPECT_TRUE(audio_.running(1));
  time_.advance(seconds(0.001));
  EXPECT_FALSE(audio_.running(1));
}

// A long phrase, at its own rate or another, plays in buffers of at most
// kLongestBuffer that hold it whole, in one "DirectPlay started" line.
TEST_F(DirectNeuralSpeakerTest, ALongPhrasePlaysInBuffersThatHoldItWhole) {
  const auto longestBuffer = static_cast<size_t>(DirectNeuralSpeaker::kLongestBuffer.count() * 24000);
  const std::string text = minuteAlert(1);
  for (const std::string& request :
       {text, "<speak><prosody rate=\"150%\">" + text + "</prosody></speak>",
        "<speak><prosody rate=\"70%\">" + text + "</prosody></speak>"}) {
    FakeEngine engine;
    engine.samplesPerCharacter(kMinuteCharacterSamples);
    FakeAudio audio;
    auto log = std::make_shared<platform::MemoryLogSink>();
    std::shared_ptr<DirectNeuralSpeaker> speaker = make(engine, audio, prefix_.path(), log);
    const SynthesisResult whole = speaker->synthesizeSamples("tovin", request);
    for (bool interrupt : {true, false}) {
      audio.clearCalls();
      speaker->speak("tovin", request, interrupt);
      time_.runUntilIdle();
      size_t scheduled = 0;
      for (size_t samples : audio.pending()) {
        EXPECT_LE(samples, longestBuffer) << request;
        scheduled += samples;
      }
      EXPECT_EQ(scheduled, whole.samples.size()) << request;
      EXPECT_EQ(audio.pending().size(), (whole.samples.size() + longestBuffer - 1) / longestBuffer)
          << request;
      char started[160];
      std::snprintf(started, sizeof started,
                    "DirectPlay started voice=Tovin samples=%zu rms=%.4f duration_s=%.2f rate=24000Hz",
                    whole.samples.size(), whole.rms, static_cast<double>(whole.samples.size()) / 24000);
      EXPECT_EQ(log->messages(LogLevel::Default).back(), started)
          << request;
      speaker->stop();
      time_.runUntilIdle();
    }
  }
}

// A long phrase cut short partway, by the sound server going away or by a
// rebuilt output: one error line for the phrase, not one for each buffer
// it lost, and no end.
TEST_F(DirectNeuralSpeakerTest, ALongPhraseCutShortLogsOneFailure) {
  const struct {
    const char* name;
    bool serverGone;
    std::string error;
  } cases[] = {
      {"the sound server went away", true, "DirectPlay failed voice=Tovin: Connection terminated"},
      {"the output was rebuilt", false, "DirectPlay failed voice=Tovin: the audio output changed"},
  };
  for (const auto& c : cases) {
    FakeEngine engine;
    engine.samplesPerCharacter(kMinuteCharacterSamples);
    FakeAudio audio;
    auto log = std::make_shared<platform::MemoryLogSink>();
    std::shared_ptr<DirectNeuralSpeaker> speaker = make(engine, audio, prefix_.path(), log);
    speaker->speak("tovin", minuteAlert(1), false);
    speaker->speak("quessa", "Later.", false);
    time_.runUntilIdle();
    ASSERT_TRUE(audio.finishNext()) << c.name;
    time_.runUntilIdle();
    if (c.serverGone) {
      audio.fail(1, "Connection terminated");
    } else {
      // The next phrase rebuilds the output once the lead lets it come.
      audio.changeConfiguration(1);
      while (engine.calls().size() < 2) {
        ASSERT_TRUE(audio.finishNext()) << c.name;
        time_.runUntilIdle();
      }
    }
    time_.runUntilIdle();
    EXPECT_EQ(log->messages(LogLevel::Error), Lines{c.error}) << c.name;
    EXPECT_EQ(audio.pending(), std::vector<size_t>{6 * kMinuteCharacterSamples}) << c.name;  // "Later."
    for (const std::string& line : log->messages(LogLevel::Default)) {
      EXPECT_FALSE(line.starts_with("DirectPlay finished voice=Tovin")) << c.name;
    }
  }
}

TEST_F(DirectNeuralSpeakerTest, StopsTheOutputThreeSecondsAfterTheLastBufferPlayedBack) {
  const std::string a = "Hello there.", b = "General news.";
  speak("tovin", a, false);
  speak("tovin", b, false);
  EXPECT_EQ(audio_.calls(), (Lines{"make 1", "start 1", "schedule 1 1200", "play 1", "schedule 1 1300"}));
  const std::vector<float> levelled = normalizeLoudness(FakeEngine::defaultReply(a).samples);
  char rms[32];
  std::snprintf(rms, sizeof rms, "%.4f", rootMeanSquare(levelled));
  EXPECT_EQ(started()[0],
            "DirectPlay started voice=Tovin samples=1200 rms=" + std::string(rms) +
                " duration_s=0.05 rate=24000Hz");

  finish();
  EXPECT_EQ(logs(LogLevel::Default).back(), "DirectPlay finished voice=Tovin");
  time_.advance(seconds(1.0));
  finish();
  time_.advance(seconds(2.999));
  EXPECT_TRUE(audio_.running(1));  // 4 s after the first, not yet 3 s after the second
  time_.advance(seconds(0.001));
  EXPECT_FALSE(audio_.running(1));
  EXPECT_EQ(audio_.calls().back(), "stop 1");

  // A phrase 2 s after the last one finished plays on the running output,
  // and the pending stop goes.
  audio_.clearCalls();
  speak("tovin", a, false);
  EXPECT_EQ(audio_.calls(), (Lines{"start 1", "schedule 1 1200", "play 1"}));
  finish();
  time_.advance(seconds(2.0));
  audio_.clearCalls();
  speak("tovin", b, false);
  EXPECT_EQ(audio_.calls(), Lines{"schedule 1 1300"});
  time_.advance(seconds(1.5));
  EXPECT_TRUE(audio_.running(1));
  finish();
  time_.advance(seconds(3.0));
  EXPECT_EQ(audio_.calls(), (Lines{"schedule 1 1300", "stop 1"}));
}

TEST_F(DirectNeuralSpeakerTest, StopDropsWhatIsPlayingAndKeepsTheOutputRunning) {
  speak("tovin", "Hello there.", false);
  speak("tovin", "General news.", false);
  speaker().stop();
  time_.runUntilIdle();
  EXPECT_EQ(audio_.calls().back(), "player stop 1");
  EXPECT_TRUE(audio_.pending().empty());
  time_.advance(seconds(10.0));
  EXPECT_TRUE(audio_.running(1));
  for (const std::string& line : logs(LogLevel::Default)) EXPECT_FALSE(line.starts_with("DirectPlay finished"));

  // The dropped buffers no longer count: the next one alone arms the stop.
  speak("linnow", "Later.", false);
  EXPECT_EQ(audio_.calls().back(), "play 1");
  finish();
  EXPECT_EQ(logs(LogLevel::Default).back(), "DirectPlay finished voice=Linnow");
  time_.advance(seconds(3.0));
  EXPECT_FALSE(audio_.running(1));
}

TEST_F(DirectNeuralSpeakerTest, AConfigurationChangeRebuildsTheOutputForTheNextPhrase) {
  speak("tovin", "Hello there.", false);
  audio_.changeConfiguration(1);
  time_.runUntilIdle();
  EXPECT_EQ(audio_.calls().back(), "play 1");  // only marked

  audio_.clearCalls();
  speak("tovin", "General news.", false);
  EXPECT_EQ(audio_.calls(), (Lines{"player stop 1", "stop 1", "destroy 1", "make 2", "start 2",
                                   "schedule 2 1300", "play 2"}));
  EXPECT_EQ(audio_.observers(), 1u);
  // The buffer the old output dropped is a phrase cut short, not a finished
  // one; it counts down too, so the new output stops once its own buffer
  // has played.
  EXPECT_EQ(logs(LogLevel::Error), Lines{"DirectPlay failed voice=Tovin: the audio output changed"});
  finish();
  time_.advance(seconds(3.0));
  EXPECT_FALSE(audio_.running(2));
}

// The sound server goes away while phrases play or wait: each is reported
// failed with the reason, never finished; the next phrase plays on a new
// output.
TEST_F(DirectNeuralSpeakerTest, AFailedOutputFailsItsPhrasesAndTheNextPhrasePlaysOnANewOutput) {
  speak("tovin", "Hello there.", false);
  speak("quessa", "General news.", false);
  audio_.fail(1, "Connection terminated");
  time_.runUntilIdle();
  EXPECT_EQ(logs(LogLevel::Error), (Lines{"DirectPlay failed voice=Tovin: Connection terminated",
                                          "DirectPlay failed voice=Quessa: Connection terminated"}));
  for (const std::string& line : logs(LogLevel::Default)) EXPECT_FALSE(line.starts_with("DirectPlay finished"));

  audio_.clearCalls();
  speak("linnow", "Later.", false);
  EXPECT_EQ(audio_.calls(), (Lines{"player stop 1", "stop 1", "destroy 1", "make 2", "start 2", "schedule 2 600",
                                   "play 2"}));
  EXPECT_EQ(audio_.observers(), 1u);
  finish();
  EXPECT_EQ(logs(LogLevel::Default).back(), "DirectPlay finished voice=Linnow");
  EXPECT_EQ(logs(LogLevel::Error).size(), 2u);
  // The failed phrases no longer count: the output stops 3 s after the last.
  time_.advance(seconds(3.0));
  EXPECT_FALSE(audio_.running(2));
}

TEST_F(DirectNeuralSpeakerTest, AFailedStartLeavesNothingBehindAndTheNextPhraseTriesAgain) {
  audio_.failStarts("No such device");
  speak("tovin", "Hello there.", false);
  EXPECT_EQ(audio_.calls(), (Lines{"make 1", "start 1", "destroy 1"}));
  EXPECT_EQ(logs(LogLevel::Error), Lines{"AVAudioEngine start failed: No such device"});
  EXPECT_EQ(audio_.observers(), 0u);
  EXPECT_TRUE(started().empty());

  audio_.clearCalls();
  speak("tovin", "Hello there.", false);
  EXPECT_EQ(audio_.calls(), (Lines{"make 2", "start 2", "schedule 2 1200", "play 2"}));
  EXPECT_EQ(audio_.observers(), 1u);
}

// No sound server (a burst of alerts at login, over SSH): every alert asks
// the server again and, refused, is passed over before its synthesis; the
// refusal is logged once while its cause lasts. Once a server answers, the
// next alert plays, a phrase of the cache as well as a new one.
TEST_F(DirectNeuralSpeakerTest, WithoutASoundServerAlertsArePassedOverUnsynthesisedAndTheRefusalLoggedOnce) {
  std::optional<std::string> refusal = "Connection refused";
  int connections = 0;
  speaker_ = DirectNeuralSpeaker::create(
      {*synth_, *playback_, *utility_, time_,
       platform::soundServerOutputFactory([&](const platform::AudioFormat& format, std::string& error) {
         ++connections;
         if (refusal) {
           error = *refusal;
           return std::unique_ptr<platform::AudioOutput>();
         }
         return audio_.factory()(format);
       }),
       engine_.api(), prefix_.path(), std::nullopt, log_});
  const std::string cached = "Hello there.", news = "General news.";
  const std::string refused = "AVAudioEngine start failed: Connection refused";
  ASSERT_FALSE(speaker().synthesizeSamples("tovin", cached).samples.empty());
  ASSERT_EQ(engine_.calls().size(), 1u);

  for (int i = 0; i < 3; ++i) speaker().speak("tovin", "Alert " + std::to_string(i) + ".", false);
  speaker().speak("tovin", cached, false);
  time_.runUntilIdle();
  EXPECT_EQ(connections, 4);
  EXPECT_EQ(engine_.calls().size(), 1u);
  EXPECT_EQ(logs(LogLevel::Error), Lines{refused});
  EXPECT_TRUE(started().empty());

  refusal.reset();
  speak("tovin", cached, false);
  speak("tovin", news, false);
  EXPECT_EQ(audio_.calls(), (Lines{"make 1", "start 1", "schedule 1 1200", "play 1", "schedule 1 1300"}));
  EXPECT_EQ(engine_.calls().size(), 2u);
  finish();
  finish();

  // The server goes away again: said again, once, and once more for
  // another cause.
  audio_.fail(1, "Connection terminated");
  refusal = "Connection refused";
  speak("tovin", "Alert 3.", false);
  speak("tovin", "Alert 4.", false);
  refusal = "Host is down";
  speak("tovin", "Alert 5.", false);
  EXPECT_EQ(logs(LogLevel::Error), (Lines{refused, refused, "AVAudioEngine start failed: Host is down"}));
  EXPECT_EQ(engine_.calls().size(), 2u);
  EXPECT_EQ(connections, 8);
}

// An alert whose synthesis gives nothing (here the engine cannot load)
// leaves no output running for it.
TEST_F(DirectNeuralSpeakerTest, AnAlertWithoutAudioStopsTheOutputStartedForIt) {
  engine_.failCreate("bad weights");
  speak("tovin", "Hello there.", false);
  EXPECT_EQ(audio_.calls(), (Lines{"make 1", "start 1"}));
  time_.advance(seconds(3.0));
  EXPECT_FALSE(audio_.running(1));
  EXPECT_TRUE(started().empty());
}

// Distinct long alerts, one after another: the phrase cache in memory holds
// at most 16 MiB, and no phrase of more than 50 s at all.
TEST_F(DirectNeuralSpeakerTest, TheMemoryCacheKeepsWithinItsBytesAndLongestPhrase) {
  engine_.samplesPerCharacter(5000);
  const auto alert = [](int n, size_t characters) {
    std::string text = "Alert " + std::to_string(n) + " ";
    text.resize(characters, 'x');
    return text;
  };
  // 240 characters: 1,200,000 samples (4.8 MB), 50 s, the longest phrase
  // kept. Three fit in 16 MiB; the fourth pushes the oldest out.
  for (int n = 0; n < 4; ++n) ASSERT_FALSE(speaker().synthesizeSamples("tovin", alert(n, 240)).cached);
  for (int n = 3; n >= 1; --n) EXPECT_TRUE(speaker().synthesizeSamples("tovin", alert(n, 240)).cached) << n;
  EXPECT_FALSE(speaker().synthesizeSamples("tovin", alert(0, 240)).cached);

  const std::string longer = alert(4, 241);
  EXPECT_FALSE(speaker().synthesizeSamples("tovin", longer).cached);
  EXPECT_FALSE(speaker().synthesizeSamples("tovin", longer).cached);
  EXPECT_EQ(engine_.calls().size(), 7u);
}

TEST_F(DirectNeuralSpeakerTest, AFailedRestartRebuildsAtOnce) {
  speak("tovin", "Hello there.", false);
  finish();
  time_.advance(seconds(3.0));
  ASSERT_FALSE(audio_.running(1));

  audio_.clearCalls();
  audio_.failStarts("Device busy");
  speak("tovin", "Hello there.", false);
  EXPECT_EQ(logs(LogLevel::Error), Lines{"AVAudioEngine restart failed: Device busy; rebuilding"});
  EXPECT_EQ(audio_.calls(), (Lines{"start 1", "player stop 1", "stop 1", "destroy 1", "make 2", "start 2",
                                   "schedule 2 1200", "play 2"}));
  EXPECT_EQ(audio_.observers(), 1u);
}

}  // namespace
}  // namespace quorrel
