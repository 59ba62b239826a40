#!/usr/bin/env bash
# Installs every Debian package KIV needs to build, test and run. Safe to run again: packages
# already present are left alone and nothing is fetched when all are there.
set -euo pipefail

packages=(
    # build
    g++ cmake ninja-build ccache pkg-config
    # the `fuzz` preset: clang and its libFuzzer and sanitizer run-times (CI builds it, so the
    # sources stay clang-clean)
    clang libclang-rt-14-dev
    # a linker fast enough that linking the test programs does not dominate the build
    mold
    # the linker of the optimised app, which places the functions its launch runs together (mold
    # cannot order them)
    lld
    # the desktop password store of saved database connections
    libsecret-1-dev
    qt6-base-dev qcoro-qt6-dev nlohmann-json3-dev libssl-dev
    # the routing helper's socket activation
    libsystemd-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev hyperfine
    # peak memory of a benchmark's child process, measured outside the benchmark
    time
    # routing helper tests and relay benchmark: dig, wrk, caddy as the HTTP target, ip for namespaces
    bind9-dnsutils wrk caddy iproute2 curl
    # the static server benchmark's reference web server (bench/static-server.sh runs it by hand)
    nginx
    # an independent client of the control socket speaking raw lines
    socat
    zlib1g-dev
    # archives are read in process with the format fixed (bsdtar's own library)
    libarchive-dev
    # programs KIV and its tests run
    openssl libarchive-tools util-linux
    php8.2-cli php8.2-fpm
    # the managed PHP the developer origin packs from Debian's build: the extensions a PHP project
    # needs (with php8.2-common, php8.2-opcache and php8.2-readline, which come with the command
    # line); jq reads PHP's answers when its module table is generated or checked
    php8.2-mbstring php8.2-zip php8.2-bcmath php8.2-gd php8.2-pgsql php8.2-mysql php-redis jq
    # the extensions a new Laravel project needs, checked before the installer runs
    php8.2-curl php8.2-xml php8.2-sqlite3
    # service engines the signed test packages are built from
    redis-server redis-tools mariadb-server mariadb-client postgresql-15 memcached
    # the PostgreSQL extensions a signed test package carries: their server modules and scripts
    postgresql-15-postgis-3 postgresql-15-pgrouting
    # real extension modules for the signed test packages, and the headers to build one Debian lacks
    php8.2-intl php8.2-xdebug php8.2-dev
    # the external Composer the runtime manager finds and reads the version of
    composer
    # DNS: dig for the local DNS server's tests, dnsperf and dnsmasq for its benchmark
    # (dnsmasq-base is the program alone; the dnsmasq package would start a system resolver)
    bind9-dnsutils dnsperf dnsmasq-base
    # the local certificate authority: mkcert makes it and its certificates, certutil reads the
    # per-user NSS database it is trusted in
    mkcert libnss3-tools
    # the check that `kiv version` starts no program and opens nothing for writing
    strace
    # the routing helper's tests run the real systemd-resolved (fetched below, never installed)
    # on a private system bus
    systemd dbus-daemon
    # the administrator's approval of the routing helper's set-up (the tests use a stand-in);
    # systemd-socket-activate (package systemd) starts the real helper in the routing tests
    pkexec
    # the shells whose start-up files the terminal set-up edits, run for real in its tests
    zsh fish
    # an independent AWS Signature Version 4 checker for the object-storage stand-in (botocore)
    python3-boto3
    # OpenSSL's Configure script, for the PHP release build's static OpenSSL
    perl
    # its static libraries: libsodium's and Brotli's archives only carry configure.ac, so
    # autoreconf (autoconf, automake, libtool, m4) makes their configure (Brotli's bootstrap also
    # needs bc); SQLite's source tree generates its amalgamation with tclsh; GMP's assembly goes
    # through m4. (PHP's own buildconf runs the m4 and autoconf the build compiles itself.)
    autoconf automake libtool bc tcl m4
    # unixODBC's archive carries neither configure nor libltdl: autoreconf copies libltdl's
    # sources from libtool's development package into it
    libltdl-dev
    # a private password store for the saved database connections' tests, and a stand-in
    # Secret Service whose prompts a test opens and dismisses
    gnome-keyring python3-dbus python3-gi
    # callgrind_annotate, the independent reference for the profile reader's costs
    valgrind
    # the sandbox a stopped installation's own server runs in on its private snapshot
    bubblewrap
    # the phpMyAdmin site tests build their release archive from Debian's tree and sign in with
    # mysqli; dbconfig-no-thanks keeps the package from setting up a database of its own
    phpmyadmin dbconfig-no-thanks php8.2-mysql
    # the PHP release build's extension parity check runs for real against Debian's PHP with
    # Debian's builds of the extensions a full release has built in (FFI, gettext, shmop and the
    # System V ones come with php8.2-common, DOM and XSL with php8.2-xml)
    php8.2-readline php8.2-ldap php8.2-imap php8.2-pgsql php8.2-dba php8.2-imagick php8.2-mongodb
    # the window: a complete icon theme as the fallback (its SVG icons need Qt's SVG plugins) so
    # symbols show on a bare machine, Qt WebEngine for the site preview, and Xvfb with a small tray
    # host for running the window and rendering its screenshots without a desktop
    breeze-icon-theme libqt6svg6 qt6-webengine-dev xvfb xauth trayer
)

# The test kit fetches the real Bun from the npm registry with npm. A machine that already has
# npm (from any source) keeps it; otherwise Debian's packages provide it.
if ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs npm)
fi

# The routing helper's tests run Debian's systemd-resolved in private namespaces. Installing the
# package would replace the machine's /etc/resolv.conf, so it is only downloaded and unpacked into
# the test kit's cache (the tests fetch it themselves when this did not happen).
prefetch_resolved() {
    if ! "$(dirname "$0")/../tests/fixtures/resolved/fetch-systemd-resolved.sh" >/dev/null; then
        echo "warning: systemd-resolved could not be fetched; the routing helper's resolved tests will skip" >&2
    fi
}

# The PHP release build's tests compile real upstream sources: the `*.orig.tar.*` archives of
# Debian's source packages, fetched into the test kit's cache (the tests fetch them themselves when
# this did not happen).
prefetch_php_build_sources() {
    if ! "$(dirname "$0")/../tests/fixtures/phpbuild/fetch-build-sources.sh" >/dev/null; then
        echo "warning: the PHP build sources could not be fetched; the PHP release build tests will skip" >&2
    fi
}

# The WordPress site creation's tests install a release archive built from Debian's wordpress
# package. Installing that package would pull in a web server holding port 80, so it is only
# downloaded and unpacked into the test kit's cache (the tests fetch it themselves when this did
# not happen).
prefetch_wordpress() {
    local scratch
    scratch="$(mktemp -d)"
    if ! "$(dirname "$0")/../tools/package-kit/wordpress/build-wordpress-archive.sh" "$scratch" >/dev/null; then
        echo "warning: Debian's wordpress package could not be fetched; the WordPress site creation tests will fail" >&2
    fi
    rm -rf "$scratch"
}

if [ "$(id -u)" -eq 0 ]; then
    as_root=()
else
    as_root=(sudo)
fi

# Debian's redis module is only packed into the developer origin's PHP package (from its file); the
# system's own PHP keeps loading no Redis extension, as the Redis build tests expect of it.
keep_system_php_without_redis() {
    if [ -e /etc/php/8.2/mods-available/redis.ini ] && ls /etc/php/8.2/*/conf.d/*-redis.ini >/dev/null 2>&1; then
        "${as_root[@]}" phpdismod -v 8.2 -s ALL redis
    fi
}

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "Every Debian package is installed; checking the test kit's cached sources..."
    keep_system_php_without_redis
    prefetch_resolved
    prefetch_php_build_sources
    prefetch_wordpress
    exit 0
fi

echo "Installing: ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
keep_system_php_without_redis

# KIV runs caddy itself, per site and on ports it chooses; the package's own system service would
# hold ports 80 and 443 and serve a placeholder page. Where systemd runs, switch it off for good.
if [ -d /run/systemd/system ] && systemctl list-unit-files caddy.service >/dev/null 2>&1; then
    "${as_root[@]}" systemctl disable --now caddy.service caddy-api.service >/dev/null 2>&1 || true
fi
# The same for nginx, which only the static server benchmark starts, on a port of its own.
if [ -d /run/systemd/system ] && systemctl list-unit-files nginx.service >/dev/null 2>&1; then
    "${as_root[@]}" systemctl disable --now nginx.service >/dev/null 2>&1 || true
fi

echo "Fetching the test kit's sources (systemd-resolved, the PHP build sources, WordPress)..."
prefetch_resolved
prefetch_php_build_sources
prefetch_wordpress
