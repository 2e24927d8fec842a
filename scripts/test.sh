#!/usr/bin/env bash
# Sets the machine up, builds and runs every test:
#   1. an optimised build (gcc) and its tests;
#   2. a sanitizer build (clang: AddressSanitizer + UndefinedBehaviorSanitizer,
#      with libFuzzer coverage) and its tests, then a short run of every fuzz
#      target from that same build;
#   3. a ThreadSanitizer build of the threaded tests (*_tsan_test.cpp).
#
#   scripts/test.sh                    # everything
#   FUZZ_SECONDS=60 scripts/test.sh    # longer fuzzing (see also scripts/fuzz.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-5}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== optimised build"
cmake -S "$root" -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$jobs"
ctest --test-dir build/release -j"$jobs" --output-on-failure

echo "== address + undefined-behaviour sanitizer build"
bash scripts/configure-sanitizer.sh build/sanitize address
cmake --build build/sanitize -j"$jobs"
ctest --test-dir build/sanitize -j"$jobs" --output-on-failure
bash scripts/fuzz.sh "$fuzz_seconds" build/sanitize

if [ -n "$(find . -path ./build -prune -o -name '*_tsan_test.cpp' -print -quit)" ]; then
  echo "== thread sanitizer build (threaded tests)"
  bash scripts/configure-sanitizer.sh build/tsan thread
  tsan_targets=$(cmake --build build/tsan --target help | sed -n 's/^\([A-Za-z0-9_]*_tsan_test\):.*/\1/p')
  cmake --build build/tsan -j"$jobs" --target $tsan_targets
  ctest --test-dir build/tsan -j"$jobs" --output-on-failure -R '_tsan_test$'
fi
