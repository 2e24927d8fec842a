#!/usr/bin/env bash
# Installs the Debian packages the build, tests and tools need. Idempotent:
# runs apt-get only when something is missing. Run as root (or with sudo).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libopenblas-dev libicu-dev libexpat1-dev libebur128-dev libsqlite3-dev libssl-dev
  clang  # libFuzzer targets
  libpulse-dev uuid-dev  # the hosts' platform layer
  qt6-base-dev libgl-dev xvfb xauth   # the application's window and its offscreen tests
  qt6-base-private-dev  # the window's tests inject input as the window system would
  systemd                             # systemd-analyze checks the alerts agent's unit
  speech-dispatcher pulseaudio pulseaudio-utils  # the output module's tests with the real server
  speech-dispatcher-espeak-ng  # the module most servers have beside ours, loud at start-up
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
