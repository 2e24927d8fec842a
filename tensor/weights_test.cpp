/*
 * Checks how WeightStore opens GGUF and safetensors files, renames or drops tensors, converts
 * fetched data to f32 and words its errors, and how WeightPath looks names up under a dotted
 * prefix. The tests write small files into a temporary directory of their own, open them as a
 * store and compare tensors, names and messages with the source values. A store counts a name as
 * used once get or get_raw has delivered its data, while contains, shape and dtype leave that
 * record alone. The order of probes and fetches within a test therefore decides what unused_names
 * returns. Two tests also alter or remove the GGUF file after releasing the store, to pin down
 * when bytes are read.
 */
#include "tensor/weights.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "tensor/file.h"
#include "tensor/gguf.h"
#include "tensor/quant.h"
#include "tensor/safetensors.h"

namespace tensor {
namespace {

namespace fs = std::filesystem;

// Gives a test a fresh directory before its body runs and removes it, with whatever the test left
// there, afterwards.
class WeightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name both go into the directory name, so tests running in
    // parallel processes cannot overwrite each other's m.gguf.
    dir_ = fs::temp_directory_path() /
           ("weights_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// Fills n values along a sine wave, so they are reproducible, of both signs and never larger in
// magnitude than scale. The quantisation tolerance below relies on that bound.
std::vector<float> ramp(int n, float scale) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = scale * std::sin(0.7f * i + 0.1f);
  return v;
}

// Success becomes the text "ok", so a comparison with an expected message also fails readably when
// no error occurred.
std::string error_text(const Status& s) { return s.ok() ? "ok" : s.error().to_string(); }
template <class T>
std::string error_text(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().to_string();
}

// Returning nullopt hides a tensor from the store, and any other result is the name it is stored
// under. Names without a rule must be returned unchanged, or they would vanish too.
WeightStore::Rename test_rename() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (name.starts_with("drop.")) return std::nullopt;
    if (name == "old.name") return std::string("new.name");
    return name;
  };
}

TEST_F(WeightsTest, GgufStoreConvertsRenamesAndTracksUse) {
  const std::vector<float> w = {1, 2, 3, 4, 5, 6};
  const std::vector<float> q_src = ramp(64, 2.0f);
  // Q8_0 packs 32 values into a 34-byte block, so 64 values need two blocks, 68 bytes.
  std::vector<uint8_t> q8(2 * 34);
  ASSERT_TRUE(quantize(DType::kQ8_0, q_src.data(), q8.data(), 64).ok());
  const std::vector<float> k_src = ramp(256, 1.0f);
  // One Q4_K block holds 256 values in 144 bytes, which is why the tensor's row length is exactly
  // 256.
  std::vector<uint8_t> q4k(144);
  ASSERT_TRUE(quantize(DType::kQ4_K, k_src.data(), q4k.data(), 256).ok());
  // These values are powers of two and fit half precision without rounding, so the fetch can be
  // compared for exact equality.
  const uint16_t halves[4] = {f32_to_f16(0.5f), f32_to_f16(-2.0f), f32_to_f16(1024.0f),
                              f32_to_f16(0.0625f)};
  // Both values also fit the shorter bf16 significand exactly.
  const uint16_t bhalves[2] = {f32_to_bf16(3.0f), f32_to_bf16(-0.25f)};

  gguf::Writer gw;
  gw.set("general.architecture", gguf::Value::string("test"));
  ASSERT_TRUE(gw.add_f32("enc.w", Shape{2, 3}, w).ok());
  ASSERT_TRUE(gw.add_raw("enc.h", DType::kF16, Shape{4},
                         {reinterpret_cast<const uint8_t*>(halves), sizeof halves}).ok());
  ASSERT_TRUE(gw.add_raw("enc.b", DType::kBF16, Shape{1, 2},
                         {reinterpret_cast<const uint8_t*>(bhalves), sizeof bhalves}).ok());
  ASSERT_TRUE(gw.add_raw("dec.q", DType::kQ8_0, Shape{2, 32}, q8).ok());
  ASSERT_TRUE(gw.add_raw("dec.k", DType::kQ4_K, Shape{1, 256}, q4k).ok());
  ASSERT_TRUE(gw.add_f32("drop.me", Shape{1}, std::vector<float>{1}).ok());
  ASSERT_TRUE(gw.add_f32("old.name", Shape{1}, std::vector<float>{42}).ok());
  ASSERT_TRUE(gw.write(path("m.gguf")).ok());

  auto store = WeightStore::open_gguf(path("m.gguf"), test_rename());
  ASSERT_TRUE(store.ok()) << error_text(store);
  WeightStore& s = **store;
  EXPECT_EQ(s.format(), WeightStore::Format::kGguf);
  // Names come back sorted and already renamed, not in the order they were written.
  EXPECT_EQ(s.names(), (std::vector<std::string>{"dec.k", "dec.q", "enc.b", "enc.h", "enc.w",
                                                 "new.name"}));
  EXPECT_TRUE(s.contains("new.name"));
  EXPECT_FALSE(s.contains("old.name"));
  EXPECT_FALSE(s.contains("drop.me"));
  EXPECT_EQ(s.shape("enc.w"), (Shape{2, 3}));
  EXPECT_EQ(s.shape("missing"), std::nullopt);
  EXPECT_EQ(s.dtype("dec.q"), DType::kQ8_0);
  // Seven tensors were written and one was dropped by the rename, which leaves six, all still
  // unused after the lookups above.
  EXPECT_EQ(s.unused_names().size(), 6u);  // probes are not fetches

  auto t = s.get("enc.w", {2, 3});
  ASSERT_TRUE(t.ok()) << error_text(t);
  EXPECT_EQ(t->to_vector(), w);
  EXPECT_EQ(s.get("enc.h", {4})->to_vector(), (std::vector<float>{0.5f, -2.0f, 1024.0f, 0.0625f}));
  EXPECT_EQ(s.get("enc.b", {1, 2})->to_vector(), (std::vector<float>{3.0f, -0.25f}));
  EXPECT_EQ(s.get("new.name", {1})->to_vector(), std::vector<float>{42});

  // Block data is dequantised exactly as the block format defines it.
  std::vector<float> want(64);
  // The expected values come from the same quantised bytes, not from q_src, so the store's result
  // must match bit for bit rather than within a rounding error.
  ASSERT_TRUE(to_f32(DType::kQ8_0, q8.data(), want.data(), 64).ok());
  auto q = s.get("dec.q", {2, 32});
  ASSERT_TRUE(q.ok()) << error_text(q);
  EXPECT_EQ(q->to_vector(), want);
  // With magnitudes up to 2, a block's step is at most about 2/127 = 0.016. Rounding is then off
  // by about 0.008 at worst, well inside 0.02.
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(want[i], q_src[i], 0.02f);

  EXPECT_EQ(s.unused_names(), std::vector<std::string>{"dec.k"});
  // get_raw has two layers: the outer Result reports errors such as an unknown name, and the inner
  // optional is empty when the store has no raw form to offer.
  auto raw = s.get_raw("dec.k");
  ASSERT_TRUE(raw.ok()) << error_text(raw);
  ASSERT_TRUE(raw->has_value());
  EXPECT_EQ((*raw)->type, DType::kQ4_K);
  EXPECT_EQ((*raw)->shape, (Shape{1, 256}));
  // The raw bytes are the quantised blocks as they were written, with no conversion.
  EXPECT_EQ(std::vector<uint8_t>((*raw)->bytes().begin(), (*raw)->bytes().end()), q4k);
  // Fetching the raw form counts as a use, just as get does.
  EXPECT_TRUE(s.unused_names().empty());
  // A null predicate excuses no name, so this passes only because every tensor has been fetched.
  EXPECT_TRUE(s.check_all_used(nullptr).ok());

  // Both shapes hold six elements, yet the request fails: the dimensions must agree in order, not
  // only in total.
  EXPECT_EQ(error_text(s.get("enc.w", {3, 2})),
            "shape mismatch for tensor 'enc.w': expected [3, 2], found [2, 3]");
  // Dropped and renamed tensors are unknown under the name the file gives them.
  EXPECT_EQ(error_text(s.get("drop.me", {1})), "tensor 'drop.me' not found");
  EXPECT_EQ(error_text(s.get_raw("old.name")), "tensor 'old.name' not found");
}

// Fetched tensors are this process's own copies: whatever happens to the
// file afterwards (bytes rewritten in place, truncation, removal), they keep
// what was read, and the memory under them stays readable.
TEST_F(WeightsTest, GgufFetchesKeepTheirBytesWhateverHappensToTheFile) {
  // The 4000 floats take 16000 bytes, more than one 4 KiB page, so the checks below cover memory
  // well beyond the first page.
  const std::vector<float> w = ramp(4000, 1.0f), tail = ramp(20, 3.0f);
  const std::vector<float> q_src = ramp(64, 2.0f);
  std::vector<uint8_t> q8(2 * 34);
  ASSERT_TRUE(quantize(DType::kQ8_0, q_src.data(), q8.data(), 64).ok());
  gguf::Writer gw;
  ASSERT_TRUE(gw.add_f32("w", Shape{4, 1000}, w).ok());
  ASSERT_TRUE(gw.add_raw("q", DType::kQ8_0, Shape{2, 32}, q8).ok());
  ASSERT_TRUE(gw.add_f32("tail", Shape{20}, tail).ok());  // ends the file
  ASSERT_TRUE(gw.write(path("m.gguf")).ok());

  auto store = WeightStore::open_gguf(path("m.gguf"));
  ASSERT_TRUE(store.ok()) << error_text(store);
  auto wt = (*store)->get("w", {4, 1000});
  auto tt = (*store)->get("tail", {20});
  auto raw = (*store)->get_raw("q");
  ASSERT_TRUE(wt.ok() && tt.ok() && raw.ok() && raw->has_value());
  // Aligned for every kernel.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wt->data()) % 64, 0u);
  // Raw data obeys the same 64-byte alignment as converted tensors.
  EXPECT_EQ(reinterpret_cast<uintptr_t>((*raw)->data.get()) % 64, 0u);
  // Releases the store held inside the Result, so from here on the tensors must keep their memory
  // alive by themselves.
  store->reset();  // the tensors need neither the store nor the file

  // Taken before the file is altered, so that the overwrite covers it exactly from start to end.
  const auto size = fs::file_size(path("m.gguf"));
  {
    // Opening with in and out together keeps the existing file and its length. With out alone the
    // stream would truncate it first, and this step would no longer test an overwrite in place.
    std::ofstream out(path("m.gguf"), std::ios::binary | std::ios::in | std::ios::out);
    out << std::string(size, '\x55');
  }
  EXPECT_EQ(wt->to_vector(), w);
  // On POSIX systems, touching a mapped page beyond the end of a shortened file raises SIGBUS. A
  // tensor that still pointed into a mapping would crash in the next comparison instead of merely
  // differing.
  fs::resize_file(path("m.gguf"), 0);
  EXPECT_EQ(wt->to_vector(), w);
  EXPECT_EQ(tt->to_vector(), tail);
  fs::remove(path("m.gguf"));
  EXPECT_EQ(std::vector<uint8_t>((*raw)->bytes().begin(), (*raw)->bytes().end()), q8);
  EXPECT_EQ(wt->to_vector(), w);
}

// Deferred tensors are read by load(), which refuses a file whose bytes
// changed since the fetch; a file replaced by rename or removed still holds
// them (the store's descriptor keeps the old file).
TEST_F(WeightsTest, DeferredFetchesAreReadByLoadFromTheSameBytes) {
  const std::vector<float> a = ramp(3000, 1.0f), b = ramp(40, 2.0f);
  gguf::Writer gw;
  ASSERT_TRUE(gw.add_f32("enc.a", Shape{3, 1000}, a).ok());
  ASSERT_TRUE(gw.add_f32("dec.b", Shape{40}, b).ok());
  ASSERT_TRUE(gw.write(path("m.gguf")).ok());
  // Keeps the complete file in memory, so that each case can put back exactly these bytes.
  const std::string original = [&] {
    std::ifstream in(path("m.gguf"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // Truncates and refills the file already at that path, or creates it if there is none. The
  // temporary stream is closed at the end of the statement, so the bytes are on file when the
  // lambda returns.
  auto write = [&](const std::string& to, const std::string& bytes) {
    std::ofstream(to, std::ios::binary | std::ios::trunc) << bytes;
  };
  auto changed = original;
  // The last 160 bytes are the 40 floats of dec.b, so going back 100 more lands inside enc.a.
  // Flipping one bit keeps the length the same, so the file size alone cannot reveal the change.
  changed[changed.size() - 4 * 40 - 100] ^= 1;  // a byte of enc.a's data

  // One thing that can happen to the file between fetch and load: change does it, undo restores
  // the original content, and loads tells whether load() must still succeed after change.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
    bool loads;
  };
  // What separates the outcomes is whether the opened file itself is altered or only the directory
  // entry that led to it. Rewriting and truncating reach the file behind the store's descriptor,
  // whereas renaming over it and removing it do not.
  const Case cases[] = {
      {"unchanged", [] {}, [] {}, true},
      {"rewritten in place", [&] { write(path("m.gguf"), changed); }, [&] { write(path("m.gguf"), original); }, false},
      {"truncated", [&] { fs::resize_file(path("m.gguf"), 100); }, [&] { write(path("m.gguf"), original); }, false},
      {"replaced by rename",
       [&] {
         // The changed bytes go to a second file first. Writing them straight to m.gguf would
         // alter the opened file and repeat the rewrite case.
         write(path("new.gguf"), changed);
         fs::rename(path("new.gguf"), path("m.gguf"));
       },
       [&] { write(path("m.gguf"), original); }, true},
      {"removed", [&] { fs::remove(path("m.gguf")); }, [&] { write(path("m.gguf"), original); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = WeightStore::open_gguf(path("m.gguf"));
    ASSERT_TRUE(store.ok()) << error_text(store);
    // The deferral is requested ahead of the fetches. It selects by name prefix, so enc.a is left
    // for load() while dec.b is not.
    std::shared_ptr<const DeferredWeights> deferred = (*store)->defer({"enc."});
    ASSERT_NE(deferred, nullptr);
    auto ta = (*store)->get("enc.a", {3, 1000});
    auto tb = (*store)->get("dec.b", {40});
    ASSERT_TRUE(ta.ok() && tb.ok());
    EXPECT_TRUE((*store)->unused_names().empty());  // a deferred fetch is a fetch
    EXPECT_EQ(tb->to_vector(), b);                    // not deferred: read now
    // load() runs without the store, so the deferred object has to hold on to everything it needs
    // for reading.
    store->reset();
    c.change();
    const Status loaded = deferred->load();
    if (c.loads) {
      ASSERT_TRUE(loaded.ok()) << error_text(loaded);
      // ta was handed out before its data was read, and load() fills that same tensor.
      EXPECT_EQ(ta->to_vector(), a);
    } else {
      ASSERT_FALSE(loaded.ok());
      // Only the fixed part of the message is compared, so the text around it may vary.
      EXPECT_NE(error_text(loaded).find(" has changed since it was loaded"), std::string::npos)
          << error_text(loaded);
      // Once the file holds its bytes again, the tensors can be read.
      c.undo();
      // A refused load is not final: the same object may try again and then fills the tensors it
      // left unread.
      ASSERT_TRUE(deferred->load().ok());
      EXPECT_EQ(ta->to_vector(), a);
    }
    // In the cases that load, the file is still changed or gone at this point, so a second load()
    // must succeed without needing it.
    EXPECT_TRUE(deferred->load().ok());  // once read, read
    // Restores m.gguf for the next case, which opens it again. For the refused cases this repeats
    // the undo above, which only writes the same bytes once more.
    c.undo();
  }
  // A safetensors store reads every fetch at once.
  safetensors::Writer sw;
  ASSERT_TRUE(sw.add_f32("enc.a", Shape{2}, std::vector<float>{1, 2}).ok());
  ASSERT_TRUE(sw.write(path("m.safetensors")).ok());
  auto st = WeightStore::open_safetensors(path("m.safetensors"));
  ASSERT_TRUE(st.ok());
  // Null means that nothing can be deferred, so callers have to test the pointer before calling
  // load().
  EXPECT_EQ((*st)->defer({"enc."}), nullptr);
}

TEST_F(WeightsTest, SafetensorsStoreConvertsAndHasNoRawData) {
  // All four values are exact in f32, f16 and bf16, so one expected vector serves the three
  // element types.
  const std::vector<float> a = {1.5f, -2.0f, 3.25f, 0.0f};
  safetensors::Writer sw;
  ASSERT_TRUE(sw.add_f32("f", Shape{2, 2}, a).ok());
  ASSERT_TRUE(sw.add_f32("h", Shape{4}, a, safetensors::ElemType::kF16).ok());
  ASSERT_TRUE(sw.add_f32("b", Shape{1, 4}, a, safetensors::ElemType::kBF16).ok());
  ASSERT_TRUE(sw.add_f32("drop.x", Shape{1}, std::vector<float>{1}).ok());
  // An empty shape is a scalar and still holds one element.
  ASSERT_TRUE(sw.add_f32("old.name", Shape{}, std::vector<float>{5}).ok());
  ASSERT_TRUE(sw.write(path("m.safetensors")).ok());

  auto store = WeightStore::open_safetensors(path("m.safetensors"), test_rename());
  ASSERT_TRUE(store.ok()) << error_text(store);
  WeightStore& s = **store;
  EXPECT_EQ(s.format(), WeightStore::Format::kSafetensors);
  EXPECT_EQ(s.names(), (std::vector<std::string>{"b", "f", "h", "new.name"}));
  EXPECT_EQ(s.dtype("h"), DType::kF16);
  for (const char* name : {"f", "h"}) {
    // Tensor f was stored as 2 by 2 and h as a flat 4, so the first letter of the name selects the
    // shape to ask for.
    auto t = s.get(name, name[0] == 'f' ? Shape{2, 2} : Shape{4});
    ASSERT_TRUE(t.ok()) << error_text(t);
    EXPECT_EQ(t->to_vector(), a) << name;
  }
  // An existing tensor without a raw form is a success with an empty optional, which keeps it
  // apart from a missing tensor.
  auto raw = s.get_raw("b");
  ASSERT_TRUE(raw.ok());
  EXPECT_FALSE(raw->has_value());
  // The empty answer delivered no data, so b stays on the unused list until get reads it.
  EXPECT_EQ(s.unused_names(), (std::vector<std::string>{"b", "new.name"}));  // raw is no fetch
  EXPECT_EQ(s.get("b", {1, 4})->to_vector(), a);
  EXPECT_EQ(s.get("new.name", {})->to_vector(), std::vector<float>{5});
  EXPECT_TRUE(s.unused_names().empty());
  EXPECT_EQ(error_text(s.get("f", {4})), "shape mismatch for tensor 'f': expected [4], found [2, 2]");
  EXPECT_EQ(error_text(s.get("drop.x", {1})), "tensor 'drop.x' not found");
}

TEST_F(WeightsTest, UnalignedAndIntegerSafetensorsDataIsConverted) {
  // A 57-byte header puts the data at the odd file position 65.
  std::string json =
      R"({"a":{"dtype":"F16","shape":[2],"data_offsets":[0,4]},)"
      R"("i":{"dtype":"I16","shape":[1],"data_offsets":[4,6]},)"
      R"("u":{"dtype":"U8","shape":[1],"data_offsets":[6,7]}})";
  // A safetensors file begins with the length of its JSON header as an 8-byte little-endian
  // integer.
  std::string file(8, '\0');
  uint64_t n = json.size();
  // The copy keeps the host's byte order, so the test assumes a little-endian machine.
  std::memcpy(file.data(), &n, 8);
  file += json;
  // The two-byte elements of a and i are misaligned in the file only while the data begins at an
  // odd position. Editing the JSON can change its parity, which would leave the test passing
  // without testing this.
  ASSERT_EQ(file.size() % 2, 1u);
  // The length is passed explicitly because the literal contains zero bytes, where a constructor
  // taking only the pointer would stop. The offsets in the header give 4 bytes to a, 2 to i and 1
  // to u.
  file += std::string("\x00\x3C\x00\xC0\xFE\xFF\x07", 7);
  ASSERT_TRUE(write_file(path("u.safetensors"), file).ok());

  auto store = WeightStore::open_safetensors(path("u.safetensors"));
  ASSERT_TRUE(store.ok()) << error_text(store);
  EXPECT_EQ((*store)->get("a", {2})->to_vector(), (std::vector<float>{1.0f, -2.0f}));
  // The integer is converted by value, so the stored I16 number reads as the equal float.
  EXPECT_EQ((*store)->get("i", {1})->to_vector(), std::vector<float>{-2.0f});
  // An element type without a DType gives nullopt, the same answer as for an unknown name. It does
  // not prevent the file from being opened, and only fetching the tensor fails.
  EXPECT_EQ((*store)->dtype("u"), std::nullopt);
  EXPECT_EQ(error_text((*store)->get("u", {1})),
            "tensor 'u' has the element type U8, which cannot be converted to f32");
}

TEST_F(WeightsTest, CheckAllUsedListsUnexcusedNamesSorted) {
  gguf::Writer gw;
  // The names are out of order to test the sorting, and the last one contains a quote, a backslash
  // and a newline to test the escaping in the message.
  for (const char* name : {"b", "a", "c", "used", "codec.encoder.x", "q\"\\\n"})
    ASSERT_TRUE(gw.add_f32(name, Shape{1}, std::vector<float>{0}).ok());
  ASSERT_TRUE(gw.write(path("m.gguf")).ok());
  auto store = WeightStore::open_gguf(path("m.gguf"));
  ASSERT_TRUE(store.ok()) << error_text(store);
  ASSERT_TRUE((*store)->get("used", {1}).ok());
  EXPECT_TRUE((*store)->contains("a"));  // a probe does not count as a use
  auto excuse = [](std::string_view name) { return name.starts_with("codec.encoder"); };
  // Of six tensors, one was fetched and one is excused by its prefix, which leaves four. The names
  // are listed sorted, quoted and escaped, so even the newline stays on one line.
  EXPECT_EQ(error_text((*store)->check_all_used(excuse)),
            R"(4 unused tensors ["a", "b", "c", "q\"\\\n"])");
  for (const char* name : {"a", "b", "c", "q\"\\\n"}) ASSERT_TRUE((*store)->get(name, {1}).ok());
  EXPECT_TRUE((*store)->check_all_used(excuse).ok());
  // Without the predicate, the tensor it excused is reported. The wording stays plural for a count
  // of one.
  EXPECT_EQ(error_text((*store)->check_all_used(nullptr)),
            R"(1 unused tensors ["codec.encoder.x"])");
}

TEST_F(WeightsTest, TwoNamesRenamedToOneFailTheOpen) {
  // Maps x.1 and x.2 to the same name and leaves y alone, so only the first two collide.
  auto merge = [](const std::string& name) -> std::optional<std::string> {
    return name.starts_with("x.") ? std::string("x") : name;
  };
  gguf::Writer gw;
  safetensors::Writer sw;
  for (const char* name : {"x.1", "x.2", "y"}) {
    ASSERT_TRUE(gw.add_f32(name, Shape{1}, std::vector<float>{0}).ok());
    ASSERT_TRUE(sw.add_f32(name, Shape{1}, std::vector<float>{0}).ok());
  }
  ASSERT_TRUE(gw.write(path("m.gguf")).ok());
  ASSERT_TRUE(sw.write(path("m.safetensors")).ok());
  auto g = WeightStore::open_gguf(path("m.gguf"), merge);
  auto s = WeightStore::open_safetensors(path("m.safetensors"), merge);
  ASSERT_FALSE(g.ok());
  ASSERT_FALSE(s.ok());
  // The message gives the shared new name, not the two names from the file, and both formats must
  // report it alike.
  EXPECT_NE(g.error().to_string().find("two tensors are stored under the name 'x'"),
            std::string::npos);
  EXPECT_NE(s.error().to_string().find("two tensors are stored under the name 'x'"),
            std::string::npos);
}

TEST_F(WeightsTest, OpenFailures) {
  auto missing = WeightStore::open_gguf(path("none.gguf"));
  ASSERT_FALSE(missing.ok());
  // Errors are nested with context around their cause. innermost() goes down to the cause, and
  // io_error() is null when that cause is not an I/O failure.
  ASSERT_NE(missing.error().innermost().io_error(), nullptr);
  EXPECT_EQ(missing.error().innermost().io_error()->kind(), IoKind::kNotFound);
  auto missing_st = WeightStore::open_safetensors(path("none.safetensors"));
  ASSERT_FALSE(missing_st.ok());
  ASSERT_NE(missing_st.error().innermost().io_error(), nullptr);

  gguf::Writer gw;
  ASSERT_TRUE(gw.add_f32("w", Shape{1}, std::vector<float>{0}).ok());
  ASSERT_TRUE(gw.write(path("m.gguf")).ok());
  auto as_st = WeightStore::open_safetensors(path("m.gguf"));  // a GGUF file is no safetensors file
  ASSERT_FALSE(as_st.ok());
  // The file could be read and only its content is wrong, so the cause is a plain message rather
  // than an I/O error.
  EXPECT_EQ(as_st.error().innermost().kind(), Error::Kind::kMessage);
  // The full text names the file even though the innermost cause is about its content.
  EXPECT_NE(as_st.error().to_string().find(path("m.gguf")), std::string::npos);

  ASSERT_TRUE(write_file(path("junk"), "not a weights file at all").ok());
  auto junk = WeightStore::open_gguf(path("junk"));
  ASSERT_FALSE(junk.ok());
  EXPECT_NE(junk.error().to_string().find("bad magic"), std::string::npos);
  EXPECT_FALSE(WeightStore::open_safetensors(path("junk")).ok());
  // On POSIX systems a directory can be opened for reading although reading from it fails, so a
  // successful open call alone must not count as success.
  EXPECT_FALSE(WeightStore::open_gguf(dir_.string()).ok());  // a directory
}

TEST_F(WeightsTest, PathsJoinSegmentsAndShareTheStore) {
  gguf::Writer gw;
  ASSERT_TRUE(gw.add_f32("top", Shape{1}, std::vector<float>{1}).ok());
  ASSERT_TRUE(gw.add_f32("flow.layers.3.attn.w", Shape{2}, std::vector<float>{2, 3}).ok());
  ASSERT_TRUE(gw.write(path("m.gguf")).ok());
  // Observes the store's lifetime without extending it.
  std::weak_ptr<WeightStore> weak;
  {
    auto store = WeightStore::open_gguf(path("m.gguf"));
    ASSERT_TRUE(store.ok()) << error_text(store);
    // Must be taken before the next statement moves the shared pointer out of the Result.
    weak = *store;
    WeightPath root(std::move(*store));
    EXPECT_EQ(root.prefix(), "");
    // An empty prefix adds no leading dot.
    EXPECT_EQ(root.full_name("top"), "top");
    // Each step joins one segment with a dot and returns a new path, so root itself stays at the
    // top. A layer number may be given as an integer.
    WeightPath attn = root.pp("flow").pp("layers").pp(3).pp("attn");
    EXPECT_EQ(attn.prefix(), "flow.layers.3.attn");
    EXPECT_EQ(attn.full_name("w"), "flow.layers.3.attn.w");
    EXPECT_TRUE(attn.contains("w"));
    // Names are relative to the prefix: this asks for flow.layers.3.attn.top, which does not
    // exist, although top does at the root.
    EXPECT_FALSE(attn.contains("top"));
    EXPECT_EQ(attn.shape("w"), Shape{2});
    EXPECT_EQ(attn.get("w", {2})->to_vector(), (std::vector<float>{2, 3}));
    EXPECT_EQ(error_text(attn.get("v", {2})), "tensor 'flow.layers.3.attn.v' not found");
    // The split between prefix and name does not matter: flow plus layers.3.attn.w is the same
    // tensor, and the error gives the full name.
    EXPECT_EQ(error_text(root.pp("flow").get("layers.3.attn.w", {3})),
              "shape mismatch for tensor 'flow.layers.3.attn.w': expected [3], found [2]");
    // In a GGUF store plain f32 data has a raw form too, not only the block formats.
    auto raw = attn.get_raw("w");
    ASSERT_TRUE(raw.ok() && raw->has_value());
    EXPECT_EQ((*raw)->type, DType::kF32);
    // The fetches made through attn are recorded in the one store that all these paths share.
    EXPECT_EQ(attn.store().unused_names(), std::vector<std::string>{"top"});
    // Replacing root drops its earlier hold on the store, while attn and the new root keep the
    // store alive.
    root = WeightPath(attn.shared_store());
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());  // released with the last path
}

}  // namespace
}  // namespace tensor
