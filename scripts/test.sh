#!/usr/bin/env bash
# Installs what is needed, builds KIV with its tests and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# Every C++ source as .clang-format has it, before anything is built.
scripts/check-format.sh
# A warning fails the build, so none can pile up unseen.
cmake --preset dev -DKIV_WARNINGS_AS_ERRORS=ON
cmake --build --preset dev
# The product's sources and the fuzz targets checked by clang as well (parsed and checked, no code
# generated; fuzzing itself is scripts/fuzz.sh's work), so that no source clang refuses reaches the
# branch.
cmake --preset clang-check
cmake --build --preset clang-check
# The test programs and benchmarks would double that check's time on two cores, so only the test
# and benchmark sources a change touched since main are checked (`cmake --build --preset
# clang-check-tests` checks all of them).
scripts/clang-check-changed.sh
# The test kit hands each test process loopback ports no other test can be handed
# (tests/support/LoopbackPorts.h), and tests that need a service's fixed default port hold one
# CTest lock for it, so every test runs once: a failure is a fault to find, never a second try.
ctest --preset dev -j"$(nproc)"
