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
# The test kit hands each test process loopback ports no other test can be handed
# (tests/support/LoopbackPorts.h), so a port race is no reason for a second try any more. One
# fault is still unexplained: a test program that crashed at exit after its test had passed
# (kiv-tests-creators, once in a full run), so a failed test runs once more, and every test that
# needed that second try is named at the end: each is a fault to find, not a pass.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
ctest --preset dev -j"$(nproc)" --repeat until-pass:2 | tee "$log" || status=$?
if grep -E '\*\*\*(Failed|Timeout|Exception)|Subprocess aborted' "$log" >/dev/null; then
    echo
    echo "Tests that failed on their first run (each is a fault to find):"
    grep -E '\*\*\*(Failed|Timeout|Exception)|Subprocess aborted' "$log" | sed -E 's/ \.{3,}/ /'
fi
exit "$status"
