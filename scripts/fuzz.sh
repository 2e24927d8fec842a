#!/usr/bin/env bash
# Runs every libFuzzer target for N seconds (default 60).
#
#   scripts/fuzz.sh 600                  # ten minutes per target, own build
#   scripts/fuzz.sh 5 build/sanitize     # targets of an existing sanitizer build
#
# Each target starts from its seed folder (fuzz_corpus/<target>/ beside its
# source, when there is one) and keeps what it finds in build/fuzz-corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
dir=${2:-}
targets=$(find . -path ./build -prune -o -name '*_fuzz.cpp' -print | sed 's#.*/##; s#\.cpp$##' | sort)
[ -z "$targets" ] && exit 0

if [ -z "$dir" ]; then
  bash scripts/setup.sh
  dir=build/sanitize
  bash scripts/configure-sanitizer.sh "$dir" address
  cmake --build "$dir" -j"$(nproc)" --target $(for t in $targets; do echo "fuzz_$t"; done)
fi

echo "== fuzz targets ($seconds s each)"
for t in $targets; do
  corpus=build/fuzz-corpus/$t
  mkdir -p "$corpus"
  seeds=$(find . -path ./build -prune -o -type d -path "*/fuzz_corpus/$t" -print -quit)
  echo "-- fuzz_$t"
  "$dir/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
    "$corpus" ${seeds:+"$seeds"} 2>&1 | tail -n 2
done
