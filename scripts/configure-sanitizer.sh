#!/usr/bin/env bash
# Configures a clang sanitizer build folder.
#   scripts/configure-sanitizer.sh DIR address   # ASan + UBSan + libFuzzer targets
#   scripts/configure-sanitizer.sh DIR thread    # TSan
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
kind=$2
extra=()
[ "$kind" = address ] && extra+=(-DVASK_FUZZ=ON)
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" \
  -DVASK_SANITIZE="$kind" -DVASK_BENCH=OFF "${extra[@]}" >/dev/null
