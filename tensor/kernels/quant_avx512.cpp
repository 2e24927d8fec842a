/*
 * Hands out the AVX2 table unchanged as the AVX-512 one.
 */
#include "tensor/kernels/quant.h"

namespace tensor::kernels {
const KernelTable& avx512_kernels() { return avx2_kernels(); }
}  // namespace tensor::kernels
