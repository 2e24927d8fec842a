/*
 * Works out which SIMD kernels this machine can run and holds an optional override. CPUID and XCR0
 * are read once into a cached feature set, which is then ranked into a level. Each kernel_level()
 * call compares the override with that best level, so a forced value takes effect from the next
 * call.
 */
#include "tensor/cpu.h"

#include <atomic>
#include <cpuid.h>
#include <cstdint>

namespace tensor {

namespace {

uint64_t read_xcr0() {
  uint32_t eax, edx;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

CpuFeatures detect() {
  CpuFeatures f;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool osxsave = c & (1u << 27);
  const bool avx = c & (1u << 28);
  f.fma = c & (1u << 12);
  f.f16c = c & (1u << 29);
  // xgetbv faults unless the OS has set OSXSAVE, so this test must stay ahead of read_xcr0().
  if (!osxsave || !avx) return CpuFeatures{};
  const uint64_t xcr0 = read_xcr0();
  const bool ymm_saved = (xcr0 & 0x6) == 0x6;
  const bool zmm_saved = (xcr0 & 0xE6) == 0xE6;
  if (!ymm_saved) return CpuFeatures{};
  // Without leaf 7 the AVX2 and AVX-512 flags stay false, which ranks as kReference.
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
  f.avx2 = b & (1u << 5);
  if (zmm_saved) {
    f.avx512f = b & (1u << 16);
    f.avx512bw = b & (1u << 30);
    f.avx512vl = b & (1u << 31);
    f.avx512vnni = c & (1u << 11);
  }
  return f;
}

std::atomic<int> g_forced{-1};

}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures f = detect();
  return f;
}

KernelLevel best_kernel_level(const CpuFeatures& f) {
  if (!(f.avx2 && f.fma && f.f16c)) return KernelLevel::kReference;
  if (f.avx512f && f.avx512bw && f.avx512vl) return KernelLevel::kAvx512;
  return KernelLevel::kAvx2;
}

KernelLevel best_kernel_level() { return best_kernel_level(cpu_features()); }

KernelLevel kernel_level() {
  int forced = g_forced.load(std::memory_order_relaxed);
  KernelLevel best = best_kernel_level();
  // Negative means nothing is forced. Forcing kAvx512 (2) where the best is kAvx2 (1) gives kAvx2.
  if (forced < 0 || forced > static_cast<int>(best)) return best;
  return static_cast<KernelLevel>(forced);
}

void set_kernel_level(KernelLevel level) { g_forced.store(static_cast<int>(level)); }

const char* kernel_level_name(KernelLevel level) {
  switch (level) {
    case KernelLevel::kReference: return "reference";
    case KernelLevel::kAvx2: return "avx2";
    case KernelLevel::kAvx512: return "avx512";
  }
  return "?";
}

}  // namespace tensor
