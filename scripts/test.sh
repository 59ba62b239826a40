#!/usr/bin/env bash
# Installs what is needed, builds KIV with its tests and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# A warning fails the build, so none can pile up unseen.
cmake --preset dev -DKIV_WARNINGS_AS_ERRORS=ON
cmake --build --preset dev
# The fuzz targets with clang, build only (running them is scripts/fuzz.sh's work), so that no
# source clang refuses reaches the branch.
cmake --preset fuzz
cmake --build --preset fuzz --target kiv-fuzz-targets
ctest --preset dev -j"$(nproc)"
