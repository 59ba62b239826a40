#!/bin/sh
# Compiler launcher: runs the compile through ccache and, after building a precompiled header,
# writes the checksum ccache uses for it instead of the header's bytes. GCC's .gch files differ
# from one checkout folder to the next even for identical headers, so without the checksum no
# object compiled with a precompiled header could ever come from the cache of another clone.
# The checksum covers the compile command and every header the precompiled header read, with
# the checkout folder (CCACHE_BASEDIR) left out, so it changes exactly when the header would.
# Usage: ccache-compile.sh <ccache> <compiler> <arguments...>
set -eu
ccache="$1"
shift
"$ccache" "$@"

output=
depfile=
previous=
for argument in "$@"; do
    case "$previous" in
        -o) output="$argument" ;;
        -MF) depfile="$argument" ;;
    esac
    previous="$argument"
done
case "$output" in
    *.gch) ;;
    *) exit 0 ;;
esac

base="${CCACHE_BASEDIR:-/nonexistent}"
{
    printf '%s\n' "$*" | sed "s|$base|.|g"
    if [ -n "$depfile" ] && [ -f "$depfile" ]; then
        # The depfile lists the target first, then every header read; hash each one's text.
        sed -e 's/\\$//' -e 's/^[^:]*://' "$depfile" | tr ' ' '\n' | sed '/^$/d' | while read -r header; do
            printf '%s\n' "$header" | sed "s|$base|.|g"
            sed "s|$base|.|g" "$header"
        done
    else
        # Without the list of headers the checksum could miss a change; never share this one.
        cat "$output"
    fi
} | sha256sum | cut -d' ' -f1 > "$output.sum"
