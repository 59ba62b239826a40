#!/usr/bin/env bash
# Installs what is needed, builds KIV with its tests and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# A warning fails the build, so none can pile up unseen.
cmake --preset dev -DKIV_WARNINGS_AS_ERRORS=ON
cmake --build --preset dev
# Every target of the tree compiled by clang as well, without optimisation, debug information or
# sanitizers (fuzzing itself is scripts/fuzz.sh's work), so that no source clang refuses reaches
# the branch.
cmake --preset clang-check
cmake --build --preset clang-check
# Every test counts on its first run: the test kit hands each test process loopback ports no other
# test can be handed (tests/support/LoopbackPorts.h).
ctest --preset dev -j"$(nproc)"
