#!/usr/bin/env bash
# Installs what is needed, builds KIV with its tests and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# A warning fails the build, so none can pile up unseen.
cmake --preset dev -DKIV_WARNINGS_AS_ERRORS=ON
cmake --build --preset dev
# The fuzz targets and what they link, compiled by clang without optimisation or sanitizers (a
# fraction of the fuzz preset's build; fuzzing itself is scripts/fuzz.sh's work), so that no source
# clang refuses reaches the branch.
cmake --preset clang-check
cmake --build --preset clang-check --target kiv-fuzz-targets
# Every test counts on its first run: the test kit hands each test process loopback ports no other
# test can be handed (tests/support/LoopbackPorts.h).
ctest --preset dev -j"$(nproc)"
