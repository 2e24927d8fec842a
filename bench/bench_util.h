// Reference measurements that benchmarks print their figures against, taken
// in the same run so ratios hold on a noisy machine.
#pragma once

#include <cstddef>
#include <filesystem>

namespace bench {

// Bytes per second of a plain streaming read (a sum of floats) of a buffer of
// `bytes`, split over `threads` threads; the best of a few repetitions.
double read_bandwidth(size_t bytes, int threads);

// GFLOP/s of OpenBLAS sgemm on an n x n x n product with `threads` threads;
// the best of a few repetitions.
double sgemm_gflops(int n, int threads);

// The reference-size generated model directory (build/models/reference,
// generated there when missing; VASK_BENCH_MODEL names another model
// directory), or nothing when it cannot be made.
const std::filesystem::path* reference_model();

}  // namespace bench
