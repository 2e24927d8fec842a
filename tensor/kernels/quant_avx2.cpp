#include "tensor/kernels/quant.h"

namespace tensor::kernels {
const KernelTable& avx2_kernels() { return reference_kernels(); }
}  // namespace tensor::kernels
