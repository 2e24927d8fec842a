#include "tensor/cpu.h"

#include <gtest/gtest.h>

namespace tensor {
namespace {

// A level is chosen only when the CPU has every instruction set its files
// are compiled with; one missing feature drops to the level below.
TEST(Cpu, LevelNeedsEveryFeatureItsFilesUse) {
  CpuFeatures all;
  all.avx2 = all.fma = all.f16c = true;
  all.avx512f = all.avx512bw = all.avx512vl = all.avx512vnni = true;
  struct Case {
    const char* name;
    bool CpuFeatures::*missing;
    KernelLevel want;
  } cases[] = {
      {"avx2", &CpuFeatures::avx2, KernelLevel::kReference},
      {"fma", &CpuFeatures::fma, KernelLevel::kReference},
      {"f16c", &CpuFeatures::f16c, KernelLevel::kReference},
      {"avx512f", &CpuFeatures::avx512f, KernelLevel::kAvx2},
      {"avx512bw", &CpuFeatures::avx512bw, KernelLevel::kAvx2},
      {"avx512vl", &CpuFeatures::avx512vl, KernelLevel::kAvx2},
      // VNNI only selects the integer product kernels within the level.
      {"avx512vnni", &CpuFeatures::avx512vnni, KernelLevel::kAvx512},
  };
  EXPECT_EQ(best_kernel_level(all), KernelLevel::kAvx512);
  EXPECT_EQ(best_kernel_level(CpuFeatures{}), KernelLevel::kReference);
  for (const Case& c : cases) {
    CpuFeatures f = all;
    f.*c.missing = false;
    EXPECT_EQ(best_kernel_level(f), c.want) << "without " << c.name;
  }
}

}  // namespace
}  // namespace tensor
