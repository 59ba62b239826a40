#!/usr/bin/env bash
# Installs what is needed, builds KIV and starts the app. It runs in the foreground: Ctrl+C (or
# `kill -TERM`) quits it in order, stopping every site and service it started.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev --target KIV kiv-cli kiv-cli-full

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display found: KIV runs without a window."
    export QT_QPA_PLATFORM=offscreen
fi
root="${KIV_HOME:-$HOME/.local/share/KIV}"
cat <<TEXT
KIV is starting. In another terminal, try:
  $root/bin/kiv sites
  $root/bin/kiv site add ~/path/to/project --name blog
  $root/bin/kiv site start blog
  $root/bin/kiv runtimes
  $root/bin/kiv services
Stop KIV with Ctrl+C here.
TEXT
exec build/dev/src/app/KIV
