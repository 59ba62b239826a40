#!/usr/bin/env bash
# Times the real PHP release build on two cores: PHP 8.2 with PHP-FPM, the bundled zlib extension
# against a static zlib prefix, APCu from its PECL source and Xdebug, from the upstream archives of
# Debian's source packages served on loopback, then staged and verified. Run after a dev build:
#   scripts/php-release-build-time.sh [--cold]
# --cold empties the compiler cache's view of this build (a private CCACHE_DIR) and the prepared
# prefix kept in the test kit's cache, so the time is that of a first build.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
tests="$here/build/dev/tests/core/phpbuild/kiv-tests-phpbuild"
[ -x "$tests" ] || { echo "build the dev preset first (cmake --build --preset dev)" >&2; exit 1; }
if [ "${1:-}" = "--cold" ]; then
    CCACHE_DIR="$(mktemp -d)"
    export CCACHE_DIR
    trap 'rm -rf "$CCACHE_DIR"' EXIT
    rm -rf "${XDG_CACHE_HOME:-$HOME/.cache}/kiv-test-kit/php-library-prefix"
fi
start=$(date +%s)
taskset -c 0,1 "$tests" --gtest_filter='RealReleaseBuild.*'
echo "real PHP release build on 2 cores: $(( $(date +%s) - start )) s (load: $(cut -d' ' -f1-3 /proc/loadavg))"
