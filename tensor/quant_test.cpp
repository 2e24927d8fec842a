/*
 * Checks the scalar casts, storage sizes, block quantisers and dot kernels against hand-worked
 * bytes and against error bounds computed from the data. Most format tests follow one path: noise
 * makes repeatable floats, quantized and decoded take them through a format and back, and the dot
 * kernels are compared with sums over the decoded values in double precision. Kernel tests repeat
 * for each level that levels() reports for this CPU, so a machine without AVX2 or AVX-512 covers
 * fewer kernels. Tolerances scale with the summed size of the terms, because a dot product may
 * cancel to nearly zero while its rounding error does not.
 */
#include "tensor/quant.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tensor/kernels/quant.h"

namespace tensor {
namespace {

using Bytes = std::vector<uint8_t>;

// A block format gets the round-trip and dot tests only by being listed here; the traits table is
// not scanned.
constexpr DType kBlockFormats[] = {DType::kQ4_0, DType::kQ4_1, DType::kQ5_0, DType::kQ5_1, DType::kQ8_0,
                                   DType::kQ8_1, DType::kQ4_K, DType::kQ5_K, DType::kQ6_K, DType::kQ8_K};

// Requires a type that dtype_info knows, since the result is dereferenced unchecked.
std::string name(DType t) { return std::string(dtype_info(t)->name); }

// Deterministic pseudo-random floats, roughly normal, in about [-3, 3].
std::vector<float> noise(int64_t n, uint32_t seed) {
  std::vector<float> v(n);
  uint64_t s = seed * 0x9E3779B97F4A7C15ULL + 1;
  auto next = [&] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the top 24 bits of the state, because the low bits of such a generator repeat quickly.
    // 24 bits fit a float exactly, so the result lies in [0, 1).
    return static_cast<float>((s >> 40) & 0xFFFFFF) / float(1 << 24);
  };
  // Three uniform values sum to a mean of 1.5; subtracting that and doubling centres the result on
  // zero and stretches it to about 3 either way.
  for (auto& x : v) x = (next() + next() + next() - 1.5f) * 2.0f;
  return v;
}

// The length of x must be a whole number of blocks of t, as the size is dereferenced without a
// check.
Bytes quantized(DType t, const std::vector<float>& x) {
  Bytes b(static_cast<size_t>(*storage_bytes(t, static_cast<int64_t>(x.size()))));
  EXPECT_TRUE(quantize(t, x.data(), b.data(), static_cast<int64_t>(x.size())).ok());
  return b;
}

std::vector<float> decoded(DType t, const Bytes& b, int64_t n) {
  std::vector<float> y(n);
  EXPECT_TRUE(to_f32(t, b.data(), y.data(), n).ok());
  return y;
}

// Lists only levels the CPU supports. vec_dot_kernel falls back for the others, so including them
// would test one kernel twice under different names.
std::vector<KernelLevel> levels() {
  std::vector<KernelLevel> out = {KernelLevel::kReference};
  if (best_kernel_level() >= KernelLevel::kAvx2) out.push_back(KernelLevel::kAvx2);
  if (best_kernel_level() >= KernelLevel::kAvx512) out.push_back(KernelLevel::kAvx512);
  return out;
}

// ---------------------------------------------------------------- scalars

TEST(ScalarConversion, F16KnownValues) {
  struct Case {
    uint16_t h;
    float f;
  };
  // The subnormal boundary is covered from both sides: 0x03FF is the largest subnormal half and
  // 0x0400 the smallest normal one. 0x2008 is 2^-7 * (1 + 8/1024).
  const Case cases[] = {
      {0x3C00, 1.0f},          {0x3800, 0.5f},   {0xB800, -0.5f},          {0x2C00, 0.0625f},
      {0x2008, 0.00787353515625f}, {0x0001, 0x1p-24f}, {0x03FF, 1023 * 0x1p-24f}, {0x0400, 0x1p-14f},
      {0x7BFF, 65504.0f},      {0x7C00, INFINITY}, {0xFC00, -INFINITY},       {0x8000, -0.0f},
  };
  for (const Case& c : cases) {
    // Bits are compared because -0.0f == 0.0f would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint32_t>(f16_to_f32(c.h)), std::bit_cast<uint32_t>(c.f)) << std::hex << c.h;
    EXPECT_EQ(f32_to_f16(c.f), c.h) << c.f;
  }
  EXPECT_TRUE(std::isnan(f16_to_f32(0x7E00)));
  EXPECT_TRUE(std::isnan(f16_to_f32(f32_to_f16(std::numeric_limits<float>::quiet_NaN()))));
  // The payload of this NaN sits in the lowest bit, which a half cannot keep; only the quiet bit
  // set by the conversion stops it from becoming infinity.
  EXPECT_TRUE(std::isnan(f16_to_f32(f32_to_f16(std::bit_cast<float>(0x7F800001u)))));  // signalling

  // Every half survives f16 -> f32 -> f16.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float f = f16_to_f32(static_cast<uint16_t>(h));
    // NaNs are left out because signalling ones come back with the quiet bit set, so their bits
    // differ.
    if (!std::isnan(f)) {
      ASSERT_EQ(f32_to_f16(f), h);
    }
  }
}

TEST(ScalarConversion, F16RoundsToNearestEven) {
  struct Case {
    float f;
    uint16_t h;
  };
  // Halves just above 1.0 are 2^-10 apart, so 1 + 2^-11 lies midway between 0x3C00 and 0x3C01.
  // Near the top the step is 32, which puts the overflow tie at 65520, halfway from 65504 to
  // 65536.
  const Case cases[] = {
      {1.0f + 0x1p-11f, 0x3C00},          // tie, even is down
      {1.0f + 3 * 0x1p-11f, 0x3C02},      // tie, even is up
      {1.0f + 0x1p-11f + 0x1p-20f, 0x3C01},  // just above the tie
      {65519.0f, 0x7BFF},                 // below the overflow tie
      {65520.0f, 0x7C00},                 // the tie rounds to infinity
      {0x1p-25f, 0x0000},                 // half the smallest subnormal: tie to 0
      {0x1p-25f * 1.0000001f, 0x0001},
      {3 * 0x1p-25f, 0x0002},             // subnormal tie to even
      {-3 * 0x1p-25f, 0x8002},
      {0x1p-14f - 0x1p-25f, 0x0400},      // rounds up into the normal range
      {1e-10f, 0x0000},
      {1e10f, 0x7C00},
  };
  for (const Case& c : cases) EXPECT_EQ(f32_to_f16(c.f), c.h) << c.f;
}

TEST(ScalarConversion, Bf16) {
  struct Case {
    uint32_t f;
    uint16_t h;
  };
  // Inputs are given as bits so that subnormals and NaN payloads are exact. 0x00018000 lies midway
  // between results 1 and 2 and goes to the even 2.
  const Case cases[] = {
      {0x3F800000, 0x3F80},  // 1.0
      {0x3F808000, 0x3F80},  // tie, even is down
      {0x3F818000, 0x3F82},  // tie, even is up
      {0x3F808001, 0x3F81},
      {0x7F7FFFFF, 0x7F80},  // the largest float rounds to infinity
      {0x00000001, 0x0000},  // subnormals are rounded, not flushed
      {0x00018000, 0x0002},
      {0x7F800000, 0x7F80},  // infinity
      {0x7F800001, 0x7FC0},  // signalling NaN becomes quiet
      {0xFFC00000, 0xFFC0},
  };
  for (const Case& c : cases) EXPECT_EQ(f32_to_bf16(std::bit_cast<float>(c.f)), c.h) << std::hex << c.f;
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float f = bf16_to_f32(static_cast<uint16_t>(h));
    // Widening only shifts, so NaN payloads must survive as well; the way back is checked for
    // non-NaN values alone, since it quiets NaNs.
    ASSERT_EQ(std::bit_cast<uint32_t>(f), h << 16);
    if (!std::isnan(f)) {
      ASSERT_EQ(f32_to_bf16(f), h);
    }
  }
}

// ------------------------------------------------------- sizes and to_f32

TEST(Storage, BytesAndErrors) {
  struct Case {
    DType t;
    int64_t n;
    int64_t bytes;  // -1: error
  };
  // Sizes follow from blocks times block bytes: 64 values of Q8_0 are 2 blocks of 34, so 68. The
  // last case is rounded down to a multiple of 32 to pass the whole-block check, and must then
  // fail because 34 bytes per block overflows int64_t.
  const Case cases[] = {
      {DType::kF32, 3, 12},      {DType::kF16, 3, 6},       {DType::kBF16, 0, 0},
      {DType::kI64, 2, 16},      {DType::kQ8_0, 64, 68},    {DType::kQ4_0, 32, 18},
      {DType::kQ5_1, 96, 72},    {DType::kQ4_K, 512, 288},  {DType::kQ6_K, 256, 210},
      {DType::kQ8_K, 256, 292},  {DType::kQ2_K, 256, 84},   {DType::kQ3_K, 256, 110},
      {DType::kQ8_0, 33, -1},    {DType::kQ4_K, 32, -1},    {DType::kF32, -1, -1},
      {static_cast<DType>(99), 1, -1},
      {DType::kQ8_0, std::numeric_limits<int64_t>::max() / 32 * 32, -1},
  };
  for (const Case& c : cases) {
    auto r = storage_bytes(c.t, c.n);
    if (c.bytes < 0) {
      EXPECT_FALSE(r.ok()) << static_cast<int>(c.t) << " " << c.n;
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, c.bytes);
    }
  }
}

TEST(Storage, ScalarTypesToF32) {
  auto le = [](std::initializer_list<uint8_t> b) { return Bytes(b); };
  struct Case {
    DType t;
    Bytes bytes;
    std::vector<float> want;
  };
  const int16_t i16[] = {-300, 7};
  const int32_t i32[] = {-70000, 1 << 24};
  const int64_t i64[] = {-5, int64_t{1} << 40};
  const double f64[] = {0.1, -2.5};
  const float f32[] = {1.5f, -0.0f};
  auto raw = [](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return Bytes(b, b + n);
  };
  // The f16 and bf16 bytes are written low byte first, so 0x00, 0x3C is the half 0x3C00, or 1.0.
  // The f64 value 0.1 is expected to round to 0.1f.
  const Case cases[] = {
      {DType::kI8, le({0x80, 0x7F, 0x00}), {-128, 127, 0}},
      {DType::kI16, raw(i16, sizeof i16), {-300, 7}},
      {DType::kI32, raw(i32, sizeof i32), {-70000, 16777216}},
      {DType::kI64, raw(i64, sizeof i64), {-5, 1099511627776.0f}},
      {DType::kF64, raw(f64, sizeof f64), {0.1f, -2.5f}},
      {DType::kF32, raw(f32, sizeof f32), {1.5f, -0.0f}},
      {DType::kF16, le({0x00, 0x3C, 0x00, 0xB8}), {1.0f, -0.5f}},
      {DType::kBF16, le({0x80, 0x3F, 0xC0, 0xC0}), {1.0f, -6.0f}},
  };
  for (const Case& c : cases) {
    // Read from an odd address: stored tensors need not be aligned.
    Bytes shifted(c.bytes.size() + 1);
    std::memcpy(shifted.data() + 1, c.bytes.data(), c.bytes.size());
    std::vector<float> got(c.want.size());
    ASSERT_TRUE(to_f32(c.t, shifted.data() + 1, got.data(), static_cast<int64_t>(got.size())).ok());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.want[i]) << name(c.t) << " " << i;
  }
}

TEST(Storage, UnsupportedTypesAreErrors) {
  // 110 bytes hold one block of Q3_K, the larger of the two undecodable types, so the failure
  // comes from the type and not from a short buffer.
  Bytes b(110);
  float out[256];
  for (DType t : {DType::kQ2_K, DType::kQ3_K}) {
    auto r = to_f32(t, b.data(), out, 256);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("not supported"), std::string::npos) << r.error().to_string();
    EXPECT_FALSE(is_block_format(t));
  }
  // Each of the calls below must be refused before any data is converted: 31 and 16 are not whole
  // blocks of 32, and F16 and Q2_K have no quantiser.
  EXPECT_FALSE(to_f32(DType::kQ8_0, b.data(), out, 31).ok());
  const float x[32] = {};
  EXPECT_FALSE(quantize(DType::kF16, x, b.data(), 32).ok());
  EXPECT_FALSE(quantize(DType::kQ2_K, x, b.data(), 256).ok());
  EXPECT_FALSE(quantize(DType::kQ8_0, x, b.data(), 16).ok());
  EXPECT_EQ(vec_dot_kernel(DType::kF32), nullptr);
  EXPECT_EQ(vec_dot_kernel(DType::kQ3_K), nullptr);
}

// ------------------------------------------------------- worked examples

TEST(WorkedExample, Q8_0) {
  // Half-away rounding: 2.5 -> 3, -0.5 -> -1.
  std::vector<float> x(32, 0.0f);
  // The largest magnitude, 127, makes the scale exactly 1, stored as the half 0x3C00. The quants
  // are then just the rounded inputs: -126.6 becomes -127, byte 0x81.
  const float head[] = {127, 2.5f, -0.5f, 3.49f, -126.6f, 1.5f};
  std::copy(std::begin(head), std::end(head), x.begin());
  Bytes want(34, 0);
  const uint8_t bytes[] = {0x00, 0x3C, 0x7F, 0x03, 0xFF, 0x03, 0x81, 0x02};
  std::copy(std::begin(bytes), std::end(bytes), want.begin());
  EXPECT_EQ(quantized(DType::kQ8_0, x), want);
  const std::vector<float> y = decoded(DType::kQ8_0, want, 32);
  const float expect[] = {127, 3, -1, 3, -127, 2};
  for (int i = 0; i < 32; ++i) EXPECT_EQ(y[i], i < 6 ? expect[i] : 0.0f) << i;

  // The quants use the f32 d, the block keeps f16(d).
  std::vector<float> x2(32, 0.0f);
  // Here d is 1/127, which a half can only approximate, as 0x2008. The quants come from the
  // unrounded d: -0.5 * 127 = -63.5 rounds to -64, byte 0xC0. Decoding uses the stored d, so 127 *
  // 0.00787353515625 gives 0.99993896484375 and not 1.
  x2[0] = 1.0f, x2[1] = -0.5f, x2[2] = 0.25f, x2[3] = 0.3f;
  Bytes want2(34, 0);
  const uint8_t bytes2[] = {0x08, 0x20, 0x7F, 0xC0, 0x20, 0x26};
  std::copy(std::begin(bytes2), std::end(bytes2), want2.begin());
  EXPECT_EQ(quantized(DType::kQ8_0, x2), want2);
  const std::vector<float> y2 = decoded(DType::kQ8_0, want2, 32);
  EXPECT_EQ(y2[0], 0.99993896484375f);
  EXPECT_EQ(y2[1], -0.50390625f);
  EXPECT_EQ(y2[2], 0.251953125f);
  EXPECT_EQ(y2[3], 0.2991943359375f);
}

TEST(WorkedExample, Q4_0BothSigns) {
  std::vector<float> x(32, 0.0f);
  // The extreme -4 maps to nibble 0, so d = -4 / -8 = 0.5, and a nibble q decodes to (q - 8) * d.
  // 3.9 would need nibble 16 and is clamped to 15, giving 3.5. Values 0 and 16 share a byte, low
  // nibble first, hence 0xF0. Zeros are nibble 8, which is why the block is prefilled with 0x88.
  x[0] = -4.0f, x[1] = 1.0f, x[2] = 0.26f, x[3] = -0.75f, x[16] = 3.9f, x[17] = -2.2f;
  Bytes want(18, 0x88);
  const uint8_t head[] = {0x00, 0x38, 0xF0, 0x4A, 0x89, 0x87};
  std::copy(std::begin(head), std::end(head), want.begin());
  EXPECT_EQ(quantized(DType::kQ4_0, x), want);
  std::vector<float> y = decoded(DType::kQ4_0, want, 32);
  std::vector<float> expect(32, 0.0f);
  expect[0] = -4, expect[1] = 1, expect[2] = 0.5f, expect[3] = -0.5f, expect[16] = 3.5f, expect[17] = -2;
  EXPECT_EQ(y, expect);

  // A positive extreme gives a negative d.
  std::vector<float> p(32, 0.0f);
  // The extreme still maps to nibble 0, so d = 4 / -8 = -0.5, the half 0xB800. 1.3 becomes nibble
  // 5, and (5 - 8) * -0.5 gives 1.5.
  p[0] = 4, p[1] = -1, p[2] = 1.3f;
  const Bytes b = quantized(DType::kQ4_0, p);
  EXPECT_EQ(b[0] | b[1] << 8, 0xB800);
  EXPECT_EQ(b[2], 0x80);
  EXPECT_EQ(b[3], 0x8A);
  EXPECT_EQ(b[4], 0x85);
  y = decoded(DType::kQ4_0, b, 32);
  EXPECT_EQ(y[0], 4.0f);
  EXPECT_EQ(y[1], -1.0f);
  EXPECT_EQ(y[2], 1.5f);
}

TEST(WorkedExample, Q5_0Decode) {
  Bytes b(22, 0);
  // The scale 0x3400 is 0.25. The next four bytes hold one fifth bit per value, clear only for
  // values 0 and 17. Value 1 has nibble 15 plus 16, so (31 - 16) * 0.25 = 3.75; value 17 has
  // nibble 1 alone, so (1 - 16) * 0.25 = -3.75. The rest have nibble 0 with the fifth bit set,
  // which decodes to zero.
  const uint8_t head[] = {0x00, 0x34, 0xFE, 0xFF, 0xFD, 0xFF, 0x40, 0x1F, 0x01};
  std::copy(std::begin(head), std::end(head), b.begin());
  const std::vector<float> y = decoded(DType::kQ5_0, b, 32);
  std::vector<float> expect(32, 0.0f);
  expect[0] = -4, expect[1] = 3.75f, expect[2] = 0.25f, expect[16] = 1, expect[17] = -3.75f;
  EXPECT_EQ(y, expect);
}

// Shared by the Q4_K and Q5_K examples, which both place it at byte 4, after the two f16 scales.
const uint8_t kKScales[12] = {0x41, 0x82, 0xC3, 0xC4, 0x40, 0x81, 0xC2, 0xC3, 0x01, 0x01, 0x01, 0xFF};

TEST(WorkedExample, Q4_K) {
  Bytes b(144, 0);
  // The two halves are 1.0 and 0.5, chosen so that the expected values are exact.
  b[0] = 0x00, b[1] = 0x3C, b[2] = 0x00, b[3] = 0x38;
  std::copy(std::begin(kKScales), std::end(kKScales), b.begin() + 4);
  uint8_t* qs = b.data() + 16;
  qs[0] = 0x21, qs[32] = 0x0F, qs[64] = 0x73, qs[96] = 0xF1;
  const std::vector<float> y = decoded(DType::kQ4_K, b, 256);
  // Values 0 and 32 come from the low and high nibble of qs[0]. Value 255 has a zero quant yet
  // decodes to -31.5, which checks that the minimum is applied to the last group too.
  const std::pair<int, float> want[] = {{0, 1.0f},    {1, 0.0f},    {32, 3.5f},   {64, 44.0f},  {96, -1.5f},
                                        {128, 43.0f}, {160, 215.0f}, {192, 25.0f}, {224, 913.5f}, {255, -31.5f}};
  for (auto [i, v] : want) EXPECT_EQ(y[i], v) << i;
}

TEST(WorkedExample, Q5_K) {
  Bytes b(176, 0);
  b[0] = 0x00, b[1] = 0x3C, b[2] = 0x00, b[3] = 0x38;
  std::copy(std::begin(kKScales), std::end(kKScales), b.begin() + 4);
  uint8_t* qh = b.data() + 16;
  uint8_t* ql = b.data() + 48;
  // Each value joins a nibble from ql with a fifth bit from qh. Value 0 has nibble 1 and its bit
  // set, so its quant is 1 + 16 = 17. Value 65 has a zero nibble, so its result depends on the bit
  // in qh[1] alone.
  qh[0] = 0x03, qh[1] = 0x04, ql[0] = 0xF1, ql[104] = 0x05;
  const std::vector<float> y = decoded(DType::kQ5_K, b, 256);
  const std::pair<int, float> want[] = {{0, 17.0f}, {32, 61.5f}, {65, 47.0f}, {200, 221.0f}, {1, 0.0f}};
  for (auto [i, v] : want) EXPECT_EQ(y[i], v) << i;
}

TEST(WorkedExample, Q6_K) {
  Bytes b(210, 0);
  uint8_t* ql = b.data();
  uint8_t* qh = b.data() + 128;
  // 0xAA gives each value upper bits of 2, a quant of 32, which is the offset that decodes to
  // zero. Only the bytes changed below yield other values.
  std::fill(qh, qh + 64, 0xAA);
  ql[0] = 0x10, ql[16] = 0x08, ql[32] = 0x0F;
  qh[0] = 0x6C, qh[16] = 0xAA, qh[32] = 0xAB;
  const uint8_t scales[16] = {1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0x80};
  std::copy(std::begin(scales), std::end(scales), b.begin() + 192);
  b[208] = 0x00, b[209] = 0x30;
  const std::vector<float> y = decoded(DType::kQ6_K, b, 256);
  // Value 32 has nibble 15 and upper bits 3, so its quant is 15 + 48 = 63; (63 - 32) * 0.125 * 3 =
  // 11.625, where 0x3000 is the 0.125 and 3 its group's scale. Value 128 falls under the scale
  // byte 0xFF, read as -1, which checks that scales are signed.
  const std::pair<int, float> want[] = {{0, -4.0f}, {32, 11.625f}, {64, 0.625f}, {96, -14.0f},
                                        {16, 2.0f}, {128, -2.0f},  {1, 0.0f}};
  for (auto [i, v] : want) EXPECT_EQ(y[i], v) << i;
}

// -------------------------------------------------- every format, one loop

// Round-trip RMS error relative to the RMS of the data, per family.
double round_trip_tolerance(DType t) {
  constexpr double kEightBit = 0.008, kSixBit = 0.025, kFiveBit = 0.05, kFourBit = 0.10;
  switch (t) {
    case DType::kQ8_0: case DType::kQ8_1: case DType::kQ8_K: return kEightBit;
    case DType::kQ6_K: return kSixBit;
    case DType::kQ5_0: case DType::kQ5_1: case DType::kQ5_K: return kFiveBit;
    // Takes the three four-bit formats. A new format would land here too, under the loosest limit.
    default: return kFourBit;
  }
}

TEST(BlockFormats, RoundTripError) {
  for (DType t : kBlockFormats) {
    // 4096 is a multiple of both block sizes in use, 32 and 256.
    const int64_t n = 4096;
    const std::vector<float> x = noise(n, 7);
    const std::vector<float> y = decoded(t, quantized(t, x), n);
    double err = 0, sig = 0;
    for (int64_t i = 0; i < n; ++i) {
      err += double(x[i] - y[i]) * (x[i] - y[i]);
      sig += double(x[i]) * x[i];
    }
    EXPECT_LT(std::sqrt(err / sig), round_trip_tolerance(t)) << name(t);

    // All-zero input decodes to zeros; constant input survives closely.
    const std::vector<float> zeros(256, 0.0f);
    // A zero block has no largest magnitude to divide by. If a quantiser produced a NaN there,
    // this comparison would fail, since NaN equals nothing.
    EXPECT_EQ(decoded(t, quantized(t, zeros), 256), zeros) << name(t);
    const std::vector<float> ones(256, 0.75f);
    for (float v : decoded(t, quantized(t, ones), 256)) ASSERT_NEAR(v, 0.75f, 0.75f * 0.02f) << name(t);
  }
}

// The numbers of blocks the kernels are run over: each tail of the two-block
// and four-row loops, and long rows.
constexpr int64_t kBlockCounts[] = {1, 2, 3, 4, 5, 7, 8, 16, 33, 128};

// The decoded rows are what the kernels in effect multiply, so a sum over wd and xd leaves out
// quantisation error and exposes only the kernels' own rounding.
struct DotSetup {
  std::vector<float> w, x;  // the f32 data
  Bytes wq, xq;             // weights in the format, activations in its vec-dot type
  std::vector<float> wd, xd;  // both dequantised
};

// n must be a whole number of blocks of t; the companion type has the same block size, so one
// length serves both rows. Different seeds keep weights and activations from being the same
// numbers.
DotSetup make_dot(DType t, int64_t n, uint32_t seed) {
  DotSetup s;
  s.w = noise(n, seed);
  s.x = noise(n, seed + 100);
  const DType at = type_traits(t)->vec_dot_type;
  s.wq = quantized(t, s.w);
  s.xq = quantized(at, s.x);
  s.wd = decoded(t, s.wq, n);
  s.xd = decoded(at, s.xq, n);
  return s;
}

TEST(BlockFormats, SimdDotMatchesReference) {
  for (DType t : kBlockFormats) {
    const int64_t block = type_traits(t)->block_elems;
    for (int64_t nb : kBlockCounts) {
      const int64_t n = nb * block;
      const DotSetup s = make_dot(t, n, static_cast<uint32_t>(nb));
      // Both sum the same per-block products (integer parts exact) in
      // different orders: each is within (blocks + 4) rounding steps of the
      // exact sum of |terms|, and Σ|w·a| bounds Σ|terms| up to the f16
      // rounding of the Q8_1 sums.
      double mag = 0;
      for (int64_t i = 0; i < n; ++i) mag += std::fabs(double(s.wd[i]) * s.xd[i]);
      // The factor 2 allows for an error in both results, 1.01 covers the rounding of the f16
      // sums, and 1e-30 keeps the limit above zero when all terms vanish.
      const double tol = 2.0 * (nb + 4) * std::numeric_limits<float>::epsilon() * mag * 1.01 + 1e-30;
      const float ref = vec_dot_kernel(t, KernelLevel::kReference)(n, s.wq.data(), s.xq.data());
      for (KernelLevel level : levels()) {
        const float got = vec_dot_kernel(t, level)(n, s.wq.data(), s.xq.data());
        EXPECT_NEAR(got, ref, tol) << name(t) << " blocks " << nb << " " << kernel_level_name(level);
      }
    }
  }
}

TEST(BlockFormats, DotMatchesDequantisedProduct) {
  // The kernels compute Σ w·a of the two dequantised rows, up to float
  // rounding; Q4_1/Q5_1 use the activation blocks' stored f16 sums, which
  // adds |m| · |Σa| · 2^-10 at most per block (f16 of d and of the sum).
  for (DType t : kBlockFormats) {
    const int64_t block = type_traits(t)->block_elems, bytes = type_traits(t)->block_bytes;
    const bool has_min = t == DType::kQ4_1 || t == DType::kQ5_1;
    // Three blocks leave an odd tail after pairs, while 64 let rounding errors build up over a
    // longer row.
    for (int64_t nb : {int64_t{3}, int64_t{64}}) {
      const int64_t n = nb * block;
      const DotSetup s = make_dot(t, n, 5);
      double exact = 0, mag = 0, sums = 0;
      for (int64_t b = 0; b < nb; ++b) {
        double asum = 0;
        for (int64_t i = b * block; i < (b + 1) * block; ++i) {
          exact += double(s.wd[i]) * s.xd[i];
          mag += std::fabs(double(s.wd[i]) * s.xd[i]);
          asum += s.xd[i];
        }
        // In Q4_1 and Q5_1 blocks, bytes 2 and 3 hold the minimum as a little-endian half. It
        // multiplies the block's activation sum, so the error of the stored sum grows with their
        // product.
        if (has_min) sums += std::fabs(f16_to_f32(uint16_t(s.wq[b * bytes + 2] | s.wq[b * bytes + 3] << 8)) * asum);
      }
      const double tol = 2.0 * (nb + 4) * std::numeric_limits<float>::epsilon() * mag + sums * 0x1p-10 + 1e-30;
      for (KernelLevel level : levels()) {
        const float got = vec_dot_kernel(t, level)(n, s.wq.data(), s.xq.data());
        EXPECT_NEAR(got, exact, tol) << name(t) << " blocks " << nb << " " << kernel_level_name(level);
      }
    }
  }
}

// Stored weights need not come from our quantisers: random quant bytes reach
// every extreme (-128, nibble 15, 6-bit 63, all fifth bits), with sane scales.
Bytes random_blocks(DType t, int64_t nblocks, uint32_t seed) {
  const TypeTraits* tr = type_traits(t);
  Bytes b(nblocks * tr->block_bytes);
  uint64_t s = seed + 17;
  for (auto& v : b) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // The highest byte of the state is used, as the low bits vary with a short period.
    v = static_cast<uint8_t>(s >> 56);
  }
  auto put_f16 = [&](int64_t at, float v) {
    const uint16_t h = f32_to_f16(v);
    b[at] = uint8_t(h), b[at + 1] = uint8_t(h >> 8);
  };
  for (int64_t k = 0; k < nblocks; ++k) {
    const int64_t o = k * tr->block_bytes;
    // Random bytes in a scale field could be infinity or NaN and spoil the sums, so the scales are
    // overwritten. They run from 0.01 to 0.07 with alternating sign: block 0 gets 0.01, block 1
    // gets -0.02 and block 7 gets -0.01.
    const float scale = 0.01f * float(k % 7 + 1) * (k % 2 ? -1.0f : 1.0f);
    // The scale's place depends on the format: an f32 at the start for Q8_K, a half at byte 208
    // for Q6_K, and a half at the start for the rest.
    if (t == DType::kQ8_K) {
      std::memcpy(&b[o], &scale, sizeof scale);
    } else if (t == DType::kQ6_K) {
      put_f16(o + 208, scale);
    } else {
      put_f16(o, scale);
      // The largest magnitude written here is 0.5 * 0.07 = 0.035, the figure RandomStoredBlocks
      // uses in its tolerance. Changing the scale range means changing that too.
      if (t != DType::kQ4_0 && t != DType::kQ5_0 && t != DType::kQ8_0) put_f16(o + 2, -0.5f * scale);
    }
  }
  return b;
}

TEST(BlockFormats, RandomStoredBlocks) {
  for (DType t : kBlockFormats) {
    const int64_t block = type_traits(t)->block_elems;
    // An odd count leaves a tail after groups of two or four, and 37 blocks pass through all 14
    // combinations of scale and sign.
    const int64_t nb = 37, n = nb * block;
    const Bytes wq = random_blocks(t, nb, 9);
    const std::vector<float> wd = decoded(t, wq, n);
    const std::vector<float> x = noise(n, 21);
    const DType at = type_traits(t)->vec_dot_type;
    const Bytes xq = quantized(at, x);
    const std::vector<float> xd = decoded(at, xq, n);
    double exact = 0, mag = 0, absx = 0;
    for (int64_t i = 0; i < n; ++i) {
      exact += double(wd[i]) * xd[i];
      mag += std::fabs(double(wd[i]) * xd[i]);
      // The sum of magnitudes is at least as large as the magnitude of any block sum, so one total
      // for the row bounds the error of all the stored sums.
      absx += std::fabs(xd[i]);
    }
    // Float rounding, plus the f16 activation sums of Q8_1 against |m| <= 0.035.
    const double tol = 2.0 * (nb + 4) * std::numeric_limits<float>::epsilon() * mag + 0.035 * absx * 0x1p-10;
    for (KernelLevel level : levels()) {
      const float got = vec_dot_kernel(t, level)(n, wq.data(), xq.data());
      EXPECT_NEAR(got, exact, tol) << name(t) << " " << kernel_level_name(level);
    }
  }
}

TEST(BlockFormats, DotWithinActivationQuantisationError) {
  for (DType t : kBlockFormats) {
    const DType at = type_traits(t)->vec_dot_type;
    const int64_t ab = type_traits(at)->block_elems;
    const int64_t n = 4096;
    const DotSetup s = make_dot(t, n, 3);
    // Against the dequantised weights times the unquantised activations: the
    // only difference is the activation error, at most d/2 + 127·d·2^-11
    // (the f16 rounding of d) < 0.6·d per value, d = amax / 127 per block;
    // plus the f16 rounding of the Q8_1 block sums and float rounding.
    double exact = 0, bound = 0, mag = 0;
    for (int64_t b = 0; b < n / ab; ++b) {
      float amax = 0;
      // The largest magnitude is taken from the original activations, per activation block,
      // because that is what fixes the block's d.
      for (int64_t i = 0; i < ab; ++i) amax = std::max(amax, std::fabs(s.x[b * ab + i]));
      for (int64_t i = b * ab; i < (b + 1) * ab; ++i) {
        exact += double(s.wd[i]) * s.x[i];
        // Rounding to a quant costs up to 0.5 d and the f16 scale up to 127 * 2^-11 = 0.062 d,
        // together 0.562 d, so 0.6 leaves a small margin.
        bound += std::fabs(s.wd[i]) * 0.6 * amax / 127;
        mag += std::fabs(double(s.wd[i]) * s.x[i]);
      }
    }
    bound += 1e-3 * mag;
    for (KernelLevel level : levels()) {
      const float got = vec_dot_kernel(t, level)(n, s.wq.data(), s.xq.data());
      EXPECT_NEAR(got, exact, bound) << name(t) << " " << kernel_level_name(level);
    }
    // The bound is meaningful: it is far below the size of the result's terms.
    EXPECT_LT(bound, 0.1 * mag) << name(t);
  }
}

TEST(BlockFormats, FastActivationQuantisersMatchReference) {
  // Rows with exact halves after scaling (amax 127 makes 1/d = 1), values
  // rounding across the clamp, zeros, and a row with NaN and infinity.
  std::vector<float> x = noise(32 * 64, 11);
  // Apart from the leading 127 these are 1.5, 2.5 and so on up to 31.5 in magnitude, with
  // alternating signs, so a SIMD version that rounds ties differently from the reference shows up
  // for either sign.
  for (int i = 0; i < 32; ++i) x[i] = i == 0 ? 127.0f : (i % 2 ? 1 : -1) * (0.5f + float(i));
  for (int i = 32; i < 64; ++i) x[i] = 0.0f;
  x[64] = NAN, x[65] = INFINITY, x[70] = -3;
  x[96] = 1e-40f, x[97] = -1e-40f;  // subnormal block
  for (DType at : {DType::kQ8_0, DType::kQ8_1, DType::kQ8_K}) {
    const Bytes want = quantized(at, x);
    for (KernelLevel level : levels()) {
      Bytes got(want.size());
      // The table is called directly, since quantize() uses the reference quantiser whatever the
      // level.
      kernels::kernels_for(level).quantize_act[static_cast<int>(at)](x.data(), got.data(),
                                                                       static_cast<int64_t>(x.size()));
      // Bytes must match exactly, not just closely, so quantised activations do not depend on
      // which level made them.
      EXPECT_EQ(got, want) << name(at) << " " << kernel_level_name(level);
    }
  }
}

}  // namespace
}  // namespace tensor
