#!/usr/bin/env bash
# Installs the Debian packages KIV needs. Safe to run again: packages already present are left
# alone and nothing is fetched when all are there.
#   scripts/install-deps.sh --runtime   what the run command needs: building KIV and running it
#                                       with the package host of this machine's own programs
#   scripts/install-deps.sh             that and the test kit: the test command's programs and
#                                       the sources its tests build from
# Database and cache servers that this install brings in are stopped and switched off again:
# KIV runs its own, on ports of its choosing, and a server the machine had before stays as it was.
set -euo pipefail

mode=all
case "${1:-}" in
    --runtime) mode=runtime ;;
    "") ;;
    *)
        echo "Usage: scripts/install-deps.sh [--runtime]" >&2
        exit 64
        ;;
esac

runtime_packages=(
    # build (the run command's preset builds no tests or benchmarks)
    g++ cmake ninja-build ccache pkg-config
    # the linker of every program, which also places the functions the optimised app's launch runs
    # together, and lld 15, which also packs the app's relative relocations
    lld lld-15
    # the desktop password store of saved database connections
    libsecret-1-dev
    qt6-base-dev qcoro-qt6-dev nlohmann-json3-dev libssl-dev
    # the routing helper's socket activation
    libsystemd-dev
    zlib1g-dev
    # archives are read in process with the format fixed (bsdtar's own library)
    libarchive-dev
    # the icon at the desktop's sizes and the man pages written from the programs' own help (groff
    # shows the command line's page to its test as man would)
    librsvg2-bin help2man groff-base
    # programs KIV runs: caddy serves the sites, mkcert and certutil make and trust their
    # certificates, bwrap is the sandbox a stopped installation's own server runs in, pkexec asks
    # for the administrator's approval of the routing helper's set-up
    openssl libarchive-tools util-linux caddy mkcert libnss3-tools bubblewrap pkexec curl
    # the account KIV run as root starts MariaDB, PostgreSQL and Memcached as (adduser makes it;
    # setpriv of util-linux runs PostgreSQL's programs as it)
    adduser
    # the package host's PHP: Debian's PHP and PHP-FPM with the extensions a PHP project needs
    # (php8.2-common, php8.2-opcache and php8.2-readline come with the command line). Its Redis
    # module is only downloaded and unpacked (tools/debian-php/fetch-php-modules.sh), so the
    # machine's own PHP does not load it
    php8.2-cli php8.2-fpm
    php8.2-mbstring php8.2-zip php8.2-bcmath php8.2-gd php8.2-pgsql php8.2-mysql
    php8.2-curl php8.2-xml php8.2-sqlite3 php8.2-intl php8.2-xdebug
    # the external Composer the runtime manager finds and reads the version of
    composer
    # the package host's service engines, and the PostgreSQL extensions its package carries
    redis-server redis-tools mariadb-server mariadb-client postgresql-15 memcached
    postgresql-15-postgis-3 postgresql-15-pgrouting
    # the package host's phpMyAdmin release is built from Debian's tree; dbconfig-no-thanks keeps
    # the package from setting up a database of its own
    phpmyadmin dbconfig-no-thanks
    # the window: a complete icon theme as the fallback (its SVG icons need Qt's SVG plugins) so
    # symbols show on a bare machine, and Qt WebEngine for the site preview
    breeze-icon-theme libqt6svg6 qt6-webengine-dev
)

test_packages=(
    # the tests' and benchmarks' libraries
    libgtest-dev libgmock-dev libbenchmark-dev
    # jq reads PHP's answers when the Debian module table is checked
    jq
    # the `fuzz` preset: clang and its libFuzzer and sanitizer run-times (CI builds it, so the
    # sources stay clang-clean)
    clang libclang-rt-14-dev
    # the format check of the test command (scripts/check-format.sh)
    clang-format
    # benchmarks
    hyperfine
    # peak memory of a benchmark's child process, measured outside the benchmark
    time
    # routing helper tests and relay benchmark: dig, wrk, ip for namespaces
    bind9-dnsutils wrk iproute2
    # the static server benchmark's reference web server (bench/static-server.sh runs it by hand)
    nginx
    # an independent client of the control socket speaking raw lines
    socat
    # the PHP extension build tests' headers, and the Redis module the tests of Debian's PHP
    # build load from its installed place
    php8.2-dev php-redis
    # DNS: dnsperf and dnsmasq for the local DNS server's benchmark (dnsmasq-base is the program
    # alone; the dnsmasq package would start a system resolver)
    dnsperf dnsmasq-base
    # the check that `kiv version` starts no program and opens nothing for writing
    strace
    # the routing helper's tests run the real systemd-resolved (fetched below, never installed)
    # on a private system bus; systemd-socket-activate (package systemd) starts the real helper
    systemd dbus-daemon
    # the shells whose start-up files the terminal set-up edits, run for real in its tests (and
    # the completion files' tests)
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
    # the PHP release build's extension parity check runs for real against Debian's PHP with
    # Debian's builds of the extensions a full release has built in (FFI, gettext, shmop and the
    # System V ones come with php8.2-common, DOM and XSL with php8.2-xml)
    php8.2-readline php8.2-ldap php8.2-imap php8.2-dba php8.2-imagick php8.2-mongodb
    # Xvfb with a small tray host for running the window and rendering its screenshots without a
    # desktop
    xvfb xauth trayer
    # the Debian package's checks: lintian, and the validators of its desktop entry and metainfo;
    # the install check (scripts/check-package-install.sh) makes its fresh Debian root with
    # debootstrap
    lintian desktop-file-utils appstream debootstrap
)

packages=("${runtime_packages[@]}")
if [ "$mode" = all ]; then
    packages+=("${test_packages[@]}")
fi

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

# The test kit installs Debian's Redis module (its tests of Debian's PHP build load it from its
# installed place); the test suite's Redis build expects the system's own PHP to load no Redis
# extension. Only the test command switches it off there: the run command installs no Redis module
# and leaves the system's PHP configuration alone.
keep_system_php_without_redis() {
    if [ -e /etc/php/8.2/mods-available/redis.ini ] && ls /etc/php/8.2/*/conf.d/*-redis.ini >/dev/null 2>&1; then
        "${as_root[@]}" phpdismod -v 8.2 -s ALL redis
    fi
}

# The servers of the packages this run installs, as their packages name them: KIV runs its own
# caddy, databases and caches on ports of its choosing, and the system's would hold 80/443, 3306,
# 5432, 6379 and 11211 (nginx only serves the static server benchmark, on a port of its own).
units_of() {
    case "$1" in
        caddy) echo caddy caddy-api ;;
        nginx) echo nginx ;;
        mariadb-server) echo mariadb ;;
        postgresql-15) echo postgresql ;;
        redis-server) echo redis-server ;;
        memcached) echo memcached ;;
        php8.2-fpm) echo php8.2-fpm ;;
    esac
}

# Stops and switches off the servers that Debian started for the packages this run installed.
stop_servers_just_installed() {
    local package unit
    for package in "$@"; do
        for unit in $(units_of "$package"); do
            if [ -d /run/systemd/system ]; then
                "${as_root[@]}" systemctl disable --now "$unit.service" >/dev/null 2>&1 || true
            elif [ -x "/etc/init.d/$unit" ]; then
                "${as_root[@]}" service "$unit" stop >/dev/null 2>&1 || true
                "${as_root[@]}" update-rc.d "$unit" disable >/dev/null 2>&1 || true
            fi
        done
    done
}

prefetch_test_kit() {
    echo "Fetching the test kit's sources (systemd-resolved, the PHP build sources, WordPress)..."
    keep_system_php_without_redis
    prefetch_resolved
    prefetch_php_build_sources
    prefetch_wordpress
}

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "Every Debian package is installed."
else
    echo "Installing: ${missing[*]}"
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    stop_servers_just_installed "${missing[@]}"
fi

# As root, KIV runs the servers that refuse root (MariaDB, PostgreSQL, Memcached) as this
# unprivileged system account, as Debian's own packages run theirs. Made for a root login and for
# the test command (its tests run those servers as root); `sudo scripts/run.sh` starts KIV as the
# user who asked, which needs no account.
ensure_service_account() {
    if ! getent passwd kiv-services >/dev/null; then
        echo "Creating the system account kiv-services for MariaDB, PostgreSQL and Memcached run by root..."
        adduser --system --group --no-create-home --home /nonexistent --quiet kiv-services
    fi
}
if [ "$(id -u)" -eq 0 ] && { [ "$mode" = all ] || [ -z "${SUDO_USER:-}" ] || [ "$SUDO_USER" = root ]; }; then
    ensure_service_account
fi

if [ "$mode" = all ]; then
    prefetch_test_kit
fi
