#!/usr/bin/env bash
# Sets the machine up, builds and runs every test: an optimised build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, a ThreadSanitizer build
# of the threaded tests, and a short smoke run of every fuzz target.
#
#   scripts/test.sh            # everything
#   FUZZ_SECONDS=300 scripts/test.sh   # longer fuzzing (see scripts/fuzz.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-5}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
}

echo "== optimised build"
configure build/release -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j"$jobs"
ctest --test-dir build/release -j"$jobs" --output-on-failure

echo "== address + undefined-behaviour sanitizer build"
configure build/asan -DCMAKE_BUILD_TYPE=Debug -DVASK_SANITIZE=address -DVASK_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
cmake --build build/asan -j"$jobs"
ctest --test-dir build/asan -j"$jobs" --output-on-failure

if [ -n "$(find . -path ./build -prune -o -name '*_tsan_test.cpp' -print -quit)" ]; then
  echo "== thread sanitizer build (threaded tests)"
  configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DVASK_SANITIZE=thread -DVASK_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
  tsan_targets=$(cmake --build build/tsan --target help | sed -n 's/^\([A-Za-z0-9_]*_tsan_test\):.*/\1/p')
  cmake --build build/tsan -j"$jobs" --target $tsan_targets
  ctest --test-dir build/tsan -j"$jobs" --output-on-failure -R '_tsan_test$'
fi

bash scripts/fuzz.sh "$fuzz_seconds"
