#!/usr/bin/env bash
# Runs the application from a fresh machine: installs what is missing,
# builds the staged install prefix (build/release/stage) with a generated
# model (tiny unless MODEL_SIZE=reference; its weights are seeded random
# numbers, so the voices make no speech) and starts Quorrel with the given
# arguments. The build's own output goes to standard error.
#
#   scripts/quorrel.sh                        # the window (needs a display)
#   scripts/quorrel.sh --monitor-alerts       # the alerts monitor, no window
#   scripts/quorrel.sh --test-direct-speech   # a one-shot option
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/stage.sh "${MODEL_SIZE:-tiny}" >&2
exec build/release/stage/bin/Quorrel "$@"
