#!/usr/bin/env bash
# Compares KIV's verification of a large signed payload with the command-line tools on the same
# bytes: `openssl pkeyutl -verify` (Ed25519) and `sha256sum`. Run after
# `cmake --preset release && cmake --build --preset release`.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/release/bench/kiv-bench-signed-catalogue
fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT

"$bench" --write-fixture="$fixture"
ls -l "$fixture"
hyperfine -N --warmup 3 --runs 20 \
    "openssl pkeyutl -verify -pubin -inkey $fixture/public.pem -rawin -in $fixture/payload.json -sigfile $fixture/payload.sig" \
    "sha256sum $fixture/payload.json"
"$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
