// CPU feature detection and the choice of kernel level.
//
// Kernels come in a plain reference version and SIMD versions. The level is
// chosen once from CPUID and the register state the OS saves (XCR0); tests and
// benchmarks may force a lower level with set_kernel_level().
#pragma once

namespace tensor {

struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vl = false;
  bool avx512vnni = false;
};

// Filled once on first use.
const CpuFeatures& cpu_features();

enum class KernelLevel { kReference = 0, kAvx2 = 1, kAvx512 = 2 };

// The best level a CPU with these features supports: kAvx2 needs AVX2, FMA
// and F16C; kAvx512 needs those and AVX-512 F, BW and VL. These are the
// instruction sets the files of each level are compiled for
// (cmake/Vask.cmake); the AVX-512 VNNI kernels are chosen separately, only
// when the CPU has VNNI too.
KernelLevel best_kernel_level(const CpuFeatures& f);
// The best level this CPU and OS support.
KernelLevel best_kernel_level();
// The level kernels dispatch to: the best one, or what set_kernel_level chose.
KernelLevel kernel_level();
// Forces a level (clamped to the best supported). Not thread-safe against
// running kernels: call it at start-up or between tests.
void set_kernel_level(KernelLevel level);
const char* kernel_level_name(KernelLevel level);

}  // namespace tensor
