#!/usr/bin/env bash
# Start-to-ready of Redis, MariaDB (first start with data initialisation, and a later start) and
# PostgreSQL through KIV against the same Debian programs started by hand with the same arguments,
# with the machine's load before and after. MariaDB and PostgreSQL refuse to run as root, so as
# root the benchmark runs as nobody, after the test packages have been built once as root.
#   bench/services-start.sh [build folder, default build/release] [benchmark arguments...]
# e.g. bench/services-start.sh build/release --benchmark_filter=First for the first starts alone.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
shift $(($# > 0 ? 1 : 0))
program=$build/bench/kiv-bench-services-start
if [ ! -x "$program" ]; then
    echo "Build the release preset first: cmake --preset release && cmake --build --preset release" >&2
    exit 1
fi

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$(id -u)" = 0 ]; then
    # Builds the signed test packages where nobody may not write, then runs everything as nobody.
    "$program" --benchmark_filter='^redis/' >/dev/null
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
    # The packages built above lie in the build folder, which nobody may not be able to enter (a
    # checkout below a private home): nobody reads copies of them and builds nothing of its own.
    packages=tests/fixtures/service-packages
    mkdir -p "$copy/fixtures/${packages#tests/fixtures/}" "$copy/work"
    cp "$build/$packages"/* "$copy/fixtures/${packages#tests/fixtures/}/"
    chmod -R a+rX "$copy"
    chown nobody:nogroup "$copy/work"
    (cd /tmp && KIV_TEST_BUILD_FIXTURES="$copy/fixtures" KIV_TEST_FIXTURE_WORK="$copy/work" \
        setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
        "$copy/${bindir:-bin}/$(basename "$program")" --benchmark_counters_tabular=true "$@")
else
    "$program" --benchmark_counters_tabular=true "$@"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
