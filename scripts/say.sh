#!/usr/bin/env bash
# Speaks a sentence into a WAV file (24000 Hz mono 32-bit float), from a
# fresh machine: installs what is missing, builds vask-say (Release, in
# build/release), generates the reference-size model once (kept in
# build/models/reference; its weights are seeded random numbers, so it sounds
# like the engine's workload, not like speech) and runs it.
#
#   scripts/say.sh                         # "Hello there." -> out.wav
#   scripts/say.sh "Good morning." hi.wav  # text, then the output file
#   VOICE=Tovin MODEL=/path/to/model scripts/say.sh "Hello."
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
text=${1:-Hello there.}
out=${2:-out.wav}
voice=${VOICE:-Arvelle}

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" -j"$(nproc)" --target vask-say make-model

model=${MODEL:-}
if [ -z "$model" ]; then
  model=$root/build/models/reference
  if [ ! -f "$model/model.q8.gguf" ]; then
    echo "say: generating the reference model in $model (once)"
    rm -rf "$model.partial"
    "$root/build/release/tools/make-model" reference "$model.partial"
    rm -rf "$model"
    mv "$model.partial" "$model"
  fi
fi

"$root/build/release/tools/vask-say" --model "$model" --voice "$voice" --out "$out" -- "$text"
