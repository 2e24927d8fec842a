#!/usr/bin/env bash
# Takes a screenshot of the application's window: stages the tiny model,
# starts Quorrel under a virtual X server (Xvfb) in a temporary home folder
# and saves the screen as a PNG once the window has checked its voices.
#
#   scripts/screenshot.sh                 # build/screenshot.png
#   scripts/screenshot.sh shot.png        # elsewhere
#   SETTLE_SECONDS=10 scripts/screenshot.sh
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/screenshot.png}")
settle=${SETTLE_SECONDS:-6}

bash scripts/stage.sh tiny >/dev/null
cmake --build build/release -j"$(nproc)" --target quorrel-screen-grab >/dev/null

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/run" && chmod 700 "$home/run"
mkdir -p "$(dirname "$out")"

# Nothing of the user's: preferences, speech-system state and caches start
# empty in the temporary home.
env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" \
    xvfb-run -a -s "-screen 0 800x700x24" bash -c '
  build/release/stage/bin/Quorrel 2>"$HOME/quorrel.log" & app=$!
  sleep "$1"
  build/release/App/ui/screen_grab/quorrel-screen-grab "$2"
  status=$?
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  exit $status' screenshot "$settle" "$out"
echo "screenshot: $out"
