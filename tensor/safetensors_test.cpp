/*
 * Checks the reader and writer on files built in memory, without touching the disk. One test
 * compares the writer's output with a hand-assembled byte string, and another sends several shapes
 * and types through the writer and back through parse(). The remaining two feed parse()
 * hand-written headers: one uses unusual but valid JSON, the other is a table of broken files,
 * each paired with a fragment of the error it must produce.
 */
#include "tensor/safetensors.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tensor/quant.h"

namespace tensor::safetensors {
namespace {

using Bytes = std::vector<uint8_t>;

// A file from a header text (padded to `n` bytes when n is larger) and
// `data_bytes` zero bytes of data.
Bytes file_of(std::string_view json, size_t data_bytes = 0, uint64_t n = 0) {
  // `n` is both the padded header size and the value stored in the length field; 0 means no
  // padding and the text's own size. It should not be smaller than the text, or the rest of the
  // JSON would count as data.
  std::string header(json);
  if (n > header.size()) header.resize(n, ' ');
  Bytes out(8 + header.size() + data_bytes, 0);
  uint64_t len = n ? n : header.size();
  std::memcpy(out.data(), &len, 8);
  std::memcpy(out.data() + 8, header.data(), header.size());
  return out;
}

// The JSON is 54 characters long and is padded to 56, so the data starts at byte 64 and the file
// has 8 + 56 + 4 = 68 bytes.
TEST(SafetensorsTest, ExampleFileIsByteExact) {
  Writer w;
  ASSERT_TRUE(w.add_f32("w", Shape{2}, std::vector<float>{1.0f, -2.0f}, ElemType::kF16).ok());
  auto bytes = w.serialize();
  ASSERT_TRUE(bytes.ok());
  Bytes expected = file_of(R"({"w":{"dtype":"F16","shape":[2],"data_offsets":[0,4]}})", 0, 56);
  // Half-precision 1.0 is 0x3C00 and -2.0 is 0xC000, each stored low byte first.
  for (uint8_t b : {0x00, 0x3C, 0x00, 0xC0}) expected.push_back(b);
  ASSERT_EQ(expected.size(), 68u);
  EXPECT_EQ(*bytes, expected);

  // Parses the hand-built bytes rather than the writer's, so the reader is tested on its own.
  auto h = parse(expected);
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  EXPECT_EQ(h->data_start, 64u);
  ASSERT_EQ(h->tensors.size(), 1u);
  EXPECT_EQ(h->tensors[0].name, "w");
  EXPECT_EQ(h->tensors[0].type, ElemType::kF16);
  EXPECT_EQ(h->tensors[0].shape, Shape{2});
  EXPECT_EQ(h->tensors[0].begin, 0u);
  EXPECT_EQ(h->tensors[0].end, 4u);
}

TEST(SafetensorsTest, WriterOutputRoundTrips) {
  // 65504 is the largest finite half-precision value and survives F16 exactly, while 1e-3 gets
  // rounded.
  const std::vector<float> a = {1.5f, -2.0f, 3.25f, 0.0f, 1e-3f, 65504.0f};
  Writer w;
  w.set_metadata("format", "pt");
  w.set_metadata("note", "quote \" backslash \\ newline \n tab \t");
  ASSERT_TRUE(w.add_f32("z.half", Shape{2, 3}, a, ElemType::kF16).ok());
  ASSERT_TRUE(w.add_f32("b.bf", Shape{3, 2}, a, ElemType::kBF16).ok());
  ASSERT_TRUE(w.add_f32("y.full", Shape{1, 2, 3}, a).ok());
  ASSERT_TRUE(w.add_f32("scalar", Shape{}, std::vector<float>{7}).ok());
  // Shares its start offset with "scalar", so parsing succeeds only if the reader sorts equal
  // starts by end.
  ASSERT_TRUE(w.add_f32("empty", Shape{0, 3}, std::vector<float>{}).ok());
  ASSERT_TRUE(w.add_f32("\xC3\xA9t\xC3\xA9", Shape{1}, std::vector<float>{2}).ok());
  // These four must fail: a name already used, the reserved name, 6 values for 4 elements, and a
  // type the writer does not store. The name list checked below also shows that none of them left
  // an entry behind.
  EXPECT_FALSE(w.add_f32("y.full", Shape{1}, std::vector<float>{1}).ok());
  EXPECT_FALSE(w.add_f32("__metadata__", Shape{1}, std::vector<float>{1}).ok());
  EXPECT_FALSE(w.add_f32("short", Shape{2, 2}, a).ok());
  EXPECT_FALSE(w.add_f32("i8", Shape{1}, std::vector<float>{1}, ElemType::kI8).ok());
  auto bytes = w.serialize();
  ASSERT_TRUE(bytes.ok());
  // Serializing twice must give identical bytes.
  EXPECT_EQ(*bytes, *w.serialize());

  auto h = parse(*bytes);
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  EXPECT_EQ((h->data_start - 8) % 8, 0u);
  EXPECT_EQ(h->metadata, (std::vector<std::pair<std::string, std::string>>{
                             {"format", "pt"}, {"note", "quote \" backslash \\ newline \n tab \t"}}));
  // Widest elements first, then by name.
  std::vector<std::string> names;
  for (const TensorInfo& t : h->tensors) names.push_back(t.name);
  // The four F32 tensors come first, then the two 16-bit ones. The accented name sorts after
  // "y.full" because its first byte, 0xC3, compares as unsigned.
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "scalar", "y.full", "\xC3\xA9t\xC3\xA9",
                                             "b.bf", "z.half"}));
  for (const TensorInfo& t : h->tensors) {
    // Measures alignment from the start of the file, so it depends on the header padding as well
    // as the tensor order. Dividing the bits by 8 works because only 16- and 32-bit types occur
    // here.
    EXPECT_EQ((h->data_start + t.begin) % (elem_type_bits(t.type) / 8), 0u) << t.name;
    const uint8_t* p = bytes->data() + h->data_start + t.begin;
    std::vector<float> got(t.shape.checked_numel().value());
    // Stops the test before to_f32 could read past the tensor's bytes.
    ASSERT_EQ(t.end - t.begin, got.size() * elem_type_bits(t.type) / 8);
    if (!got.empty()) {
      ASSERT_TRUE(to_f32(*to_dtype(t.type), p, got.data(), got.size()).ok());
    }
    if (t.name == "y.full") {
      EXPECT_EQ(t.shape, (Shape{1, 2, 3}));
      EXPECT_EQ(got, a);
    } else if (t.name == "z.half") {
      EXPECT_EQ(t.type, ElemType::kF16);
      // 1e-3 has no exact half-precision form, so the expected value takes the same trip through
      // F16.
      EXPECT_EQ(got, (std::vector<float>{1.5f, -2.0f, 3.25f, 0.0f, f16_to_f32(f32_to_f16(1e-3f)),
                                         65504.0f}));
    } else if (t.name == "b.bf") {
      EXPECT_EQ(t.shape, (Shape{3, 2}));
      // Only values that BF16 holds exactly are compared; 65504 needs more significant bits than
      // its 8.
      EXPECT_EQ(got[0], 1.5f);
      EXPECT_EQ(got[2], 3.25f);
    } else if (t.name == "scalar") {
      EXPECT_EQ(t.shape, Shape{});
      EXPECT_EQ(got, std::vector<float>{7});
    } else if (t.name == "empty") {
      EXPECT_EQ(t.begin, t.end);
    }
  }
}

// The tensor listed first occupies bytes 4 to 6 and the second bytes 0 to 4, so the tiling check
// must sort while the result keeps header order.
TEST(SafetensorsTest, HeaderJsonEscapesAndWhitespace) {
  // Whitespace between tokens, escapes in names and metadata, keys in any
  // order, tensors out of data order.
  std::string json =
      " {\n \"__metadata__\" : { \"k\\u00e9\" : \"a\\/b\\\\\\\"\\ud83d\\ude00\\n\" } ,"
      "\"b\\tc\":{\"shape\":[ 1 ],\"data_offsets\":[4, 6],\"dtype\":\"BF16\"},\t"
      "\"a\":{\"dtype\":\"I32\",\"shape\":[],\"data_offsets\":[0,4]}}\r\n";
  auto h = parse(file_of(json, 6));
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  ASSERT_EQ(h->metadata.size(), 1u);
  EXPECT_EQ(h->metadata[0].first, "k\xC3\xA9");
  EXPECT_EQ(h->metadata[0].second, "a/b\\\"\xF0\x9F\x98\x80\n");
  ASSERT_EQ(h->tensors.size(), 2u);
  EXPECT_EQ(h->tensors[0].name, "b\tc");
  EXPECT_EQ(h->tensors[0].type, ElemType::kBF16);
  EXPECT_EQ(h->tensors[1].type, ElemType::kI32);
  // I32 has a library type; U8 can be parsed but not converted.
  EXPECT_EQ(to_dtype(ElemType::kI32), DType::kI32);
  EXPECT_EQ(to_dtype(ElemType::kU8), std::nullopt);
  // Sub-byte types are fine when they fill whole bytes; U8 is accepted too.
  EXPECT_TRUE(parse(file_of(R"({"x":{"dtype":"F4","shape":[4],"data_offsets":[0,2]}})", 2)).ok());
  // A header without tensors is valid as long as no data follows it.
  EXPECT_TRUE(parse(file_of("{}")).ok());
}

TEST(SafetensorsTest, MalformedFilesAreRejected) {
  // Wraps a field list in a single tensor "t" with the dtype in front, so each case spells out
  // only the part that is wrong.
  auto T = [](std::string_view shape_and_offsets, const char* dtype = "F32") {
    return "{\"t\":{\"dtype\":\"" + std::string(dtype) + "\"," + std::string(shape_and_offsets) + "}}";
  };
  Bytes header_past_end = file_of("{}");
  // Overwrites the length field of a 10-byte file to claim a 100-byte header.
  uint64_t n = 100;
  std::memcpy(header_past_end.data(), &n, 8);
  Bytes header_huge = file_of("{}");
  // One more than kMaxHeaderBytes. The file is far shorter than that too, so the expected message
  // also pins the limit check as the earlier one.
  n = 100'000'001;
  std::memcpy(header_huge.data(), &n, 8);
  // The top level must be an object, so the first bracket is refused and the depth never matters.
  Bytes nested = file_of(std::string(50, '[') + std::string(50, ']'));

  // `message` is a fragment of the expected error, which ties each case to one particular check
  // instead of accepting any failure.
  struct Case {
    const char* what;
    Bytes file;
    const char* message;
  };
  // Several numbers sit right at a limit. 9223372036854775808 is 2^63, which fits uint64_t but not
  // int64_t. The offsets ending at 18446744073709551615 span exactly 4 bytes, so they pass the
  // size check and must be stopped by the tiling check. In the overlap case the first tensor ends
  // at 8 and the second begins at 4.
  const Case cases[] = {
      {"shorter than 8 bytes", Bytes{1, 0, 0}, "too short"},
      {"header length past end", header_past_end, "past the end"},
      {"header length over the limit", header_huge, "exceeds the limit"},
      {"not JSON", file_of("hello"), "expected '{'"},
      {"nested arrays", nested, "expected '{'"},
      {"not UTF-8", file_of("{\"\xFF\":{}}"), "UTF-8"},
      {"trailing text", file_of("{} x"), "after the header"},
      {"truncated JSON", file_of(R"({"t":{"dtype":"F32")"), "ended"},
      {"unknown dtype", file_of(T(R"("shape":[1],"data_offsets":[0,4])", "F17"), 4), "unknown dtype"},
      {"missing field", file_of(R"({"t":{"dtype":"F32","shape":[1]}})", 4), "lacks"},
      {"unknown field", file_of(T(R"("shape":[1],"data_offsets":[0,4],"x":1)"), 4), "unexpected field"},
      {"repeated field", file_of(T(R"("shape":[1],"shape":[1],"data_offsets":[0,4])"), 4),
       "unexpected field"},
      {"negative dimension", file_of(T(R"("shape":[-1],"data_offsets":[0,4])"), 4), "negative"},
      {"fractional dimension", file_of(T(R"("shape":[1.0],"data_offsets":[0,4])"), 4), "integer"},
      {"leading zero", file_of(T(R"("shape":[01],"data_offsets":[0,4])"), 4), "leading zero"},
      {"number above u64", file_of(T(R"("shape":[99999999999999999999],"data_offsets":[0,4])"), 4),
       "too large"},
      {"dimension above int64", file_of(T(R"("shape":[9223372036854775808],"data_offsets":[0,4])"), 4),
       "dimension too large"},
      {"six dimensions", file_of(T(R"("shape":[1,1,1,1,1,1],"data_offsets":[0,4])"), 4),
       "more than 5 dimensions"},
      {"dimension product overflows",
       file_of(T(R"("shape":[4294967296,4294967296],"data_offsets":[0,4])"), 4), "overflows"},
      {"empty tensor with huge dimensions",
       file_of(T(R"("shape":[0,4294967296,4294967296],"data_offsets":[0,0])")), "overflows"},
      {"byte count overflows",
       file_of(T(R"("shape":[2147483648,2147483648],"data_offsets":[0,4])"), 4), "overflows"},
      {"short data_offsets", file_of(T(R"("shape":[2],"data_offsets":[0,4])"), 4), "needs 8 bytes"},
      {"end before begin", file_of(T(R"("shape":[0],"data_offsets":[4,0])"), 4), "end before"},
      {"offsets past the data",
       file_of(T(R"("shape":[1],"data_offsets":[18446744073709551611,18446744073709551615])"), 4),
       "starts at byte"},
      {"gap before the first", file_of(T(R"("shape":[1],"data_offsets":[4,8])"), 8), "gap or overlap"},
      {"overlap",
       file_of(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
               R"("b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", 8),
       "gap or overlap"},
      {"data longer than the tensors", file_of(T(R"("shape":[1],"data_offsets":[0,4])"), 5),
       "cover 4"},
      {"data shorter than the tensors", file_of(T(R"("shape":[1],"data_offsets":[0,4])"), 3),
       "cover 4"},
      {"half a byte", file_of(T(R"("shape":[3],"data_offsets":[0,1])", "F4"), 1), "whole byte"},
      {"duplicate tensor",
       file_of(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
               R"("a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", 8),
       "duplicate key 'a'"},
      {"metadata not a string", file_of(R"({"__metadata__":{"k":1}})"), "not a string"},
      {"metadata not an object", file_of(R"({"__metadata__":"x"})"), "expected '{'"},
      {"duplicate metadata key", file_of(R"({"__metadata__":{"k":"a","k":"b"}})"), "duplicate"},
      {"control character", file_of("{\"a\nb\":{}}"), "control character"},
      {"lone low surrogate", file_of(R"({"\udc00":{}})"), "surrogate"},
      {"unpaired high surrogate", file_of(R"({"\ud800x":{}})"), "surrogate"},
      {"bad escape", file_of(R"({"\q":{}})"), "bad escape"},
      {"trailing comma", file_of(R"({"__metadata__":{},})"), "expected '\"'"},
  };
  for (const Case& c : cases) {
    auto h = parse(c.file);
    // A file that parses ends the test here, because error() below is meaningful only on failure;
    // a wrong message is recorded and the loop goes on.
    ASSERT_FALSE(h.ok()) << c.what;
    EXPECT_NE(h.error().to_string().find(c.message), std::string::npos)
        << c.what << ": " << h.error().to_string();
  }
}

}  // namespace
}  // namespace tensor::safetensors
