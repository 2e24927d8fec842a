#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for N seconds
# (default 60). scripts/test.sh runs them briefly as a smoke test.
#
#   scripts/fuzz.sh 600        # ten minutes per target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=$(find . -path ./build -prune -o -name '*_fuzz.cpp' -print | sed 's#.*/##; s#\.cpp$##' | sort)
[ -z "$targets" ] && exit 0

echo "== fuzz targets ($seconds s each)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVASK_FUZZ=ON -DVASK_TESTS=OFF -DVASK_BENCH=OFF >/dev/null
for t in $targets; do cmake --build build/fuzz -j"$(nproc)" --target "fuzz_$t"; done
mkdir -p build/fuzz/corpus
for t in $targets; do
  corpus=build/fuzz/corpus/$t
  mkdir -p "$corpus"
  seeds=$(find . -path ./build -prune -o -type d -path "*/fuzz_corpus/$t" -print -quit)
  echo "-- fuzz_$t"
  build/fuzz/fuzz_"$t" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
    "$corpus" ${seeds:+"$seeds"} 2>&1 | tail -n 2
done
