#!/usr/bin/env bash
# Installs what is needed, builds KIV and starts it. Arguments go to the command-line tool.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev --target kiv-cli kiv-cli-full
exec build/dev/src/cli/kiv-cli "${@:-help}"
