#!/usr/bin/env bash
# Installs what is needed, builds KIV and starts the app with a package host of this machine's
# own: kiv-dev-origin packs the programs installed here (Debian's PHP and PHP-FPM with their
# extension modules, Redis, MariaDB, PostgreSQL and Memcached; Bun from the npm registry) as
# packages signed with a key made once
# under ~/.local/share/kiv-dev-origin/, with WordPress and phpMyAdmin releases made from Debian's
# packages, and serves them on loopback while KIV runs, so that `kiv service install`,
# `kiv runtime install` and the Add Site sheet's WordPress and phpMyAdmin sites work without the
# production hosts.
# It runs in the foreground: Ctrl+C (or `kill -TERM` to this script or to KIV) quits KIV in order,
# stopping every site and service it started, and then the package host.
set -euo pipefail
cd "$(dirname "$0")/.."

step() {
    echo "==> $*"
}

step "Checking the Debian packages KIV needs (installs the missing ones)..."
scripts/install-deps.sh --runtime
# Run with sudo, the packages are installed as root and KIV is built and started as the user who
# asked. From a root login KIV runs as root and starts MariaDB, PostgreSQL and Memcached as the
# system account kiv-services, which the step above made.
if [ "$(id -u)" = 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    step "Continuing as $SUDO_USER..."
    exec sudo -u "$SUDO_USER" -H \
        --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,XDG_RUNTIME_DIR,QT_QPA_PLATFORM,KIV_HOME scripts/run.sh "$@"
fi
# The run preset: the development build of the programs and the package host, without the tests
# and benchmarks (and so without their libraries).
step "Configuring the build..."
cmake --preset run >/dev/null
step "Building KIV (the first build takes several minutes)..."
cmake --build --preset run --target KIV kiv-cli kiv-cli-full kiv-dev-origin

origin_folder="${XDG_DATA_HOME:-$HOME/.local/share}/kiv-dev-origin"
settings="$origin_folder/origin.json"
origin_pid=""
app_pid=""
stopping=""

# shellcheck disable=SC2317 # both run from the traps below
stop_app() {
    stopping=1
    if [ -n "$app_pid" ]; then
        kill -TERM "$app_pid" 2>/dev/null || true
    fi
}
# shellcheck disable=SC2317
stop_origin() {
    if [ -n "$origin_pid" ]; then
        kill -TERM "$origin_pid" 2>/dev/null || true
        wait "$origin_pid" 2>/dev/null || true
    fi
}
trap stop_app INT TERM
trap stop_origin EXIT

step "Fetching Debian's Redis module for the package host's PHP (downloaded, not installed)..."
tools/debian-php/fetch-php-modules.sh >/dev/null
step "Packing this machine's programs as signed packages (the first run takes a while)..."
rm -f "$settings"
build/run/tools/dev-origin/kiv-dev-origin --folder "$origin_folder" --settings "$settings" &
origin_pid=$!
until [ -f "$settings" ]; do
    if [ -n "$stopping" ]; then
        exit 130
    fi
    if ! kill -0 "$origin_pid" 2>/dev/null; then
        wait "$origin_pid" || true
        origin_pid=""
        echo "The package host did not start; see the lines above." >&2
        exit 1
    fi
    sleep 0.2
done

# The PHP package is Debian's PHP 8.2 with its modules, at the version Debian's PHP reports.
php_version="$(/usr/bin/php8.2 -n -v 2>/dev/null | sed -n '1s/^PHP \([0-9.]*\) .*/\1/p')"

root="${KIV_HOME:-$HOME/.local/share/KIV}"
if [ -d /run/systemd/system ]; then
    routing="until local domains are set up (Settings → Network, or Set Up Local Domains… on a site), sites answer on their local 127.0.0.1 ports"
else
    routing="this machine does not run systemd, so sites answer on their local 127.0.0.1 ports only"
fi
step "Starting KIV."
cat <<TEXT
KIV is starting. In another terminal, put KIV's commands and runtime shims on PATH:
  export PATH="$root/bin:$root/shims:\$PATH"
then try:
  kiv services
  kiv service add redis --name cache --port 6390
  kiv service start cache
  redis-cli -p 6390 PING
  kiv runtime install php ${php_version%.*}
  kiv runtime default php $php_version --source KIV
  kiv php -m
  kiv runtime install bun 1.2.23
  kiv sites
  kiv site add ~/path/to/project --name blog
  kiv site start blog
.test names: $routing.
HTTPS: once a site has HTTPS, trust KIV's local certificate authority with
  CAROOT="$root/certificates/authority" mkcert -install
Stop KIV with Ctrl+C here (or kill -TERM $$).
TEXT
build/run/src/app/KIV --package-origin-config "$settings" &
app_pid=$!
# A trapped signal ends `wait` early; wait again until KIV itself has ended (an ended KIV that
# was not waited for yet still answers kill -0).
while :; do
    wait "$app_pid" && status=0 || status=$?
    kill -0 "$app_pid" 2>/dev/null || break
done
exit "$status"
