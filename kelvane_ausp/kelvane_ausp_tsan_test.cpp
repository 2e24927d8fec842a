// Several threads on one engine handle: the handle's mutex lets one call in
// at a time, and every call succeeds. The thread count may change at any
// moment beside them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelvane_ausp/engine.h"
#include "kelvane_ausp/kelvane_ausp.h"
#include "kelvane_ausp/scripted_synth_test_util.h"
#include "tools/make_model/model_maker.h"

namespace kelvane_ausp {
namespace {

// Engines are never released; kept here they stay reachable.
KelvaneEngine* g_engines[4];

std::vector<float> say(KelvaneEngine* engine, const char* voice, const char* text, int32_t& rc) {
  float* out = nullptr;
  size_t count = 0;
  char err[256] = "";
  rc = kelvane_ausp_synth(engine, voice, text, &out, &count, err, sizeof err);
  EXPECT_EQ(rc, KELVANE_AUSP_OK) << err;
  std::vector<float> samples(out, out + count);
  kelvane_ausp_free_pcm(out, count);
  return samples;
}

TEST(Threads, CallsOnOneHandleAreSerialised) {
  auto owned = std::make_unique<fakes::ScriptedSynth>(fakes::ScriptedSynth::Mode::kSamples);
  const fakes::ScriptedSynth* scripted = owned.get();
  KelvaneEngine* engine = g_engines[0] = TEST_engine_with(std::move(owned));
  std::vector<std::thread> threads;
  std::vector<int32_t> codes(6 * 5, -99);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) say(engine, "Arvelle", "Hello.", codes[t * 5 + i]);
    });
  }
  for (std::thread& th : threads) th.join();
  for (int32_t rc : codes) EXPECT_EQ(rc, KELVANE_AUSP_OK);
  EXPECT_EQ(scripted->max_in_flight(), 1);
}

TEST(Threads, RealEngineServesEveryThread) {
  auto model = vask::model_maker::TempModel::create();
  ASSERT_TRUE(model.ok()) << model.error().to_string();
  char err[512] = "";
  KelvaneEngine* engine = g_engines[1] = kelvane_ausp_create(model->dir().c_str(), err, sizeof err);
  ASSERT_NE(engine, nullptr) << err;

  const char* const voices[] = {"Arvelle", "Tovin", "Halvin"};
  constexpr int kThreads = 3;
  std::vector<std::vector<float>> got(kThreads);
  std::vector<int32_t> codes(kThreads, -99);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { got[t] = say(engine, voices[t], "Good morning.", codes[t]); });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(codes[t], KELVANE_AUSP_OK);
    // Each thread heard its own voice, exactly as the same call alone.
    int32_t rc;
    EXPECT_EQ(got[t], say(engine, voices[t], "Good morning.", rc)) << voices[t];
  }
}

// Syntheses on one handle and on two, while another thread keeps changing
// the thread count: every call succeeds with the samples of a call alone.
TEST(Threads, ThreadCountChangesBesideSyntheses) {
  auto model = vask::model_maker::TempModel::create();
  ASSERT_TRUE(model.ok()) << model.error().to_string();
  char err[512] = "";
  for (int i : {2, 3}) {
    g_engines[i] = kelvane_ausp_create(model->dir().c_str(), err, sizeof err);
    ASSERT_NE(g_engines[i], nullptr) << err;
  }
  int32_t rc;
  const std::vector<float> alone = say(g_engines[2], "Tovin", "Good morning.", rc);
  ASSERT_FALSE(alone.empty());

  for (int handles : {1, 2}) {
    SCOPED_TRACE(handles);
    std::atomic<bool> done{false};
    std::thread resizer([&] {
      for (size_t n = 1; !done.load(); n = n % 4 + 1) kelvane_ausp_set_threads(n);
    });
    constexpr int kSpeakers = 2;
    std::vector<std::vector<float>> got(kSpeakers);
    std::vector<int32_t> codes(kSpeakers, -99);
    std::vector<std::thread> speakers;
    for (int t = 0; t < kSpeakers; ++t) {
      speakers.emplace_back([&, t] {
        got[t] = say(g_engines[2 + t % handles], "Tovin", "Good morning.", codes[t]);
      });
    }
    for (std::thread& th : speakers) th.join();
    done = true;
    resizer.join();
    for (int t = 0; t < kSpeakers; ++t) {
      EXPECT_EQ(codes[t], KELVANE_AUSP_OK);
      EXPECT_EQ(got[t], alone) << "speaker " << t;
    }
  }
  kelvane_ausp_set_threads(1);
}

}  // namespace
}  // namespace kelvane_ausp
