// Reference single-query attention kernels.
#include "tensor/kernels/attention.h"

namespace tensor::kernels {

// Computes dot-product scores and weighted row sums with plain scalar loops, and picks the
// implementation for a kernel level. Scores add their terms in index order, whereas the SIMD
// versions add by lane, so the last bits can differ. The selectors fall back to these loops for
// any level that is not a SIMD one.
void attn_scores_ref(const float* q, const float* keys, int64_t stride, int64_t count, int64_t d,
                     float* out) {
  for (int64_t p = 0; p < count; ++p) {
    const float* k = keys + p * stride;
    float acc = 0.0f;
    for (int64_t i = 0; i < d; ++i) acc += q[i] * k[i];
    out[p] = acc;
  }
}

void attn_wsum_ref(const float* w, const float* values, int64_t stride, int64_t count, int64_t d,
                   float* out) {
  // Clearing first lets rows be added one by one, and leaves zeros when count is 0.
  for (int64_t i = 0; i < d; ++i) out[i] = 0.0f;
  for (int64_t p = 0; p < count; ++p) {
    const float* v = values + p * stride;
    for (int64_t i = 0; i < d; ++i) out[i] += w[p] * v[i];
  }
}

AttnScoresFn attn_scores_for(KernelLevel level) {
  switch (level) {
    case KernelLevel::kAvx512: return attn_scores_avx512;
    case KernelLevel::kAvx2: return attn_scores_avx2;
    case KernelLevel::kReference: break;
  }
  return attn_scores_ref;
}

AttnWeightedSumFn attn_wsum_for(KernelLevel level) {
  switch (level) {
    case KernelLevel::kAvx512: return attn_wsum_avx512;
    case KernelLevel::kAvx2: return attn_wsum_avx2;
    case KernelLevel::kReference: break;
  }
  return attn_wsum_ref;
}

}  // namespace tensor::kernels
