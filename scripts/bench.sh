#!/usr/bin/env bash
# Builds and runs every benchmark. Each prints its figures next to a reference
# measured in the same run, as ratios.
#
#   scripts/bench.sh                 # all benchmarks
#   scripts/bench.sh q8 conv         # only those whose name contains a word
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh espeak-ng  # espeak-ng: the engine benchmark's comparison voice
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)"
for exe in build/release/bench/*_bench; do
  name=$(basename "$exe")
  if [ $# -gt 0 ]; then
    keep=0
    for w in "$@"; do [[ $name == *"$w"* ]] && keep=1; done
    [ $keep = 1 ] || continue
  fi
  echo "== $name"
  "$exe"
done
