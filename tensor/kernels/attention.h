// Kernels of single-query attention: the scores of one query against a run of
// keys, and the probability-weighted sum of a run of values. Reference and
// SIMD versions share signatures; the caller picks one by kernel level.
#pragma once

#include <cstdint>

#include "tensor/cpu.h"

namespace tensor::kernels {

// out[p] = Σ_i q[i] · keys[p·stride + i] for p < count, i < d.
using AttnScoresFn = void (*)(const float* q, const float* keys, int64_t stride, int64_t count,
                              int64_t d, float* out);
// out[i] = Σ_p w[p] · values[p·stride + i] for i < d, p < count (p in order).
using AttnWeightedSumFn = void (*)(const float* w, const float* values, int64_t stride,
                                   int64_t count, int64_t d, float* out);

void attn_scores_ref(const float* q, const float* keys, int64_t stride, int64_t count, int64_t d,
                     float* out);
void attn_scores_avx2(const float* q, const float* keys, int64_t stride, int64_t count, int64_t d,
                      float* out);
void attn_scores_avx512(const float* q, const float* keys, int64_t stride, int64_t count,
                        int64_t d, float* out);

void attn_wsum_ref(const float* w, const float* values, int64_t stride, int64_t count, int64_t d,
                   float* out);
void attn_wsum_avx2(const float* w, const float* values, int64_t stride, int64_t count, int64_t d,
                    float* out);
void attn_wsum_avx512(const float* w, const float* values, int64_t stride, int64_t count,
                      int64_t d, float* out);

AttnScoresFn attn_scores_for(KernelLevel level);
AttnWeightedSumFn attn_wsum_for(KernelLevel level);

}  // namespace tensor::kernels
