#!/usr/bin/env bash
# Fuzzes the parsers of outside input for a while: scripts/fuzz.sh [seconds per target] [name...]
# (names as in tests/fuzz/corpus/, all by default). Needs clang and its libFuzzer run-time
# (Debian: clang libclang-rt-14-dev). Each target starts from a copy of its seed corpus; what it
# finds is written to build/fuzz/findings/. A finding is mended in the code and its input added
# to tests/fuzz/corpus/<name>/, where every test run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-300}"
shift || true
if [ $# -gt 0 ]; then
    names=("$@")
else
    names=()
    for folder in tests/fuzz/corpus/*/; do
        names+=("$(basename "$folder")")
    done
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"${KIV_BUILD_JOBS:-4}"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"
mkdir -p build/fuzz/findings
status=0
for name in "${names[@]}"; do
    work="build/fuzz/corpus/$name"
    mkdir -p "$work"
    cp -n "tests/fuzz/corpus/$name"/* "$work"/ 2>/dev/null || true
    echo "== $name: ${seconds}s"
    if ! "build/fuzz/tests/fuzz/kiv-fuzz-$name" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="build/fuzz/findings/$name-" "$work"; then
        status=1
    fi
done
exit $status
