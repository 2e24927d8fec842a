// End to end: quorrel-provider-host loads the plug-in from a folder laid out
// as installed (the plug-in beside Resources/kelvane-31m-en, here the tiny
// generated model), speaks a request and writes a WAV whose samples are the
// speech core's for the same voice and text.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/run_program.h"
#include "platform/testing/temp_dir.h"
#include "speech/core/sample_processing.h"
#include "speech/core/testing/core_samples.h"
#include "tools/make_model/model_maker.h"
#include "tools/vask_say/wav.h"


namespace quorrel {
namespace {
namespace fs = std::filesystem;

std::string readFile(const fs::path& p) { return platform::testing::fileContents(p); }

using HostRun = platform::testing::ProgramRun;

class ProviderHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = vask::model_maker::TempModel::create();
    ASSERT_TRUE(made.ok());
    model_ = new vask::model_maker::TempModel(std::move(*made));
  }
  static void TearDownTestSuite() { delete model_; }

  void SetUp() override {
    plugin_ = root_ / "QuorrelSpeechProvider" / "QuorrelSpeechProvider.so";
    fs::create_directories(plugin_.parent_path() / "Resources");
    fs::copy_file(QUORREL_PROVIDER_PLUGIN, plugin_);
    fs::create_directory_symlink(model_->dir(), plugin_.parent_path() / "Resources" / "kelvane-31m-en");
  }

  // Runs the host with `args` after the plug-in and output options.
  HostRun host(std::vector<std::string> args) {
    std::vector<std::string> argv = {QUORREL_PROVIDER_HOST, "--plugin", plugin_.string(), "--out",
                                     (root_ / "out.wav").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(std::move(argv));
  }

  HostRun run(std::vector<std::string> argv) {
    return platform::testing::runProgram(
        std::move(argv),
        platform::testing::environmentWith(
            {"HOME=" + root_.string(), "XDG_CACHE_HOME=" + (root_ / "caches").string()},
            {"HOME=", "XDG_"}));
  }

  // The samples the speech core gives for the voice and request, on one
  // engine for the whole test (an engine is never released).
  static std::vector<float> coreSamples(const std::string& voice, const std::string& request) {
    return testing::coreSamples(model_->dir(), voice, request);
  }

  std::string wav() { return readFile(root_ / "out.wav"); }

  static inline vask::model_maker::TempModel* model_ = nullptr;
  platform::testing::TempDir dir_;
  const fs::path root_ = dir_.path();
  fs::path plugin_;
};

std::string summary(const std::vector<float>& samples, uint64_t completedCall) {
  char line[128];
  std::snprintf(line, sizeof line, "samples=%zu rms=%.4f completed_call=%llu\n", samples.size(),
                static_cast<double>(rootMeanSquare(samples)), static_cast<unsigned long long>(completedCall));
  return line;
}

std::string wavOf(const std::vector<float>& samples) {
  return vask::say::wav_bytes(samples, 24000).value();
}

TEST_F(ProviderHostTest, ListsVoicesAndSpeaksARequestIntoAWav) {
  const std::string request = "<speak>Hello there. <break/> This is the provider speaking.</speak>";
  const std::vector<float> expected = coreSamples("Tovin", request);
  ASSERT_GT(expected.size(), 1024u);

  const HostRun run = host({"--voice", "com.tanwhisk.quorrel.provider.tovin", request});
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 7u) << run.out;
  EXPECT_EQ(got[1],
            "voice tovin name=\"Tovin (Neural)\" gender=male languages=en-US "
            "supported=en-US,en-GB,en-AU version=1.0.0 size=65000000");
  EXPECT_EQ(got[6] + "\n", summary(expected, (expected.size() + 511) / 512));
  EXPECT_EQ(wav(), wavOf(expected));
  EXPECT_NE(run.err.find("synthesizeSpeechRequest voiceID=com.tanwhisk.quorrel.provider.tovin "
                         "resolved=Tovin"),
            std::string::npos)
      << run.err;

  // A new process finds the phrase in the extension's own disk cache.
  const HostRun again = host({"--voice", "com.tanwhisk.quorrel.provider.tovin", request});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("disk_cache_hit voice=Tovin"), std::string::npos) << again.err;
  EXPECT_EQ(wav(), wavOf(expected));
  EXPECT_FALSE(fs::is_empty(root_ / "caches" / "com.tanwhisk.quorrel.provider" / "phrases"));
}

TEST_F(ProviderHostTest, CancelsOrSendsASecondRequestAfterSomeCalls) {
  const std::string first = "The first request is long enough to span a few render calls.";
  const std::string second = "Then a second one.";
  const std::vector<float> a = coreSamples("Linnow", first), b = coreSamples("Linnow", second);
  ASSERT_GT(a.size(), 512u);
  std::vector<float> switched(a.begin(), a.begin() + 512);
  switched.insert(switched.end(), b.begin(), b.end());

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<float> heard;
    uint64_t completedCall;
  };
  const Case cases[] = {
      {"cancel after one call", {"--cancel-after", "1"}, {a.begin(), a.begin() + 512}, 2},
      {"second request after one call",
       {"--second-after", "1", "--second-text", second},
       switched,
       1 + (b.size() + 511) / 512},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--voice", "linnow", "--frames", "512"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(first);
    const HostRun run = host(args);
    ASSERT_EQ(run.status, 0) << c.name << run.err;
    EXPECT_NE(run.out.find(summary(c.heard, c.completedCall)), std::string::npos) << c.name << run.out;
    EXPECT_EQ(wav(), wavOf(c.heard)) << c.name;
  }
}

// A speak request around nothing ends at the first render call with no
// sound, and needs no engine: the extension never speaks its tags.
TEST_F(ProviderHostTest, ARequestWithNothingToSayEndsAtOnceUnspoken) {
  for (const char* request : {"<speak></speak>", "<speak> </speak>", "<speak> <!-- c --> </speak>",
                              "<speak><mark name=\"a\"/></speak>", "<speak><audio>x</audio></speak>"}) {
    const HostRun run = host({request});
    ASSERT_EQ(run.status, 0) << request << run.err;
    EXPECT_NE(run.out.find(summary({}, 1)), std::string::npos) << request << run.out;
    EXPECT_TRUE(wav() == wavOf({})) << request;  // a WAV without samples
    EXPECT_EQ(run.err.find("Loaded Kelvane"), std::string::npos) << request << run.err;
  }
}

// The WAV holds exactly what the unit delivered: when the last piece of a
// text fails, the result ends in the silence that followed the piece
// before, and that silence is speech's too.
TEST_F(ProviderHostTest, WritesExactlyTheSamplesTheUnitDelivered) {
  // Two pieces: a sentence, then faces, for which the engine has nothing
  // to say.
  std::string request = "This sentence is the first piece, long enough to end one at its full stop.";
  for (int i = 0; i < 120; ++i) request += " \xF0\x9F\x99\x82";
  const std::vector<float> expected = coreSamples("Arvelle", request);
  ASSERT_GE(expected.size(), kPhraseSilenceSamples);
  ASSERT_EQ(std::vector<float>(expected.end() - kPhraseSilenceSamples, expected.end()),
            std::vector<float>(kPhraseSilenceSamples, 0.0f));

  const HostRun run = host({request});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("kelvane_ausp_synth rc=-2"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find(summary(expected, (expected.size() + 511) / 512)), std::string::npos) << run.out;
  EXPECT_EQ(wav(), wavOf(expected));
}

// A host that releases its unit and returns from main exits cleanly, whether
// the extension was loading the engine, synthesising or delivering, and
// whether the phrase was cached.
TEST_F(ProviderHostTest, AHostThatReleasesAndReturnsExitsCleanly) {
  const std::string cached = "A phrase said before.";
  ASSERT_EQ(host({cached}).status, 0);
  struct Run {
    const char* renderCalls;
    const char* waitMs;  // then release and return: the engine loads or speaks meanwhile
    const char* cancel;
    bool cached;
  };
  const Run runs[] = {
      {"0", "2", "1", false}, {"0", "3", "0", false}, {"0", "4", "1", false}, {"0", "5", "0", false},
      {"0", "2", "0", true},  {"0", "3", "1", true},  {"0", "4", "0", true},  {"0", "5", "1", true},
      {"3", "0", "1", false},
  };
  for (const Run& r : runs) {
    const std::string text = r.cached ? cached : "Phrase number " + std::string(r.waitMs) + r.cancel + ".";
    const HostRun client =
        run({QUORREL_PROVIDER_C_CLIENT, plugin_.string(), text, r.renderCalls, r.waitMs, r.cancel});
    EXPECT_EQ(client.status, 0) << r.renderCalls << " calls, " << r.waitMs << " ms: " << client.err;
  }
}

TEST_F(ProviderHostTest, ReportsAPluginThatCannotLoad) {
  fs::remove(plugin_);
  const HostRun run = host({"Hello."});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot load"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace quorrel
