/*
 * Exercises the exported C functions first against a scripted synthesizer, which shows exactly
 * what crosses the interface, and then against real engines built from a tiny generated model.
 * Many of the calls go through synth(), which also checks the rules for the output pointer and
 * count on each result. The fixture makes one model, one scratch folder and one engine for its
 * whole suite, and tests that need a damaged or changing folder work on copies. The thread count
 * belongs to the whole process, so tests that raise it set it back to 1 at their end.
 */
#include "kelvane_ausp/kelvane_ausp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kelvane_ausp/bundled_voices.h"
#include "kelvane_ausp/engine.h"
#include "kelvane_ausp/message.h"
#include "kelvane_ausp/scripted_synth_test_util.h"
#include "tensor/pool.h"
#include "tools/make_model/model_maker.h"
#include "vask/src/tts_model.h"

namespace kelvane_ausp {
namespace {

namespace fs = std::filesystem;

// The unknown-voice message is compared as a whole, so the order and the separators count as well
// as the names.
constexpr const char* kVoiceList = "Arvelle, Dorrick, Halvin, Linnow, Quessa, Tovin";

// Engines are never released; keeping them here keeps them reachable for
// the leak checker.
KelvaneEngine* g_engines[16];
size_t g_engine_count = 0;
// Returns its argument, so it can wrap a create call. Null comes back unrecorded for the caller to
// check, and once all 16 slots are taken further engines are passed on without being stored.
KelvaneEngine* keep(KelvaneEngine* e) {
  if (e != nullptr && g_engine_count < std::size(g_engines)) g_engines[g_engine_count++] = e;
  return e;
}

// What one synth call returned.
struct Said {
  int32_t rc;
  // A copy made before the buffer is given back; stays empty on failure.
  std::vector<float> samples;
  std::string err;
  bool null_out;  // the stored pointer was null
};

// Makes one call and turns its raw outputs into a Said. The outputs start with recognisable junk,
// so that three outcomes can be told apart: untouched after a null argument, reset to null and 0
// after another failure, and on success a null pointer exactly when the count is 0.
Said synth(KelvaneEngine* engine, const char* voice, const char* text) {
  float* out = reinterpret_cast<float*>(0x1);  // must be overwritten
  size_t count = 12345;
  // Still there afterwards if the call wrote no message, which is what a successful call is
  // expected to do.
  char err[512] = "untouched";
  Said s;
  s.rc = kelvane_ausp_synth(engine, voice, text, &out, &count, err, sizeof err);
  s.null_out = out == nullptr;
  if (s.rc == KELVANE_AUSP_OK && out != nullptr) s.samples.assign(out, out + count);
  if (s.rc == KELVANE_AUSP_NULL_ARGUMENT) {
    EXPECT_TRUE(out == reinterpret_cast<float*>(0x1) && count == 12345) << "outputs touched";
  } else if (s.rc != KELVANE_AUSP_OK) {
    EXPECT_TRUE(out == nullptr && count == 0) << "outputs not reset on " << s.rc;
  } else {
    EXPECT_EQ(out == nullptr, count == 0);
    // Also reached with null and 0 after an empty result, which the function has to accept.
    kelvane_ausp_free_pcm(out, count);
  }
  s.err = err;
  return s;
}

TEST(WriteErr, CutsTerminatesAndReplacesZeros) {
  struct Case {
    std::string message;
    size_t err_len;
    std::string want;  // the bytes before the NUL
  };
  // A length of 10 leaves room for nine bytes and the NUL, hence "null poin". The message has 21
  // bytes, so 22 is the exact fit and 100 changes nothing.
  const Case cases[] = {
      {"null pointer argument", 10, "null poin"},
      {"null pointer argument", 1, ""},
      {"null pointer argument", 22, "null pointer argument"},
      {"null pointer argument", 100, "null pointer argument"},
      {std::string("a\0b\0", 4), 100, "a b "},
      {std::string("a\0b", 3), 3, "a "},
      {"h\xc3\xa9llo", 3, "h\xc3"},  // bytes, even inside a character
      {"", 5, ""},
  };
  for (const Case& c : cases) {
    char buf[128];
    // The fill shows how far the write went: the byte after the NUL must still be an x.
    std::memset(buf, 'x', sizeof buf);
    write_err(c.message, buf, c.err_len);
    EXPECT_EQ(std::string(buf, c.want.size()), c.want);
    EXPECT_EQ(buf[c.want.size()], '\0');
    EXPECT_EQ(buf[c.want.size() + 1], 'x') << "wrote past the message";
  }
  // With a length of 0 there is no room even for a NUL, so the first byte must survive too.
  char buf[4] = {'x', 'x', 'x', 'x'};
  write_err("message", buf, 0);
  EXPECT_EQ(std::string(buf, 4), "xxxx");
  write_err("message", nullptr, 100);  // nothing to write into
}

TEST(SetThreads, ClampsThePoolSize) {
  // 0 is raised to 1 and everything above 8 is lowered to 8. The largest size_t must be clamped
  // before it is narrowed, since as an int it would become -1.
  const std::pair<size_t, int> cases[] = {{0, 1}, {1, 1}, {4, 4}, {8, 8}, {9, 8}, {100, 8},
                                          {std::numeric_limits<size_t>::max(), 8}};
  for (const auto& [n, want] : cases) {
    kelvane_ausp_set_threads(n);
    EXPECT_EQ(tensor::Pool::global().size(), want) << n;
  }
  // Leaves the shared pool at one thread for the tests that follow.
  kelvane_ausp_set_threads(1);
}

TEST(FreePcm, IgnoresNullAndEmpty) {
  kelvane_ausp_free_pcm(nullptr, 0);
  kelvane_ausp_free_pcm(nullptr, 10);
  // This variable was never allocated by the engine, so the count has to decide before the pointer
  // is used.
  float f = 0;
  kelvane_ausp_free_pcm(&f, 0);  // a zero count releases nothing
}

using fakes::ScriptedSynth;

TEST(Synth, HandsOverTheSamplesAndSetsOnlyTheVoice) {
  auto owned = std::make_unique<ScriptedSynth>(ScriptedSynth::Mode::kSamples);
  // The engine takes ownership below. The raw pointer stays usable because a kept engine is never
  // released.
  ScriptedSynth* scripted = owned.get();
  KelvaneEngine* engine = keep(TEST_engine_with(std::move(owned)));
  // 16000 is the script's own rate, so the handle must have taken it from the synthesizer.
  EXPECT_EQ(engine->sample_rate, 16000u);

  // White space is trimmed at both ends, including the ideographic space U+3000, while the space
  // between the words stays.
  const Said s = synth(engine, "Tovin", " \t Hello there. \n\u3000");
  ASSERT_EQ(s.rc, KELVANE_AUSP_OK);
  EXPECT_EQ(s.samples, (std::vector<float>{0.5f, -0.25f, 1.0f}));
  EXPECT_EQ(s.err, "untouched");
  EXPECT_EQ(scripted->last_text_, "Hello there.");
  const vask::synth::SpeechOptions& o = scripted->last_options_;
  EXPECT_EQ(o.voice, "Tovin");
  // Any one of these options being set makes the whole expression true, so a single check covers
  // them all.
  EXPECT_FALSE(o.seed || o.max_tokens || o.modules || o.temperature || o.cfg_coef);

  // The voice falls back to the default when it is absent, not UTF-8 or
  // only white space; otherwise it passes unchanged.
  const std::pair<const char*, std::string> voices[] = {
      {nullptr, "Arvelle"}, {"\xff\xfe", "Arvelle"}, {"  \t", "Arvelle"}, {"", "Arvelle"},
      {" Tovin", " Tovin"}, {"tovin", "tovin"},      {"\xe2\x80\x83", "Arvelle"}};
  // The last entry is U+2003, an em space, so blank means more than ASCII white space. " Tovin"
  // keeps its space: blankness only selects the default, and a voice name is not trimmed as the
  // text is.
  for (const auto& [voice, want] : voices) {
    ASSERT_EQ(synth(engine, voice, "Hi.").rc, KELVANE_AUSP_OK);
    EXPECT_EQ(scripted->last_options_.voice, want);
  }

  // A result without samples counts as success and gives a null pointer, not an error.
  KelvaneEngine* empty = keep(TEST_engine_with(std::make_unique<ScriptedSynth>(ScriptedSynth::Mode::kEmpty)));
  const Said none = synth(empty, nullptr, "Hi.");
  EXPECT_EQ(none.rc, KELVANE_AUSP_OK);
  EXPECT_TRUE(none.null_out);
}

// The script throws std::bad_alloc, which must come out of the C function as a code. The first
// call reports KELVANE_AUSP_INTERNAL. The script would throw again if it were reached, so the
// different code of the later calls shows that they stop at the poisoned lock.
TEST(Synth, AnInternalFailurePoisonsTheEngine) {
  KelvaneEngine* engine = keep(TEST_engine_with(std::make_unique<ScriptedSynth>(ScriptedSynth::Mode::kThrow)));
  const Said first = synth(engine, nullptr, "Hi.");
  EXPECT_EQ(first.rc, KELVANE_AUSP_INTERNAL);
  EXPECT_EQ(first.err, "panic inside kelvane_ausp_synth");
  // Asked twice, because reporting the poisoned state must not clear it.
  for (int i = 0; i < 2; ++i) {
    const Said later = synth(engine, "Arvelle", "Hi again.");
    EXPECT_EQ(later.rc, KELVANE_AUSP_FAILED);
    EXPECT_EQ(later.err, "kelvane mutex poisoned");
  }
  // Nothing to say needs no lock: fine even now.
  const Said blank = synth(engine, nullptr, "   ");
  EXPECT_EQ(blank.rc, KELVANE_AUSP_OK);
  EXPECT_TRUE(blank.null_out);
  // The null-pointer check comes first.
  EXPECT_EQ(synth(nullptr, nullptr, "Hi.").rc, KELVANE_AUSP_NULL_ARGUMENT);
}

// ---- the real engine on the tiny generated model ----

class EngineTest : public testing::Test {
 protected:
  // Runs once before the first test of the suite. A failed assertion here stops the setup, so what
  // follows it is not built.
  static void SetUpTestSuite() {
    auto model = vask::model_maker::TempModel::create();
    ASSERT_TRUE(model.ok()) << model.error().to_string();
    // Moved to the heap so that the generated folder outlives this function; TearDownTestSuite
    // deletes it.
    model_ = new vask::model_maker::TempModel(std::move(*model));
    // Placed beside the model folder and not inside it: variant() copies that folder recursively
    // and would otherwise take earlier variants along.
    scratch_ = new fs::path(model_->dir().string() + "-cases");
    fs::create_directories(*scratch_);
    char err[512] = "";
    engine_ = keep(kelvane_ausp_create(model_->dir().c_str(), err, sizeof err));
    ASSERT_NE(engine_, nullptr) << err;
  }
  // Removes the folders but not engine_, which g_engines still holds. The error_code form keeps a
  // failed removal from throwing.
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*scratch_, ec);
    delete scratch_;
    delete model_;
  }

  // A copy of the model directory, changed by `edit`.
  static fs::path variant(const std::string& name, const std::function<void(const fs::path&)>& edit) {
    // Each name can be used once per suite, because fs::copy with these options fails on files
    // that already exist.
    const fs::path dir = *scratch_ / name;
    fs::copy(model_->dir(), dir, fs::copy_options::recursive);
    // The edit is given the copy, so the shared model stays as generated for the other tests.
    edit(dir);
    return dir;
  }

  static vask::model_maker::TempModel* model_;
  static fs::path* scratch_;
  // Also the source of reference samples for tests that create further engines.
  static KelvaneEngine* engine_;
};
vask::model_maker::TempModel* EngineTest::model_ = nullptr;
fs::path* EngineTest::scratch_ = nullptr;
KelvaneEngine* EngineTest::engine_ = nullptr;

// Replaces the whole content. The temporary stream closes at the end of the statement, so the
// bytes are written out before an engine is created on the folder.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Each case points create at an absent or damaged folder and expects null with a message that
// tells which part was refused.
TEST_F(EngineTest, CreateFailures) {
  const std::string dorrick = "qIxlZ7Ei8KvWlyQH.safetensors";
  const fs::path no_dorrick = variant("no_dorrick", [&](const fs::path& d) {
    fs::remove(d / "voices" / dorrick);
    fs::remove(d / "model.q8.gguf");  // the voice files are checked first
  });
  // A folder with the voice's file name exists as a path but is no file, and must be reported as
  // missing.
  const fs::path voice_folder = variant("voice_folder", [&](const fs::path& d) {
    fs::remove(d / "voices" / dorrick);
    fs::create_directory(d / "voices" / dorrick);
  });
  // The object is never closed, so the file can be read but not parsed.
  const fs::path bad_config = variant("bad_config", [](const fs::path& d) { write_file(d / "config.json", "{\"flow_lm\": 3"); });
  const fs::path no_weights = variant("no_weights", [](const fs::path& d) { fs::remove(d / "model.q8.gguf"); });
  const fs::path bad_weights =
      variant("bad_weights", [](const fs::path& d) { write_file(d / "model.q8.gguf", "GGUF\x03\0\0\0 and then nothing"); });
  // The first half is unchanged, so the start of the file gives no sign of the damage.
  const fs::path cut_weights = variant("cut_weights", [](const fs::path& d) {
    fs::resize_file(d / "model.q8.gguf", fs::file_size(d / "model.q8.gguf") / 2);
  });
  const fs::path no_tokenizer = variant("no_tokenizer", [](const fs::path& d) { fs::remove(d / "tokenizer.json"); });
  const fs::path bad_voice =
      variant("bad_voice", [&](const fs::path& d) { write_file(d / "voices" / dorrick, "not a voice file"); });

  struct Case {
    std::string dir;
    std::string prefix;    // the message starts so
    std::string contains;  // and holds this
  };
  const Case cases[] = {
      {"/nonexistent-vask-model", "read_config failed: cannot read config \"/nonexistent-vask-model/config.json\": ", ""},
      {bad_config.string(), "read_config failed: cannot parse config ", "config.json"},
      {no_dorrick.string(), "missing bundled voice file: " + (no_dorrick / "voices" / dorrick).string(), ""},
      {voice_folder.string(), "missing bundled voice file: " + (voice_folder / "voices" / dorrick).string(), ""},
      {no_weights.string(), "synth build failed: weights file not found: " + (no_weights / "model.q8.gguf").string(), ""},
      {bad_weights.string(), "synth build failed: ", ""},
      {cut_weights.string(), "synth build failed: ", ""},
      {no_tokenizer.string(), "synth build failed: ", "tokenizer.json"},
      {bad_voice.string(), "synth build failed: ", dorrick},
  };
  for (const Case& c : cases) {
    char err[512];
    // The fill holds no NUL, so reading err as a string below depends on create having written
    // one.
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(kelvane_ausp_create(c.dir.c_str(), err, sizeof err), nullptr) << c.dir;
    const std::string message = err;
    EXPECT_EQ(message.substr(0, c.prefix.size()), c.prefix) << message;
    // A prefix as long as the message has already been compared with all of it, so nothing is left
    // to search.
    if (c.prefix.size() == message.size()) continue;
    EXPECT_NE(message.find(c.contains), std::string::npos) << message;
  }
  // The cast gives both entries one type, without which the list could not be deduced.
  for (const char* bad : {static_cast<const char*>(nullptr), "\xff\xfe/model"}) {
    char err[64];
    EXPECT_EQ(kelvane_ausp_create(bad, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "invalid UTF-8 model_dir pointer");
  }
  EXPECT_EQ(kelvane_ausp_create(nullptr, nullptr, 0), nullptr);  // no buffer: just null
}

// Calls the function directly at first, because synth() passes valid output pointers every time
// and cannot show what happens when one is missing.
TEST_F(EngineTest, SynthArguments) {
  EXPECT_EQ(engine_->sample_rate, 24000u);
  // Marker values that a write to either output would disturb.
  float* out = reinterpret_cast<float*>(0x8);
  size_t count = 77;
  char err[64];
  const std::string none = "null pointer argument";
  EXPECT_EQ(kelvane_ausp_synth(nullptr, nullptr, "Hi.", &out, &count, err, sizeof err), -1);
  EXPECT_EQ(err, none);
  EXPECT_EQ(kelvane_ausp_synth(engine_, nullptr, "Hi.", nullptr, &count, err, sizeof err), -1);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(kelvane_ausp_synth(engine_, nullptr, "Hi.", &out, nullptr, err, sizeof err), -1);
  EXPECT_EQ(out, reinterpret_cast<float*>(0x8));
  EXPECT_EQ(kelvane_ausp_synth(engine_, nullptr, "Hi.", &out, nullptr, err, 10), -1);
  EXPECT_STREQ(err, "null poin");
  // The previous call left "null poin" here, so a fresh marker is needed to show that a length of
  // 1 writes the NUL and nothing more.
  err[1] = 'x';
  EXPECT_EQ(kelvane_ausp_synth(engine_, nullptr, "Hi.", &out, nullptr, err, 1), -1);
  EXPECT_EQ(err[0], '\0');
  EXPECT_EQ(err[1], 'x');
  EXPECT_EQ(kelvane_ausp_synth(engine_, nullptr, "Hi.", &out, nullptr, nullptr, 64), -1);

  struct Case {
    const char* voice;
    const char* text;
    int32_t rc;
    std::string err;  // empty: success
    bool audio;
  };
  const std::string unknown = std::string("say_with failed: no voice 'Nobody' is registered; this model has ") + kVoiceList;
  // An unknown voice with blank text succeeds without audio, while the same voice with "Hello."
  // fails, so the voice matters only when there is something to say. "caf\xc3" ends in the first
  // byte of a two-byte character and is therefore not UTF-8.
  const Case cases[] = {
      {"Arvelle", nullptr, -2, "invalid text pointer", false},
      {nullptr, nullptr, -2, "invalid text pointer", false},
      {"Arvelle", "caf\xc3", -2, "invalid text pointer", false},
      {"Arvelle", "\xed\xa0\x80", -2, "invalid text pointer", false},  // a surrogate
      {"Nobody", "", 0, "", false},
      {"Nobody", " \t\r\n\u00a0\u3000", 0, "", false},
      {"Nobody", "Hello.", -2, unknown, false},
      {" Tovin", "Hello.", -2,
       std::string("say_with failed: no voice ' Tovin' is registered; this model has ") + kVoiceList, false},
      {"Tovin", "Hello.", 0, "", true},
  };
  for (const Case& c : cases) {
    const Said s = synth(engine_, c.voice, c.text);
    EXPECT_EQ(s.rc, c.rc) << (c.text ? c.text : "(null)") << ": " << s.err;
    // On success err still holds synth()'s starting text, so only failures are compared.
    if (!c.err.empty()) {
      EXPECT_EQ(s.err, c.err);
    }
    EXPECT_EQ(!s.samples.empty(), c.audio);
  }
}

// Samples are compared for exact equality, without a tolerance: the same voice and text must give
// the same floats on each call and on each engine.
TEST_F(EngineTest, VoicesAndDeterminism) {
  const Said arvelle = synth(engine_, "Arvelle", "Good morning.");
  ASSERT_EQ(arvelle.rc, KELVANE_AUSP_OK) << arvelle.err;
  ASSERT_FALSE(arvelle.samples.empty());
  // A NaN is unequal even to itself and would make the comparisons below fail for a misleading
  // reason.
  for (float x : arvelle.samples) ASSERT_TRUE(std::isfinite(x));
  // Every form of "no voice" speaks with Arvelle, and white space around
  // the text changes nothing.
  for (const char* voice : {static_cast<const char*>(nullptr), "", "\xc0\xaf", "  "}) {
    // "\xc0\xaf" is an overlong form, which is not valid UTF-8, so it falls back like null does.
    EXPECT_EQ(synth(engine_, voice, "Good morning.").samples, arvelle.samples);
  }
  EXPECT_EQ(synth(engine_, "Arvelle", "\n  Good morning.\t ").samples, arvelle.samples);
  // Another voice, another sound.
  const Said tovin = synth(engine_, "Tovin", "Good morning.");
  ASSERT_EQ(tovin.rc, KELVANE_AUSP_OK);
  EXPECT_NE(tovin.samples, arvelle.samples);
  // A second engine on the same model says the same.
  char err[256];
  // A separate engine has spoken nothing yet, so a match cannot come from state left by earlier
  // calls.
  KelvaneEngine* other = keep(kelvane_ausp_create(model_->dir().c_str(), err, sizeof err));
  ASSERT_NE(other, nullptr) << err;
  EXPECT_EQ(synth(other, "Arvelle", "Good morning.").samples, arvelle.samples);
}

// A FIFO (or a link to a device) where a model file belongs is refused at
// once: no read waits for a writer or reads without end.
TEST_F(EngineTest, ModelFilesThatAreNotRegularFilesAreRefusedWithoutWaiting) {
  const std::string dorrick = "voices/qIxlZ7Ei8KvWlyQH.safetensors";
  const std::pair<std::string, std::string> cases[] = {
      {"config.json", "not a regular file"},
      {"tokenizer.json", "not a regular file"},
      {"model.q8.gguf", "weights file not found"},
      {dorrick, "missing bundled voice file"},
  };
  // Four files in two forms each make eight folders.
  for (const auto& [name, reason] : cases) {
    const std::string file = name;  // a lambda captures no structured binding
    for (const bool fifo : {true, false}) {
      // Form and file name together keep the folders apart, as in "fifo-config.json" and
      // "zero-config.json".
      const fs::path dir = variant((fifo ? "fifo-" : "zero-") + fs::path(file).filename().string(),
                                   [&](const fs::path& d) {
                                     fs::remove(d / file);
                                     if (fifo) {
                                       // Nothing opens this FIFO for writing, so a plain blocking
                                       // open for reading would hang the test.
                                       ASSERT_EQ(::mkfifo((d / file).c_str(), 0600), 0);
                                     } else {
                                       // The device never reports an end of file, so reading it to
                                       // the end would not finish.
                                       fs::create_symlink("/dev/zero", d / file);
                                     }
                                   });
      char err[512] = "";
      EXPECT_EQ(kelvane_ausp_create(dir.c_str(), err, sizeof err), nullptr) << file;
      // For the weights and the voice the reason is the same as for an absent file; the two JSON
      // files get a reason of their own.
      EXPECT_NE(std::string(err).find(reason), std::string::npos) << file << ": " << err;
    }
  }
}

// Linux lists one entry here for each thread of the process, whoever started it, so callers
// compare against an earlier count.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The engines' threads follow the thread count when it is set: once a
// synthesis has returned, n threads mean n - 1 workers in all, however many
// engines have spoken, and none after set_threads(1).
TEST_F(EngineTest, IdleThreadsFollowTheThreadCount) {
  kelvane_ausp_set_threads(1);
  // Taken with the pool at one thread, so that whatever is added later can be put down to workers.
  const size_t alone = thread_count();
  char err[512] = "";
  KelvaneEngine* other = keep(kelvane_ausp_create(model_->dir().c_str(), err, sizeof err));
  ASSERT_NE(other, nullptr) << err;
  kelvane_ausp_set_threads(4);
  for (KelvaneEngine* e : {engine_, other}) ASSERT_EQ(synth(e, "Arvelle", "Good morning.").rc, KELVANE_AUSP_OK);
  // Four threads are the caller and three workers. Two engines have spoken by now, and they share
  // those three: alone + 3, not alone + 6.
  EXPECT_EQ(thread_count(), alone + 3);
  kelvane_ausp_set_threads(1);
  // No synthesis runs in between, so the workers must be gone by the time set_threads returns.
  EXPECT_EQ(thread_count(), alone);
  ASSERT_EQ(synth(other, "Tovin", "Good morning.").rc, KELVANE_AUSP_OK);
  EXPECT_EQ(thread_count(), alone);
}

// set_threads(n) bounds every thread that computes for an engine. While
// one engine speaks with one thread, a second engine is created and says
// "Hi." with each voice (each voice's first use): its loading and priming
// hold the one seat throughout, so no loop of theirs begins on a thread
// without a seat and the pool never has more than one busy thread.
TEST_F(EngineTest, ASecondEngineComputesWithinTheThreadCount) {
  kelvane_ausp_set_threads(1);
  tensor::Pool& pool = tensor::Pool::global();
  std::atomic<bool> done{false};
  std::atomic<int> spoken{0};
  std::thread speaker([&] {
    while (!done.load()) {
      EXPECT_EQ(synth(engine_, "Arvelle", "One sentence after another, spoken for a while.").rc,
                KELVANE_AUSP_OK);
      ++spoken;
    }
  });
  while (spoken.load() == 0) std::this_thread::yield();
  // The speaker has finished at least one sentence by now, so the counts start while it is in its
  // loop.
  pool.TEST_reset_counts();
  char err[512] = "";
  KelvaneEngine* second = keep(kelvane_ausp_create(model_->dir().c_str(), err, sizeof err));
  // This must not be an ASSERT: returning early would destroy a std::thread that is still
  // joinable, which ends the process. The loop below checks for null for the same reason.
  EXPECT_NE(second, nullptr) << err;
  for (const BundledVoice& v : kBundledVoices) {
    if (second == nullptr) break;
    EXPECT_EQ(synth(second, std::string(v.name).c_str(), "Hi.").rc, KELVANE_AUSP_OK) << v.name;
  }
  // Both figures are read before the speaker is told to stop, so they cover the time in which the
  // engines ran side by side.
  const int64_t unseated = pool.TEST_loops_begun_unseated();
  const int peak = pool.TEST_peak_places();
  done = true;
  speaker.join();
  EXPECT_EQ(unseated, 0);
  EXPECT_LE(peak, 1);
}

// An engine keeps what it read from its folder: rewriting, truncating,
// replacing or removing the files afterwards changes none of its samples and
// never ends the process.
TEST_F(EngineTest, FilesChangedAfterCreationChangeNothing) {
  // The empty edit gives a plain copy, which is changed only once the engine has been created from
  // it.
  const fs::path dir = variant("changing", [](const fs::path&) {});
  char err[512] = "";
  KelvaneEngine* engine = keep(kelvane_ausp_create(dir.c_str(), err, sizeof err));
  ASSERT_NE(engine, nullptr) << err;
  const fs::path weights = dir / "model.q8.gguf";
  const std::pair<const char*, const char*> requests[] = {
      {"Arvelle", "Good morning."}, {"Tovin", "Five words, and then a few more."}};
  // The references come from the suite's engine, whose own folder is left alone. This relies on
  // two engines with equal files giving equal samples, as VoicesAndDeterminism checks.
  std::vector<std::vector<float>> want;
  for (const auto& [voice, text] : requests) want.push_back(synth(engine_, voice, text).samples);

  // Opening with in and out but without trunc keeps the same file at the same length, so the bytes
  // change under a mapping or an open handle. A plain ofstream would empty the file first.
  auto rewrite = [](const fs::path& path, char byte) {
    const auto size = fs::file_size(path);
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << std::string(size, byte);
  };
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The steps act on one folder in turn, so their order matters: the weights must still exist to
  // be rewritten, cut and replaced, and the folder goes last.
  const Step steps[] = {
      {"weights rewritten in place", [&] { rewrite(weights, '\x55'); }},
      {"weights truncated", [&] { fs::resize_file(weights, fs::file_size(weights) / 3); }},
      {"weights replaced by rename",
       [&] {
         // Unlike the two steps before, this puts a different file under the old name and leaves
         // the old file's content alone.
         write_file(dir / "other.gguf", "GGUF");
         fs::rename(dir / "other.gguf", weights);
       }},
      {"weights removed", [&] { fs::remove(weights); }},
      {"voices rewritten and truncated",
       [&] {
         for (const BundledVoice& v : kBundledVoices) {
           rewrite(dir / "voices" / v.file, '\x01');
           fs::resize_file(dir / "voices" / v.file, 7);
         }
       }},
      {"folder removed", [&] { fs::remove_all(dir); }},
  };
  for (const Step& step : steps) {
    step.change();
    for (size_t i = 0; i < std::size(requests); ++i) {
      // The engine has not spoken before the first change, so a file it had put off reading until
      // a voice's first use would show here.
      const Said s = synth(engine, requests[i].first, requests[i].second);
      ASSERT_EQ(s.rc, KELVANE_AUSP_OK) << step.name << ": " << s.err;
      EXPECT_EQ(s.samples, want[i]) << step.name << ", " << requests[i].first;
    }
  }
}

}  // namespace
}  // namespace kelvane_ausp
