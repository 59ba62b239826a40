#!/usr/bin/env bash
# A copy of a pgbench database (scale 70, about 1 GB) from a PostgreSQL server outside KIV into a
# new managed instance, against pg_dump | pg_restore by hand into a new cluster, in paired runs,
# with the machine's load before and after. PostgreSQL refuses to run as root, so as root the
# benchmark runs as nobody, after the test package has been built once as root.
#   bench/database-copy.sh [build folder, default build/release] [scale] [pairs]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
program=$build/bench/kiv-bench-database-copy
if [ ! -x "$program" ]; then
    echo "Build the release preset first: cmake --preset release && cmake --build --preset release" >&2
    exit 1
fi
shift || true

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$(id -u)" = 0 ]; then
    "$program" --prepare
    copy=$(mktemp -d)
    trap 'rm -rf "$copy"' EXIT
    chmod 755 "$copy"
    # A copy outside the build tree opens its modules only where the install rules put them
    # beside the programs (lib/kiv relative to bin), so the copy gets that layout.
    cached() { sed -n "s/^$1:PATH=//p" "$build/CMakeCache.txt"; }
    bindir=$(cached CMAKE_INSTALL_BINDIR)
    libdir=$(cached CMAKE_INSTALL_LIBDIR)
    mkdir -p "$copy/${bindir:-bin}" "$copy/${libdir:-lib}/kiv"
    cp "$program" "$copy/${bindir:-bin}/"
    cp "$build"/lib/kiv/*.so "$copy/${libdir:-lib}/kiv/"
    # The package built above lies in the build folder, which nobody may not be able to enter (a
    # checkout below a private home): nobody reads a copy of it and builds nothing of its own.
    packages=tests/fixtures/service-packages
    mkdir -p "$copy/fixtures/${packages#tests/fixtures/}" "$copy/work"
    cp "$build/$packages"/* "$copy/fixtures/${packages#tests/fixtures/}/"
    chmod -R a+rX "$copy"
    chown nobody:nogroup "$copy/work"
    (cd /tmp && KIV_TEST_BUILD_FIXTURES="$copy/fixtures" KIV_TEST_FIXTURE_WORK="$copy/work" \
        setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
        "$copy/${bindir:-bin}/$(basename "$program")" "$@")
else
    "$program" "$@"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
