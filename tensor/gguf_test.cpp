/*
 * Checks the GGUF writer and reader against each other and against bytes laid down by hand. The
 * round-trip tests fill a Writer, serialise it and parse the result, and two of them also go
 * through a temporary file and read_header so that the buffered path is covered. Malformed files
 * come from Builder, which appends whatever it is told and so can state counts, types and offsets
 * that contradict the data. Each test makes its own Writer or Builder, so no state passes between
 * tests. The temporary file names carry the process id, which keeps test processes running at the
 * same time apart.
 */
#include "tensor/gguf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>

#include "tensor/file.h"
#include "tensor/quant.h"

namespace tensor::gguf {
namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian byte builder for hand-made files.
struct Builder {
  // Holds the file built so far. Every method appends here and returns the builder, so the order
  // of the chained calls is the order of the fields in the file.
  Bytes b;
  // The number's bytes are copied as they lie in memory, so the output is little-endian only on a
  // little-endian host.
  Builder& u32(uint32_t v) { return raw(&v, 4); }
  Builder& u64(uint64_t v) { return raw(&v, 8); }
  Builder& f32(float v) { return raw(&v, 4); }
  // A GGUF string is a 64-bit length followed by the bytes, with no terminator. Cases that need a
  // false length write it with u64() and add the bytes with raw() instead.
  Builder& str(std::string_view s) {
    u64(s.size());
    return raw(s.data(), s.size());
  }
  Builder& raw(const void* p, size_t n) {
    auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
    return *this;
  }
  // Writes 24 bytes: magic, version, tensor count, metadata count. The magic 0x46554747 is stored
  // low byte first as 47 47 55 46, the letters GGUF. The counts are not tied to what is appended
  // later, so the caller must match them, or break them on purpose.
  Builder& header(uint64_t tensors, uint64_t kvs, uint32_t version = 3) {
    return u32(0x46554747).u32(version).u64(tensors).u64(kvs);
  }
  // A tensor info record; `ne` in file order (fastest first).
  Builder& info(std::string_view name, std::vector<uint64_t> ne, uint32_t type, uint64_t offset) {
    // The dimension count is taken from the list itself, so a list of five gives a well-formed
    // record that only breaks the limit on dimensions.
    str(name).u32(static_cast<uint32_t>(ne.size()));
    for (uint64_t d : ne) u64(d);
    return u32(type).u64(offset);
  }
  Builder& pad(size_t align) {
    // Rounds the size up to the next multiple of `align` with zero bytes: 98 with align 32 gives
    // (98 + 31) / 32 * 32 = 128. A size that is already a multiple stays as it is.
    b.resize((b.size() + align - 1) / align * align, 0);
    return *this;
  }
};

TEST(GgufTest, WorkedExampleIsByteExact) {
  // The header takes 24 bytes, the alignment entry 8 + 17 + 4 + 4 = 33 and the tensor record 8 + 1
  // + 4 + 16 + 4 + 8 = 41, which makes 98. Zeros fill up to 128 (0x80), where the 32 data bytes
  // start, for 160 bytes in all.
  const Bytes expected = {
      0x47, 0x47, 0x55, 0x46, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x67, 0x65, 0x6E, 0x65, 0x72, 0x61, 0x6C, 0x2E, 0x61, 0x6C, 0x69, 0x67, 0x6E, 0x6D, 0x65, 0x6E,
      0x74, 0x04, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x77, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40,
      0x00, 0x00, 0x80, 0x40, 0x00, 0x00, 0xA0, 0x40, 0x00, 0x00, 0xC0, 0x40, 0x00, 0x00, 0xE0, 0x40,
  };
  Writer w;
  w.set("general.alignment", Value::u32(32));
  const std::vector<float> data = {0, 1, 2, 3, 4, 5, 6, 7};
  ASSERT_TRUE(w.add_f32("w", Shape{2, 4}, data).ok());
  auto bytes = w.serialize();
  ASSERT_TRUE(bytes.ok());
  // Comparing whole files also pins the padding and the field order, which a round trip through
  // our own reader could not notice if both sides changed together.
  EXPECT_EQ(*bytes, expected);

  auto h = parse(expected);
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  EXPECT_EQ(h->version, 3u);
  EXPECT_EQ(h->alignment, 32u);
  EXPECT_EQ(h->data_start, 0x80u);
  ASSERT_EQ(h->tensors.size(), 1u);
  const TensorInfo& t = h->tensors[0];
  EXPECT_EQ(t.name, "w");
  EXPECT_EQ(t.type, DType::kF32);
  EXPECT_EQ(t.shape, (Shape{2, 4}));  // ne = [4, 2] read outermost first
  EXPECT_EQ(t.offset, 0u);
  EXPECT_EQ(t.nbytes, 32u);
  float row1[4];
  // Row 1 of Shape{2, 4} starts after four floats of 4 bytes, hence 16. Reading 4 to 7 there shows
  // that reversing the dimension list leaves the data order untouched.
  std::memcpy(row1, expected.data() + h->data_start + 16, 16);
  EXPECT_EQ(std::vector<float>(row1, row1 + 4), (std::vector<float>{4, 5, 6, 7}));
}

TEST(GgufTest, MetadataOfEveryTypeRoundTrips) {
  // These fractions are exact in binary, so they compare equal after being widened to double
  // further down.
  const std::vector<float> scores = {0.5f, -1.25f};
  const std::vector<int32_t> ids = {-3, 7};
  const std::vector<uint32_t> uids = {1, 4000000000u};
  const std::vector<int64_t> big = {INT64_MIN, 5};
  const std::vector<uint64_t> ubig = {UINT64_MAX};
  auto bools = Value::array(ValueType::kBool, {Value::boolean(true), Value::boolean(false)});
  auto bytes_arr = Value::array(ValueType::kU8, {Value::u8(1), Value::u8(255)});
  auto inner1 = Value::array(ValueType::kI16, {Value::i16(-2)});
  // The two items differ in type, and a packed array has just one element type, so the call must
  // fail and not convert.
  EXPECT_FALSE(Value::array(ValueType::kI16, {Value::i16(1), Value::u8(2)}).ok());
  // The items need only be arrays: one holds i16 and the other strings, since each nested array
  // carries its own element type.
  auto nested = Value::array(ValueType::kArray, {*inner1, Value::strings({"x"})});
  ASSERT_TRUE(bools.ok() && bytes_arr.ok() && nested.ok());

  // Values sit at the edges of their types, so a wrong sign extension or a narrowing shows up. The
  // strings include an empty one and one of three NUL bytes, which survive only if lengths are
  // used and not terminators.
  const std::vector<std::pair<std::string, Value>> kv = {
      {"a.u8", Value::u8(200)},          {"a.i8", Value::i8(-100)},
      {"a.u16", Value::u16(60000)},      {"a.i16", Value::i16(-30000)},
      {"a.u32", Value::u32(4000000000u)}, {"a.i32", Value::i32(-2000000000)},
      {"a.f32", Value::f32(1.5f)},       {"a.bool", Value::boolean(true)},
      {"a.str", Value::string("h\xC3\xA9llo")}, {"a.u64", Value::u64(UINT64_MAX)},
      {"a.i64", Value::i64(INT64_MIN)},  {"a.f64", Value::f64(-2.25)},
      {"a.strs", Value::strings({"", "two", std::string(3, '\0')})},
      {"a.f32s", Value::f32s(scores)},   {"a.i32s", Value::i32s(ids)},
      {"a.u32s", Value::u32s(uids)},     {"a.i64s", Value::i64s(big)},
      {"a.u64s", Value::u64s(ubig)},     {"a.bools", *bools},
      {"a.bytes", *bytes_arr},           {"a.nested", *nested},
  };
  Writer w;
  for (const auto& [k, v] : kv) w.set(k, v);
  // The key keeps its first position while its value changes from 200 to 201. The loop below
  // therefore checks the key of entry 0 but skips its value, which is tested by find() instead.
  w.set("a.u8", Value::u8(201));  // replaces in place
  auto bytes = w.serialize();
  ASSERT_TRUE(bytes.ok());
  auto again = w.serialize();
  ASSERT_TRUE(again.ok());
  // Serialising must not alter the writer or depend on anything but its contents, so a second call
  // gives the same bytes.
  EXPECT_EQ(*bytes, *again);

  for (uint32_t version : {2u, 3u}) {
    Bytes file = *bytes;
    // The version follows the 4-byte magic. Only this field is patched, so the same body must
    // parse under both versions.
    std::memcpy(file.data() + 4, &version, 4);
    auto h = parse(file);
    ASSERT_TRUE(h.ok()) << h.error().to_string();
    EXPECT_EQ(h->version, version);
    ASSERT_EQ(h->metadata.size(), kv.size());
    for (size_t i = 0; i < kv.size(); ++i) {
      EXPECT_EQ(h->metadata[i].first, kv[i].first);
      if (i > 0) {
        EXPECT_TRUE(h->metadata[i].second == kv[i].second) << kv[i].first;
      }
    }
    EXPECT_EQ(h->find("a.u8")->as_u64(), 201u);
    EXPECT_EQ(h->find("a.i8")->as_i64(), -100);
    // A negative number has no unsigned form, so the view is empty and does not wrap to a huge
    // value.
    EXPECT_EQ(h->find("a.i8")->as_u64(), std::nullopt);
    EXPECT_EQ(h->find("a.u16")->as_i64(), 60000);
    EXPECT_EQ(h->find("a.u32")->as_u64(), 4000000000u);
    EXPECT_EQ(h->find("a.i32")->as_i64(), -2000000000);
    EXPECT_EQ(h->find("a.u64")->as_u64(), UINT64_MAX);
    EXPECT_EQ(h->find("a.u64")->as_i64(), std::nullopt);
    EXPECT_EQ(h->find("a.i64")->as_i64(), INT64_MIN);
    EXPECT_EQ(h->find("a.f32")->as_f64(), 1.5);
    EXPECT_EQ(h->find("a.f64")->as_f64(), -2.25);
    EXPECT_EQ(h->find("a.f64")->as_i64(), std::nullopt);
    EXPECT_EQ(h->find("a.bool")->as_bool(), true);
    EXPECT_EQ(*h->find("a.str")->as_string(), "h\xC3\xA9llo");
    EXPECT_EQ(*h->find("a.strs")->as_strings(),
              (std::vector<std::string>{"", "two", std::string(3, '\0')}));
    EXPECT_EQ(h->find("a.f32s")->as_f64s(), (std::vector<double>{0.5, -1.25}));
    EXPECT_EQ(h->find("a.i32s")->as_i64s(), (std::vector<int64_t>{-3, 7}));
    // 4000000000 has its top bit set as a u32, so widening must zero-extend; sign extension would
    // give -294967296.
    EXPECT_EQ(h->find("a.u32s")->as_i64s(), (std::vector<int64_t>{1, 4000000000}));
    EXPECT_EQ(h->find("a.i64s")->as_i64s(), (std::vector<int64_t>{INT64_MIN, 5}));
    // One element that does not fit makes the whole result empty; there is no partial list.
    EXPECT_EQ(h->find("a.u64s")->as_i64s(), std::nullopt);  // does not fit
    EXPECT_EQ(h->find("a.bytes")->as_i64s(), (std::vector<int64_t>{1, 255}));
    EXPECT_EQ(h->find("a.bools")->array_size(), 2u);
    const auto* arrays = h->find("a.nested")->as_arrays();
    ASSERT_NE(arrays, nullptr);
    ASSERT_EQ(arrays->size(), 2u);
    EXPECT_EQ((*arrays)[0].as_i64s(), (std::vector<int64_t>{-2}));
    EXPECT_EQ(*(*arrays)[1].as_strings(), (std::vector<std::string>{"x"}));
    EXPECT_EQ(h->find("missing"), nullptr);
    EXPECT_TRUE(h->tensors.empty());
  }
}

TEST(GgufTest, TensorsOfScalarAndBlockTypesRoundTripWithAlignment) {
  std::vector<float> values(2 * 64);
  for (size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.37f * i);
  // Two rows of 64 values are two blocks of 32 per row, and a q8_0 block takes 34 bytes: 2 * 2 *
  // 34 = 136.
  Bytes q8(2 * 2 * 34);
  ASSERT_TRUE(quantize(DType::kQ8_0, values.data(), q8.data(), 128).ok());
  // One q4_K block packs 256 values into 144 bytes.
  Bytes q4k(144);
  std::vector<float> v256(256, 0.25f);
  ASSERT_TRUE(quantize(DType::kQ4_K, v256.data(), q4k.data(), 256).ok());
  // Parentheses matter here: this is 12 bytes of 0x3C, enough for six 2-byte values, while braces
  // would make a list of two bytes.
  Bytes f16(6 * 2, 0x3C);

  Writer w;
  w.set("general.alignment", Value::u32(64));
  w.set("general.architecture", Value::string("test"));
  // Its 12 bytes are no multiple of 64, so the next tensor is aligned only if the writer pads
  // between tensors.
  ASSERT_TRUE(w.add_f32("odd", Shape{3}, std::vector<float>{1, 2, 3}).ok());
  ASSERT_TRUE(w.add_raw("q8", DType::kQ8_0, Shape{2, 64}, q8).ok());
  ASSERT_TRUE(w.add_raw("q4k", DType::kQ4_K, Shape{1, 1, 256}, q4k).ok());
  ASSERT_TRUE(w.add_raw("half", DType::kF16, Shape{2, 3}, f16).ok());
  ASSERT_TRUE(w.add_f32("scalar", Shape{}, std::vector<float>{9}).ok());
  ASSERT_TRUE(w.add_f32("empty", Shape{0, 4}, std::vector<float>{}).ok());
  auto bytes = w.serialize();
  ASSERT_TRUE(bytes.ok());

  // The same file through memory and through the buffered file reader.
  std::string path = (std::filesystem::temp_directory_path() /
                      ("gguf_test_" + std::to_string(getpid()) + ".gguf")).string();
  ASSERT_TRUE(w.write(path).ok());
  auto file = ReadOnlyFile::open(path);
  ASSERT_TRUE(file.ok());
  auto from_file = read_header(**file);
  // Removed before the parse results are asserted, so a failure there leaves no file behind.
  std::filesystem::remove(path);
  auto h = parse(*bytes);
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  ASSERT_TRUE(from_file.ok()) << from_file.error().to_string();
  EXPECT_EQ(from_file->data_start, h->data_start);

  EXPECT_EQ(h->alignment, 64u);
  EXPECT_EQ(h->data_start % 64, 0u);
  struct Want {
    const char* name;
    DType type;
    Shape shape;
    const Bytes* data;
  };
  const Bytes odd_bytes = [] {
    Bytes b(12);
    const float v[3] = {1, 2, 3};
    std::memcpy(b.data(), v, 12);
    return b;
  }();
  const Want want[] = {{"odd", DType::kF32, Shape{3}, &odd_bytes},
                       {"q8", DType::kQ8_0, Shape{2, 64}, &q8},
                       {"q4k", DType::kQ4_K, Shape{1, 1, 256}, &q4k},
                       {"half", DType::kF16, Shape{2, 3}, &f16}};
  ASSERT_EQ(h->tensors.size(), 6u);
  ASSERT_EQ(from_file->tensors.size(), 6u);
  // Only the first four tensors have an entry in `want`; the scalar and the empty one are checked
  // after the loop.
  for (size_t i = 0; i < 4; ++i) {
    const TensorInfo& t = h->tensors[i];
    EXPECT_EQ(t.name, want[i].name);
    EXPECT_EQ(t.type, want[i].type);
    EXPECT_EQ(t.shape, want[i].shape) << t.name;
    EXPECT_EQ(t.offset % 64, 0u);
    EXPECT_EQ(from_file->tensors[i].offset, t.offset);
    ASSERT_EQ(t.nbytes, want[i].data->size());
    const uint8_t* p = bytes->data() + h->data_start + t.offset;
    // Stored bytes are compared, not decoded values, so the loss from quantising does not matter.
    EXPECT_EQ(Bytes(p, p + t.nbytes), *want[i].data) << t.name;
  }
  // A shape without dimensions still holds one element, so it takes 4 bytes, whereas a zero
  // dimension makes the size 0.
  EXPECT_EQ(h->tensors[4].shape, Shape{});
  EXPECT_EQ(h->tensors[4].nbytes, 4u);
  EXPECT_EQ(h->tensors[5].shape, (Shape{0, 4}));
  EXPECT_EQ(h->tensors[5].nbytes, 0u);
}

TEST(GgufTest, BufferedReaderCrossesBufferBoundaries) {
  Writer w;
  std::vector<std::string> tokens;
  // Each token takes at least 12 bytes with its length field, so 3000 of them pass 36000 bytes and
  // cross the 8192-byte buffer several times, at varying points within lengths and text.
  for (int i = 0; i < 3000; ++i) tokens.push_back(std::string("tok").append(std::to_string(i * 7919)));
  w.set("tokenizer.ggml.tokens", Value::strings(tokens));
  // Longer than two full buffers, so a single string read has to refill more than once.
  w.set("long", Value::string(std::string(20000, 'x')));
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(w.add_f32(std::string("t").append(std::to_string(i)), Shape{1}, std::vector<float>{float(i)}).ok());
  std::string path = (std::filesystem::temp_directory_path() /
                      ("gguf_buf_" + std::to_string(getpid()) + ".gguf")).string();
  ASSERT_TRUE(w.write(path).ok());
  auto file = ReadOnlyFile::open(path);
  ASSERT_TRUE(file.ok());
  auto h = read_header(**file);
  std::filesystem::remove(path);
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  EXPECT_EQ(*h->find("tokenizer.ggml.tokens")->as_strings(), tokens);
  EXPECT_EQ(h->find("long")->as_string()->size(), 20000u);
  ASSERT_EQ(h->tensors.size(), 50u);
  EXPECT_EQ(h->tensors[49].name, "t49");
  // Each tensor has 4 bytes but fills a 32-byte slot under the default alignment, so number 49
  // starts at 1568.
  EXPECT_EQ(h->tensors[49].offset, 49u * 32);
}

TEST(GgufTest, EveryTruncationIsAnError) {
  Writer w;
  w.set("k", Value::strings({"a", "bc"}));
  ASSERT_TRUE(w.add_f32("w", Shape{2}, std::vector<float>{1, 2}).ok());
  Bytes full = *w.serialize();
  // The tensor data ends 24 bytes before the end (padding); cut anywhere
  // before the data's end.
  auto h = parse(full);
  ASSERT_TRUE(h.ok());
  // Two f32 values take 8 bytes. Cuts beyond this point remove only padding and no tensor data, so
  // the loop stops short of it.
  size_t data_end = h->data_start + 8;
  for (size_t n = 0; n < data_end; ++n)
    EXPECT_FALSE(parse(std::span<const uint8_t>(full.data(), n)).ok()) << n;
}

TEST(GgufTest, MalformedFilesAreRejected) {
  // Large enough that a careless size check wraps: 2^62 elements of 4 bytes are 2^64, which is 0
  // in 64 bits. As a constant it can be used in the lambdas below without a capture.
  const uint64_t kHuge = uint64_t{1} << 62;
  struct Case {
    const char* what;
    std::function<Bytes()> make;
    // Ties each case to the check it is meant for; without it a file refused for some other reason
    // would still pass.
    const char* message;  // expected substring
  };
  // Each entry aims at one check, so keep the rest of its file plausible when adding more. Counts
  // are judged by the least space they need: three strings need at least 3 * 8 = 24 bytes for
  // their lengths, and the string array case has just 16 left.
  const Case cases[] = {
      {"bad magic", [] { Builder b; b.u32(0x46554748).u32(3).u64(0).u64(0); return b.b; },
       "bad magic"},
      {"version 1", [] { return Builder().header(0, 0, 1).b; }, "unsupported GGUF version 1"},
      {"version 4", [] { return Builder().header(0, 0, 4).b; }, "unsupported GGUF version 4"},
      {"big-endian", [] { return Builder().header(0, 0, 0x03000000).b; }, "big-endian"},
      {"key length past end", [] { return Builder().header(0, 1).u64(1000).raw("abcdefghijklmnop", 16).b; },
       "past the end"},
      {"huge key length", [] { return Builder().header(0, 1).u64(kHuge).u64(0).u64(0).b; }, "limit"},
      {"huge kv count", [] { return Builder().header(0, kHuge).b; }, "metadata count"},
      {"huge tensor count", [] { return Builder().header(kHuge, 0).b; }, "tensor count"},
      {"empty key", [] { return Builder().header(0, 1).str("").u32(0).raw("x", 1).b; }, "empty"},
      {"duplicate key",
       [] { return Builder().header(0, 2).str("k").u32(0).raw("x", 1).str("k").u32(0).raw("y", 1).b; },
       "duplicate GGUF metadata key 'k'"},
      {"unknown value type", [] { return Builder().header(0, 1).str("k").u32(13).u64(0).b; },
       "unknown value type 13"},
      {"invalid bool", [] { return Builder().header(0, 1).str("k").u32(7).raw("\x02", 1).b; },
       "invalid bool"},
      {"string value past end",
       [] { return Builder().header(0, 1).str("k").u32(8).u64(99).raw("abc", 3).b; },
       "past the end"},
      {"huge array count",
       [] { return Builder().header(0, 1).str("k").u32(9).u32(6).u64(kHuge).f32(1).b; },
       "more than the file can hold"},
      {"huge string array count",
       [] { return Builder().header(0, 1).str("k").u32(9).u32(8).u64(3).u64(0).u64(0).b; },
       "more than the file can hold"},
      {"array of unknown type",
       [] { return Builder().header(0, 1).str("k").u32(9).u32(40).u64(0).b; }, "unknown value type"},
      {"arrays nested too deep",
       [] {
         Builder b;
         b.header(0, 1).str("k").u32(9);
         // Six arrays of one array each, around a last empty one, make seven levels against a
         // limit of four. The file is otherwise complete, so only the depth can be refused.
         for (int i = 0; i < 6; ++i) b.u32(9).u64(1);
         b.u32(0).u64(0);
         return b.b;
       },
       "nests arrays"},
      {"alignment of wrong type",
       [] { return Builder().header(0, 1).str("general.alignment").u32(10).u64(32).b; },
       "must be a u32"},
      {"alignment not a power of two",
       [] { return Builder().header(0, 1).str("general.alignment").u32(4).u32(24).b; },
       "not a power of two"},
      {"too many dimensions",
       [] { return Builder().header(1, 0).info("w", {1, 1, 1, 1, 1}, 0, 0).pad(32).b; },
       "5 dimensions"},
      {"dimension product overflows",
       [] {
         // 2^32 * 2^32 is 2^64, which wraps to 0 and would pass for an empty tensor if the product
         // were not checked.
         return Builder().header(1, 0).info("w", {uint64_t{1} << 32, uint64_t{1} << 32}, 0, 0).b;
       },
       "overflows"},
      {"empty tensor with huge dimensions",
       [] { return Builder().header(1, 0).info("w", {0, uint64_t{1} << 40, uint64_t{1} << 40}, 0, 0).b; },
       "overflows"},
      {"empty tensor name", [] { return Builder().header(1, 0).info("", {1}, 0, 0).pad(32).f32(0).b; },
       "empty name"},
      {"dimension above int64",
       [] { return Builder().header(1, 0).info("w", {uint64_t{1} << 63}, 0, 0).b; },
       "invalid dimension"},
      {"byte size overflows",
       [] {
         // Here the element count, 2^62, still fits; only the multiplication by 4 bytes per f32
         // reaches 2^64. This covers the byte size apart from the dimension product.
         return Builder().header(1, 0).info("w", {uint64_t{1} << 31, uint64_t{1} << 31}, 0, 0).b;
       },
       "overflows"},
      {"unknown type id",
       [] { return Builder().header(1, 0).info("w", {4}, 99, 0).pad(32).f32(0).b; },
       "unknown type id 99"},
      {"retired type id",
       [] { return Builder().header(1, 0).info("w", {4}, 4, 0).pad(32).f32(0).b; },
       "unknown type id 4"},
      {"row not a multiple of the block",
       [] { return Builder().header(1, 0).info("w", {16}, 8, 0).pad(32).b; },
       "not a multiple of the q8_0 block size 32"},
      {"misaligned offset",
       [] { return Builder().header(1, 0).info("w", {1}, 0, 4).pad(32).u64(0).b; },
       "not a multiple of the alignment 32"},
      {"data past the end",
       [] { return Builder().header(1, 0).info("w", {4}, 0, 0).pad(32).f32(1).b; },
       "past the end of the file"},
      {"offset past the end",
       [] { return Builder().header(1, 0).info("w", {1}, 0, uint64_t{1} << 60).pad(32).f32(1).b; },
       "past the end of the file"},
      {"offset near 2^64",
       [] { return Builder().header(1, 0).info("w", {1}, 0, ~uint64_t{31}).pad(32).f32(1).b; },
       "past the end of the file"},
      {"duplicate tensor name",
       [] {
         // The offsets differ, so the two do not overlap. No data follows the table, so the
         // expected message also requires names to be compared before data ranges are checked.
         return Builder().header(2, 0).info("w", {1}, 0, 0).info("w", {1}, 0, 32).pad(32).b;
       },
       "duplicate GGUF tensor name 'w'"},
      {"overlapping tensors",
       [] {
         Builder b;
         // Tensor a covers bytes 0 to 64 and b covers 32 to 64. Both offsets are aligned, and the
         // 64 bytes added next hold both, which leaves the overlap as the only error.
         b.header(2, 0).info("a", {16}, 0, 0).info("b", {8}, 0, 32).pad(32);
         b.b.resize(b.b.size() + 64);
         return b.b;
       },
       "overlap"},
  };
  for (const Case& c : cases) {
    auto h = parse(c.make());
    // Must come before h.error() is read, as an accepted file has no error to show. It also ends
    // the test, so later cases do not run after such a failure.
    ASSERT_FALSE(h.ok()) << c.what;
    EXPECT_NE(h.error().to_string().find(c.message), std::string::npos)
        << c.what << ": " << h.error().to_string();
  }
}

TEST(GgufTest, WriterRejectsInconsistentInput) {
  Writer w;
  EXPECT_FALSE(w.add_raw("q", DType::kQ8_0, Shape{2, 32}, Bytes(67)).ok());  // needs 68
  // The 32 values would fill exactly one 34-byte block in total, but blocks may not span rows, and
  // each row has only 16 values.
  EXPECT_FALSE(w.add_raw("q", DType::kQ8_0, Shape{2, 16}, Bytes(34)).ok());  // row < block
  EXPECT_FALSE(w.add_f32("r", Shape{1, 1, 1, 1, 1}, std::vector<float>{1}).ok());
  EXPECT_FALSE(w.add_raw("bad", static_cast<DType>(99), Shape{1}, Bytes(1)).ok());
  ASSERT_TRUE(w.add_f32("a", Shape{1}, std::vector<float>{1}).ok());
  // Names must be unique, and the writer refuses the second one when it is added.
  EXPECT_FALSE(w.add_f32("a", Shape{1}, std::vector<float>{1}).ok());
  w.set("general.alignment", Value::u32(48));
  // set() returns no status, so a bad alignment first shows up here: 48 is 32 + 16, not a power of
  // two.
  EXPECT_FALSE(w.serialize().ok());
  w.set("general.alignment", Value::u64(64));
  // 64 would be a valid alignment, but the entry has to be a u32, so its type alone makes this
  // fail.
  EXPECT_FALSE(w.serialize().ok());
  w.set("general.alignment", Value::u32(8));
  // The failed attempts leave the writer usable: once the entry is replaced, the same object
  // serialises. 8 also shows that an alignment below the default of 32 is accepted.
  auto bytes = w.serialize();
  ASSERT_TRUE(bytes.ok());
  auto h = parse(*bytes);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->alignment, 8u);
  EXPECT_EQ(h->data_start % 8, 0u);
}

}  // namespace
}  // namespace tensor::gguf
