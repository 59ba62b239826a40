#!/bin/sh
# Linker launcher of the syntax-check build (see syntax-check-compile.sh): its objects are empty,
# so nothing is linked; an empty file stands in for each program and library.
# Usage: syntax-check-link.sh <linker> <arguments...>
set -eu
output=
previous=
for argument in "$@"; do
    if [ "$previous" = -o ]; then
        output="$argument"
    fi
    previous="$argument"
done
: >"$output"
