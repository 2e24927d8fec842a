#!/usr/bin/env bash
# Builds the staged install prefix (build/release/stage) with a generated
# model directory, so that the hosts run from a fresh clone:
#
#   scripts/stage.sh              # the tiny model (loads and speaks at once)
#   scripts/stage.sh reference    # the reference-size model (real speed)
#   build/release/tools/quorrel-speak --out hello.wav "Hello there."
#
# The models are generated once into build/models/<size> (their weights are
# seeded random numbers, so the audio is no speech). A trained model is
# staged the same way: cmake -DQUORREL_MODEL_DIR=/path/to/kelvane-31m-en.
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-tiny}
case $size in
  tiny|reference) ;;
  *) echo "usage: scripts/stage.sh [tiny|reference]" >&2; exit 2 ;;
esac

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target make-model
model=$(pwd)/build/models/$size
if [ ! -f "$model/model.q8.gguf" ]; then
  echo "stage: generating the $size model in $model"
  rm -rf "$model.partial"
  build/release/tools/make-model "$size" "$model.partial"
  rm -rf "$model"
  mv "$model.partial" "$model"
fi
cmake -S . -B build/release -DQUORREL_MODEL_DIR="$model" >/dev/null
cmake --build build/release -j"$(nproc)"
echo "stage: build/release/stage holds the install prefix with the $size model"
