// SIMD kernels against their reference versions, and the heavy operations at
// every kernel level and pool size.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <tuple>
#include <random>
#include <string>
#include <vector>

#include "tensor/cpu.h"
#include "tensor/kernels/activation.h"
#include "tensor/kernels/attention.h"
#include "tensor/kernels/gemm.h"
#include "tensor/ops.h"
#include "tensor/pool.h"

namespace tensor {
namespace {

// A SIMD result may differ from the reference by rounding only: at most this
// fraction of Σ|terms| of the sum that produced it.
constexpr double kSumTol = 1e-5;
// The polynomial exponential against the C library's, relative.
constexpr double kExpTol = 2e-6;
// Whole operations at two levels, relative to the output's magnitude.
constexpr double kOpTol = 1e-4;

// Lengths that cross every SIMD tail of 8- and 16-wide vectors and of the
// kernels' row and column blocks.
const int64_t kLengths[] = {1, 3, 7, 15, 16, 17, 33, 127};

// A fixed seed makes the values, uniform in [-1, 1), repeat from call to call, so a test that
// rebuilds its inputs gets the same ones. Different seeds within a test keep its operands from
// being copies of each other.
std::vector<float> random_vec(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& e : v) e = dist(rng);
  return v;
}

// Values are written in storage order, so the seed and the element count decide them and the shape
// does not. The result is densely packed; cases that need a strided layout apply narrow and
// transpose to it afterwards.
Tensor random_tensor(const Shape& shape, uint32_t seed) {
  auto t = Tensor::empty(shape);
  EXPECT_TRUE(t.ok());
  std::vector<float> v = random_vec(static_cast<size_t>(t->numel()), seed);
  std::copy(v.begin(), v.end(), t->data());
  return *t;
}

// Relies on KernelLevel being ordered from weakest to strongest. On a machine whose best level is
// below AVX2 the list is empty and loops over it do nothing, which is why the self-consistency
// tests below append kReference themselves.
std::vector<KernelLevel> simd_levels() {
  std::vector<KernelLevel> levels;
  if (best_kernel_level() >= KernelLevel::kAvx2) levels.push_back(KernelLevel::kAvx2);
  if (best_kernel_level() >= KernelLevel::kAvx512) levels.push_back(KernelLevel::kAvx512);
  return levels;
}

// Restores the best kernel level when a test ends.
class KernelsTest : public ::testing::Test {
 protected:
  // The level set by set_kernel_level outlives the test body. A failing ASSERT returns from the
  // body early, so the reset sits here, where GoogleTest runs it in that case too.
  void TearDown() override { set_kernel_level(best_kernel_level()); }
};

// Kernels are fetched per level as function pointers and called directly, so the current kernel
// level plays no part. Each size runs three products through the same checker: right operand
// transposed, plain, and left operand transposed by swapping its strides.
TEST_F(KernelsTest, GemmKernelsMatchReference) {
  for (KernelLevel level : simd_levels()) {
    const kernels::GemmNtFn nt = kernels::gemm_nt_for(level);
    const kernels::GemmNnFn nn = kernels::gemm_nn_for(level);
    for (int64_t m : {1, 2, 3, 4, 5, 9, 13, 30})
      for (int64_t n : kLengths)
        for (int64_t k : kLengths) {
          // Padded leading dimensions: the kernels must honour them.
          const int64_t lda = k + 3, ldb_nt = k + 5, ldb_nn = n + 2, ldc = n + 1;
          // Buffers hold whole padded rows. With m=2, n=3, k=7 the strides are lda=10, ldb_nt=12
          // and ldb_nn=5, giving 20 floats for a, 36 for bt, 35 for b and 28 for at. Random
          // padding means a kernel that ignored a stride would pick up wrong values.
          std::vector<float> a = random_vec(m * lda, 1), bt = random_vec(n * ldb_nt, 2),
                             b = random_vec(k * ldb_nn, 3), at = random_vec(k * (m + 2), 4);
          // The 7.0 serves as a marker: ldc is n + 1, so column n of each row is padding and must
          // still hold 7.0 after each kernel call.
          std::vector<float> c_ref(m * ldc, 7.0f), c_simd(m * ldc, 7.0f);
          // Only the magnitude of a term depends on how the operands are laid out, so each caller
          // passes that as abs_term. An ASSERT in here returns from the lambda and not from the
          // test, so the products after it still run.
          auto check = [&](const char* what, auto abs_term) {
            for (int64_t i = 0; i < m; ++i)
              for (int64_t j = 0; j < n; ++j) {
                // The tolerance follows the sum of magnitudes because cancellation can leave a
                // tiny result with the rounding error of large terms. Terms 0.5 and -0.5 sum to 0
                // but give a bound of 1.0, so a difference of 1e-5 is allowed.
                double bound = 0;
                for (int64_t p = 0; p < k; ++p) bound += abs_term(i, j, p);
                ASSERT_NEAR(c_simd[i * ldc + j], c_ref[i * ldc + j], kSumTol * bound + 1e-30)
                    << what << " " << kernel_level_name(level) << " m=" << m << " n=" << n << " k=" << k;
              }
            // Padding columns are left alone.
            for (int64_t i = 0; i < m; ++i) ASSERT_EQ(c_simd[i * ldc + n], 7.0f) << what;
          };
          kernels::gemm_nt_ref(a.data(), lda, bt.data(), ldb_nt, c_ref.data(), ldc, m, n, k);
          nt(a.data(), lda, bt.data(), ldb_nt, c_simd.data(), ldc, m, n, k);
          check("nt", [&](int64_t i, int64_t j, int64_t p) { return std::fabs(a[i * lda + p] * bt[j * ldb_nt + p]); });
          // The left operand takes a row stride and a column stride: element (i, p) lies at i *
          // lda + p * 1 here. The transposed call passes 1 and m + 2 instead, so with m=3 element
          // (2, 4) is read from at[4 * 5 + 2] = at[22].
          kernels::gemm_nn_ref(a.data(), lda, 1, b.data(), ldb_nn, c_ref.data(), ldc, m, n, k);
          nn(a.data(), lda, 1, b.data(), ldb_nn, c_simd.data(), ldc, m, n, k);
          check("nn", [&](int64_t i, int64_t j, int64_t p) { return std::fabs(a[i * lda + p] * b[p * ldb_nn + j]); });
          // Transposed left operand: a[i][p] = at[p * (m + 2) + i].
          kernels::gemm_nn_ref(at.data(), 1, m + 2, b.data(), ldb_nn, c_ref.data(), ldc, m, n, k);
          nn(at.data(), 1, m + 2, b.data(), ldb_nn, c_simd.data(), ldc, m, n, k);
          check("tn", [&](int64_t i, int64_t j, int64_t p) { return std::fabs(at[p * (m + 2) + i] * b[p * ldb_nn + j]); });
        }
  }
}

// Both kernels walk the same block of key rows. Scores gives one dot product with q per row, hence
// count outputs; the weighted sum adds up the rows scaled by w, hence d outputs.
TEST_F(KernelsTest, AttentionKernelsMatchReference) {
  for (KernelLevel level : simd_levels()) {
    const kernels::AttnScoresFn scores = kernels::attn_scores_for(level);
    const kernels::AttnWeightedSumFn wsum = kernels::attn_wsum_for(level);
    for (int64_t count : kLengths)
      for (int64_t d : {1, 3, 7, 15, 16, 17, 33, 64, 127}) {
        const int64_t stride = d + 9;  // rows of a wider key buffer
        std::vector<float> q = random_vec(d, 5), keys = random_vec(count * stride, 6), w = random_vec(count, 7);
        // The two kernels share these buffers but write different lengths, count and then d, so
        // the larger is needed. With count=1 and d=127 the scores fill one element and the
        // weighted sum 127.
        std::vector<float> ref(std::max(count, d)), simd(std::max(count, d));
        kernels::attn_scores_ref(q.data(), keys.data(), stride, count, d, ref.data());
        scores(q.data(), keys.data(), stride, count, d, simd.data());
        for (int64_t p = 0; p < count; ++p) {
          double bound = 0;
          for (int64_t i = 0; i < d; ++i) bound += std::fabs(q[i] * keys[p * stride + i]);
          ASSERT_NEAR(simd[p], ref[p], kSumTol * bound) << "scores d=" << d << " count=" << count;
        }
        // Overwrites the scores left in ref, which is fine because they have been compared by now.
        // The bound below runs over p instead of i, since each output now sums down a column of
        // the keys.
        kernels::attn_wsum_ref(w.data(), keys.data(), stride, count, d, ref.data());
        wsum(w.data(), keys.data(), stride, count, d, simd.data());
        for (int64_t i = 0; i < d; ++i) {
          double bound = 0;
          for (int64_t p = 0; p < count; ++p) bound += std::fabs(w[p] * keys[p * stride + i]);
          // The SIMD kernels sum in the same order with fused multiply-adds.
          ASSERT_NEAR(simd[i], ref[i], kSumTol * bound) << "wsum d=" << d << " count=" << count;
        }
      }
  }
}

// Covers softmax, GELU and ELU, whose results rest on an exponential. Comparison is relative to
// the output itself, not to a sum of magnitudes, so small outputs must be accurate too.
TEST_F(KernelsTest, ExponentialKernelsMatchReference) {
  const float inf = std::numeric_limits<float>::infinity();
  for (KernelLevel level : simd_levels()) {
    const kernels::SoftmaxRowFn softmax = kernels::softmax_row_for(level);
    const kernels::EluFn elu = kernels::elu_for(level);
    for (int64_t n : kLengths) {
      // Variant 0 leaves the finite random row as it is; the other three each plant special values
      // in it.
      for (int variant = 0; variant < 4; ++variant) {
        std::vector<float> x = random_vec(n, 8 + variant);
        // Spreading the inputs over [-30, 30) lets two entries of a row differ by a factor of up
        // to about e^60, so the very small probabilities are compared as well as the dominant
        // ones.
        for (float& v : x) v *= 30.0f;
        // For n=1 the middle entry is the only one, so this variant then equals the next, where
        // nothing is visible.
        if (variant == 1) x[n / 2] = -inf;                              // one masked entry
        if (variant == 2) std::fill(x.begin(), x.end(), -inf);          // nothing visible
        if (variant == 3) x[n - 1] = std::nanf("");
        std::vector<float> ref(n), simd(n);
        kernels::softmax_row_ref(x.data(), ref.data(), n);
        softmax(x.data(), simd.data(), n);
        for (int64_t i = 0; i < n; ++i) {
          // NaN fails any closeness test, even against another NaN, so positions where the
          // reference is NaN are checked apart. A NaN that appears in the SIMD result alone still
          // fails the comparison below.
          if (std::isnan(ref[i])) {
            ASSERT_TRUE(std::isnan(simd[i]));
            continue;
          }
          ASSERT_NEAR(simd[i], ref[i], kExpTol * ref[i] + 1e-30) << "softmax n=" << n << " variant " << variant;
          // The 1e-30 slack above would let a tiny nonzero value pass. Where the reference gives
          // exactly zero, the kernel must as well.
          if (ref[i] == 0.0f) {
            ASSERT_EQ(simd[i], 0.0f);
          }
        }
        // In place.
        softmax(x.data(), x.data(), n);
        // This has to come last for the variant, because the in-place call has replaced the inputs
        // in x. The results must equal those of the separate-buffer call exactly, with no
        // tolerance.
        for (int64_t i = 0; i < n; ++i) ASSERT_TRUE(x[i] == simd[i] || (std::isnan(x[i]) && std::isnan(simd[i])));
      }
      // GELU over the same kind of inputs.
      {
        std::vector<float> x = random_vec(n, 10), ref(n), simd(n);
        // The special values fill the first nine slots, so n=1 tests just 0.0, n=7 stops after
        // 12.0, and lengths from 15 up include the NaN and the infinity. Later slots hold random
        // values, scaled to within ±6 at odd indices and ±0.1 at even ones.
        const float special[] = {0.0f, -1e-6f, 3e-4f, -5.0f, -9.0f, -13.5f, 12.0f, std::nanf(""), inf};
        for (int64_t i = 0; i < n; ++i) x[i] = i < 9 ? special[i] : x[i] * (i % 2 ? 6.0f : 0.1f);
        kernels::gelu_ref(x.data(), ref.data(), n);
        kernels::gelu_for(level)(x.data(), simd.data(), n);
        for (int64_t i = 0; i < n; ++i) {
          if (std::isnan(ref[i])) {
            ASSERT_TRUE(std::isnan(simd[i]));
            continue;
          }
          if (simd[i] != ref[i]) {  // infinities compare equal only exactly
            // The floor of 1e-37 lies just above the smallest normal float, about 1.2e-38. Far
            // negative inputs give results so close to zero that a relative tolerance alone would
            // be meaningless there.
            ASSERT_NEAR(simd[i], ref[i], kExpTol * std::fabs(ref[i]) + 1e-37) << "gelu x=" << x[i];
          }
        }
      }
      // ELU over small, large, infinite and NaN inputs.
      std::vector<float> x = random_vec(n, 9);
      // The inputs next to zero are the hard ones: at -1e-6 the result is about -1e-6 and the
      // tolerance about 2e-12, while floats just below 1 are 6e-8 apart, so taking e^x in float
      // and subtracting 1 would fail. Negative infinity has the finite result -alpha, so no
      // exact-equality branch is needed here.
      const float special[] = {0.0f, -1e-6f, 1e-6f, -3e-3f, -20.0f, -100.0f, -inf, std::nanf(""), 5.0f};
      for (int64_t i = 0; i < n; ++i) x[i] = i < 9 ? special[i] : x[i] * (i % 2 ? 4.0f : 0.01f);
      std::vector<float> ref(n), simd(n);
      // The second alpha shows that the factor is really applied; with 1.0 alone a kernel that
      // dropped it would pass.
      for (float alpha : {1.0f, 0.5f}) {
        kernels::elu_ref(x.data(), ref.data(), n, alpha);
        elu(x.data(), simd.data(), n, alpha);
        for (int64_t i = 0; i < n; ++i) {
          if (std::isnan(ref[i])) {
            ASSERT_TRUE(std::isnan(simd[i]));
            continue;
          }
          ASSERT_NEAR(simd[i], ref[i], kExpTol * std::fabs(ref[i]) + 1e-30) << "elu x=" << x[i];
        }
      }
    }
  }
}

// The heavy operations on shapes that reach every path: small and packed
// product kernels, im2col, pointwise, grouped and depthwise convolutions,
// strided views.
struct HeavyCase {
  std::string name;
  // The pool is an argument so that one case can run on several pools. The kernel level is not: it
  // is whatever set_kernel_level last chose when the case is run.
  std::function<Result<Tensor>(Pool&)> run;
};

// Seeds are fixed, so each call builds the same inputs in the same order. The closures capture by
// value because the tensors and parameters they use are locals that end with their loop iteration
// or block.
std::vector<HeavyCase> heavy_cases() {
  std::vector<HeavyCase> cases;
  auto x3 = [](int64_t b, int64_t c, int64_t t, uint32_t seed) { return random_tensor({b, c, t}, seed); };
  // Products: GEMV, small M, and sizes large enough for the packed kernels.
  for (auto [m, n, k] : std::vector<std::tuple<int64_t, int64_t, int64_t>>{
           {1, 257, 129}, {3, 64, 33}, {130, 300, 96}, {64, 1024, 256}}) {
    // The linear weight has one row per output, (n, k), while matmul takes its right operand as
    // (k, n). Both cases give an (m, n) result from the same x.
    Tensor x = random_tensor({m, k}, 11), w = random_tensor({n, k}, 12), b = random_tensor({n}, 13);
    cases.push_back({"linear " + std::to_string(m), [=](Pool& p) { return ops::linear_f32(x, w, b, p); }});
    Tensor bn = random_tensor({k, n}, 14);
    cases.push_back({"matmul " + std::to_string(m), [=](Pool& p) { return ops::matmul(x, bn, p); }});
  }
  {
    // Attention-shaped batched products over views of a (B, P, H, D) buffer.
    Tensor kbuf = random_tensor({1, 200, 8, 64}, 15);
    // The narrowed view is (1, 150, 8, 64) before the axes are swapped. Consecutive rows of one
    // head therefore lie 8 * 64 = 512 floats apart, and the product kernels have to step over the
    // other heads.
    Tensor k = *kbuf.narrow(1, 0, 150)->transpose(1, 2);  // (1, 8, 150, 64)
    Tensor q = random_tensor({1, 8, 40, 64}, 16);
    cases.push_back({"matmul_nt views", [=](Pool& p) { return ops::matmul_nt(q, k, p); }});
    // Here k is the right operand of a plain product, (40, 150) by (150, 64) per head, whereas
    // matmul_nt above multiplies (40, 64) by the transpose of (150, 64).
    Tensor probs = random_tensor({1, 8, 40, 150}, 17);
    cases.push_back({"matmul views", [=](Pool& p) { return ops::matmul(probs, k, p); }});
  }
  // The two similar names differ: stride is the step of the convolution, and strided selects an
  // input that is a view with gaps in memory.
  struct Conv { int64_t cin, cout, t, k, stride, dil, groups; bool strided; };
  for (Conv c : std::vector<Conv>{{64, 128, 300, 7, 1, 1, 1, false},
                                  {128, 64, 257, 3, 1, 3, 1, true},
                                  {32, 64, 200, 1, 1, 1, 1, false},
                                  {64, 128, 160, 8, 4, 1, 1, false},
                                  {64, 64, 100, 3, 1, 1, 4, false},
                                  {16, 16, 100, 4, 2, 1, 16, false},
                                  {512, 256, 8, 7, 1, 1, 1, false},
                                  {256, 256, 40, 3, 1, 1, 1, true},
                                  {64, 1, 300, 7, 1, 1, 1, false},
                                  {64, 32, 12, 3, 2, 1, 1, true}}) {
    // For the row with t=257 the buffer has 262 frames, of which the view skips two at the front
    // and three at the end. After the transpose the samples of one channel are cin floats apart.
    // The dense alternative uses a batch of two instead.
    Tensor x = c.strided ? *random_tensor({1, c.t + 5, c.cin}, 18).narrow(1, 2, c.t)->transpose(1, 2)
                         : x3(2, c.cin, c.t, 18);
    // Each output channel sees cin / groups input channels. With 16 channels in 16 groups the
    // weight is (16, 1, 4), the depthwise case.
    Tensor w = random_tensor({c.cout, c.cin / c.groups, c.k}, 19), b = random_tensor({c.cout}, 20);
    cases.push_back({"conv1d " + std::to_string(c.cin) + "->" + std::to_string(c.cout) + " k" + std::to_string(c.k),
                     [=](Pool& p) { return ops::conv1d(x, w, b, c.stride, c.dil, c.groups, p); }});
  }
  struct ConvTr { int64_t cin, cout, t, k, stride, groups; };
  for (ConvTr c : std::vector<ConvTr>{{256, 128, 20, 16, 8, 1},
                                      {64, 32, 97, 8, 4, 1},
                                      {32, 32, 33, 4, 2, 32},
                                      {64, 64, 10, 6, 3, 2},
                                      {256, 128, 2, 16, 8, 1}}) {
    Tensor x = x3(2, c.cin, c.t, 21);
    // The transposed convolution's weight starts with the input channels, and the groups divide
    // the output channels. The case with 64 to 64 channels in 2 groups has a (64, 32, 6) weight.
    Tensor w = random_tensor({c.cin, c.cout / c.groups, c.k}, 22), b = random_tensor({c.cout}, 23);
    cases.push_back({"conv_tr " + std::to_string(c.cin) + "->" + std::to_string(c.cout),
                     [=](Pool& p) { return ops::conv_transpose1d(x, w, b, c.stride, c.groups, p); }});
  }
  {
    Tensor kbuf = random_tensor({2, 300, 4, 64}, 24), vbuf = random_tensor({2, 300, 4, 64}, 25);
    // Cutting 300 positions to 257 leaves unused space between the two batch entries, and the odd
    // length leaves a vector tail. The mask's last dimension has to match the 257.
    Tensor k = *kbuf.narrow(1, 0, 257), v = *vbuf.narrow(1, 0, 257);
    Tensor q = random_tensor({2, 1, 16, 64}, 26), mask = random_tensor({1, 1, 1, 257}, 27);
    cases.push_back({"attention", [=](Pool& p) { return ops::attention_single_query(q, k, v, mask, 0.125f, p); }});
    // 513 is one more than a multiple of 16, so each row ends in a single leftover element.
    // Softmax, layer_norm and gelu share this tensor.
    Tensor rows = random_tensor({64, 513}, 28);
    cases.push_back({"softmax", [=](Pool& p) { return ops::softmax(rows, p); }});
    Tensor gain = random_tensor({513}, 29);
    cases.push_back({"layer_norm", [=](Pool& p) { return ops::layer_norm(rows, gain, gain, 1e-5f, p); }});
    Tensor signal = *random_tensor({1, 1920, 64}, 30).transpose(1, 2);
    // elu and gelu take no pool, so the argument goes unused; it is there to fit the common
    // signature.
    cases.push_back({"elu", [=](Pool&) { return ops::elu(signal); }});
    cases.push_back({"gelu", [=](Pool&) { return ops::gelu(rows); }});
  }
  return cases;
}

// The reference pass runs first and stores one flat vector per case; results at each SIMD level
// are then matched to it by index, so both passes must use the same list.
TEST_F(KernelsTest, HeavyOpsAgreeAcrossLevels) {
  Pool pool(3);
  const std::vector<HeavyCase> cases = heavy_cases();
  set_kernel_level(KernelLevel::kReference);
  std::vector<std::vector<float>> ref;
  for (const HeavyCase& c : cases) {
    auto r = c.run(pool);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    ref.push_back(r->to_vector());
  }
  for (KernelLevel level : simd_levels()) {
    set_kernel_level(level);
    for (size_t i = 0; i < cases.size(); ++i) {
      auto r = cases[i].run(pool);
      ASSERT_TRUE(r.ok()) << cases[i].name;
      std::vector<float> got = r->to_vector();
      ASSERT_EQ(got.size(), ref[i].size());
      double scale = 0;
      // The tolerance comes from the largest reference value in the output, not from each element.
      // If that is 50, elements may differ by 1e-4 * 51 = 5.1e-3; the added 1.0 keeps the limit
      // usable when the outputs are all small.
      for (float v : ref[i]) scale = std::max(scale, double(std::fabs(v)));
      for (size_t j = 0; j < got.size(); ++j)
        ASSERT_NEAR(got[j], ref[i][j], kOpTol * (1.0 + scale))
            << cases[i].name << " at " << kernel_level_name(level) << ", element " << j;
    }
  }
}

TEST_F(KernelsTest, ResultsDoNotDependOnPoolSize) {
  const std::vector<HeavyCase> cases = heavy_cases();
  std::vector<KernelLevel> levels = simd_levels();
  levels.push_back(KernelLevel::kReference);
  // Both pools live through the whole test, and each case runs on one and then the other at an
  // unchanged level, so the number of threads is the sole difference.
  Pool one(1), four(4);
  for (KernelLevel level : levels) {
    set_kernel_level(level);
    for (const HeavyCase& c : cases) {
      auto a = c.run(one);
      auto b = c.run(four);
      ASSERT_TRUE(a.ok() && b.ok()) << c.name;
      // Bit-identical, not merely close.
      EXPECT_EQ(a->to_vector(), b->to_vector()) << c.name << " at " << kernel_level_name(level);
    }
  }
}

// A row of a product, or a frame of a convolution, has the same bits whether
// the call computed it alone or among many: streams decoded in batches of any
// size must give the samples of one frame at a time.
TEST_F(KernelsTest, ResultsDoNotDependOnHowManyRowsOrFrames) {
  std::vector<KernelLevel> levels = simd_levels();
  levels.push_back(KernelLevel::kReference);
  Pool pool(4);
  // The first `n` entries along `axis` of a and b agree bit for bit.
  auto same_prefix = [](const Tensor& a, const Tensor& b, int axis, int64_t n) {
    // Flattening the narrowed views compares elements in logical order, so a prefix along the last
    // axis works although it is not contiguous in memory. The length n must fit within both
    // tensors on that axis.
    return a.narrow(axis, 0, n)->to_vector() == b.narrow(axis, 0, n)->to_vector();
  };
  for (KernelLevel level : levels) {
    set_kernel_level(level);
    const std::string at = kernel_level_name(level);
    for (auto [n, k] : std::vector<std::pair<int64_t, int64_t>>{{96, 64}, {1024, 512}, {40, 300}}) {
      const Tensor x = random_tensor({300, k}, 40), w = random_tensor({n, k}, 41),
                   wt = random_tensor({k, n}, 42);
      // The default-constructed Tensor means no bias. These full 300-row results are the yardstick
      // for the shorter runs below.
      const Tensor lin = *ops::linear_f32(x, w, Tensor(), pool), mm = *ops::matmul(x, wt, pool);
      for (int64_t rows : {1, 2, 5, 13, 40}) {
        const Tensor xs = *x.narrow(0, 0, rows);
        EXPECT_TRUE(same_prefix(*ops::linear_f32(xs, w, Tensor(), pool), lin, 0, rows))
            << "linear " << n << "x" << k << " on " << rows << " rows at " << at;
        EXPECT_TRUE(same_prefix(*ops::matmul(xs, wt, pool), mm, 0, rows))
            << "matmul " << n << "x" << k << " on " << rows << " rows at " << at;
      }
    }
    struct Conv { int64_t cin, cout, k, stride, dil; };
    for (Conv c : std::vector<Conv>{{512, 256, 7, 1, 1}, {64, 128, 3, 1, 3}, {128, 64, 1, 1, 1},
                                    {64, 32, 4, 2, 1}}) {
      // span is how many inputs a frame needs beyond its first, so t frames take span + (t - 1) *
      // stride + 1 inputs. With k=3 and dilation 3 the span is 6: 300 frames need 306 inputs and
      // 17 need 23. With k=4 and stride 2, 8 frames need 3 + 14 + 1 = 18.
      const int64_t span = (c.k - 1) * c.dil, frames = 300;
      const Tensor x = random_tensor({1, c.cin, span + (frames - 1) * c.stride + 1}, 43);
      const Tensor w = random_tensor({c.cout, c.cin, c.k}, 44), b = random_tensor({c.cout}, 45);
      const Tensor all = *ops::conv1d(x, w, b, c.stride, c.dil, 1, pool);
      for (int64_t t : {1, 2, 8, 17, 64}) {
        const Tensor xs = *x.narrow(2, 0, span + (t - 1) * c.stride + 1);
        EXPECT_TRUE(same_prefix(*ops::conv1d(xs, w, b, c.stride, c.dil, 1, pool), all, 2, t))
            << "conv1d " << c.cin << "->" << c.cout << " k" << c.k << " on " << t << " frames at " << at;
      }
    }
    struct ConvTr { int64_t cin, cout, k, stride; };
    for (ConvTr c : std::vector<ConvTr>{{1024, 512, 16, 8}, {128, 64, 8, 4}, {64, 32, 4, 2}}) {
      const Tensor x = random_tensor({1, c.cin, 48}, 46);
      const Tensor w = random_tensor({c.cin, c.cout, c.k}, 47), b = random_tensor({c.cout}, 48);
      const Tensor all = *ops::conv_transpose1d(x, w, b, c.stride, 1, pool);
      // Outputs before t · stride take nothing from frames t and later.
      for (int64_t t : {1, 2, 5, 16, 32}) {
        // Frame f adds to outputs f * stride up to f * stride + k - 1, so the tail of the short
        // run lacks what later frames add. With k=16, stride 8 and t=5, frame 5 starts at output
        // 40, so just the first 40 are compared.
        const Tensor xs = *x.narrow(2, 0, t);
        EXPECT_TRUE(same_prefix(*ops::conv_transpose1d(xs, w, b, c.stride, 1, pool), all, 2, t * c.stride))
            << "conv_tr " << c.cin << "->" << c.cout << " on " << t << " frames at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace tensor
