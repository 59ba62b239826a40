#!/usr/bin/env bash
# Fails when a C++ source of the tree differs from .clang-format, naming each such file, or when an
# await sits inside a condition (scripts/check-awaits.py names the file and line).
# `scripts/check-format.sh --fix` formats them instead.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' \
    'bench/*.h' 'tools/*.cpp' 'tools/*.h' | grep -v '^tests/fixtures/')
if [ "${1:-}" = --fix ]; then
    printf '%s\0' "${files[@]}" | xargs -0 -P"$(nproc)" -n 32 clang-format -i
    exit 0
fi
differing=$(printf '%s\0' "${files[@]}" | xargs -0 -P"$(nproc)" -n 32 clang-format --dry-run 2>&1 |
    sed -n -E 's/^([^:]+):[0-9]+:[0-9]+: warning:.*/\1/p' | sort -u)
if [ -n "$differing" ]; then
    echo "These files differ from .clang-format (scripts/check-format.sh --fix formats them):"
    echo "$differing"
    exit 1
fi
python3 scripts/check-awaits.py
