#!/usr/bin/env bash
# Times the full PHP release build: PHP 8.2 with every extension whose source Debian 12 carries,
# its whole static prefix (the image, compression, TLS, HTTP, IDN, Unicode, PostgreSQL and parity
# libraries) and Xdebug, from the upstream archives of Debian's source packages served on
# loopback, then staged, verified (every module, the native calls of the additional extensions,
# intl and sodium at work, PHP-FPM) and serving a site. Run after a dev build:
#   scripts/php-release-full-build-time.sh [--cold] [--cores N]
# --cold empties the compiler cache's view of this build (a private CCACHE_DIR) and the prepared
# prefixes kept in the test kit's cache, so the time is that of a first build; --cores pins the
# build to the first N processors.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
tests="$here/build/dev/tests/core/phpbuild/kiv-tests-phpbuild"
[ -x "$tests" ] || { echo "build the dev preset first (cmake --build --preset dev)" >&2; exit 1; }
pin=()
while [ $# -gt 0 ]; do
    case "$1" in
    --cold)
        CCACHE_DIR="$(mktemp -d)"
        export CCACHE_DIR
        trap 'rm -rf "$CCACHE_DIR"' EXIT
        rm -rf "${XDG_CACHE_HOME:-$HOME/.cache}/kiv-test-kit/php-library-prefix"
        ;;
    --cores)
        shift
        pin=(taskset -c "0-$(($1 - 1))")
        ;;
    *) echo "usage: $0 [--cold] [--cores N]" >&2; exit 64 ;;
    esac
    shift
done
export KIV_TEST_PHP_FULL_RELEASE_BUILD=1
start=$(date +%s)
"${pin[@]}" "$tests" --gtest_filter='RealFullReleaseBuild.*'
echo "full PHP release build${pin:+ on ${pin[2]}}: $(( $(date +%s) - start )) s (load: $(cut -d' ' -f1-3 /proc/loadavg))"
