#!/bin/sh
# Compiler launcher of a build that only checks that the compiler accepts every source: each
# translation unit is parsed and checked (templates instantiated, coroutines and constant
# expressions checked) but no code is generated, and an empty object stands in for the result so
# that the build's steps still line up. Precompiled headers are built for real, since the checks
# read them. Usage: syntax-check-compile.sh <compiler> <arguments...>
set -eu
output=
previous=
precompiled=no
for argument in "$@"; do
    case "$previous" in
        -o) output="$argument" ;;
    esac
    case "$argument" in
        -emit-pch | c++-header) precompiled=yes ;;
    esac
    previous="$argument"
done
if [ "$precompiled" = yes ] || [ -z "$output" ]; then
    exec "$@"
fi

compiler="$1"
shift
# Rebuild the argument list with -c replaced and the output dropped (the checker writes none).
count=$#
index=0
skip=no
while [ "$index" -lt "$count" ]; do
    argument="$1"
    shift
    index=$((index + 1))
    if [ "$skip" = yes ]; then
        skip=no
        continue
    fi
    case "$argument" in
        -o) skip=yes ;;
        -c) set -- "$@" -fsyntax-only ;;
        *) set -- "$@" "$argument" ;;
    esac
done
"$compiler" "$@"
: >"$output"
