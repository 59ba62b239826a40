#!/usr/bin/env bash
# The run command's package install, against stand-ins for dpkg, apt and the init system that
# record what they were asked: it installs the runtime packages only, and switches off again the
# servers of the packages it installed, but no server the machine had before.
set -euo pipefail
source_dir="${1:?the source folder}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
stubs="$scratch/bin"
log="$scratch/calls"
mkdir -p "$stubs"
: >"$log"

# mariadb-server and memcached are "missing", and jq, libgtest-dev and lintian of the test kit (the
# run command builds no tests); redis-server and postgresql-15 were there before.
cat >"$stubs/dpkg-query" <<'STUB'
#!/bin/sh
for package; do :; done
case " mariadb-server memcached jq libgtest-dev lintian " in
    *" $package "*) exit 1 ;;
esac
echo "install ok installed"
STUB
for program in apt-get systemctl service update-rc.d phpdismod sudo; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$program" "$log" >"$stubs/$program"
done
printf '#!/bin/sh\necho 0\n' >"$stubs/id"
chmod +x "$stubs"/*

PATH="$stubs:$PATH" "$source_dir/scripts/install-deps.sh" --runtime >"$scratch/out" 2>&1 || {
    cat "$scratch/out"
    echo "FAIL: install-deps.sh --runtime failed" >&2
    exit 1
}

failures=0
expect() {
    if ! grep -qE "$1" "$log"; then
        echo "FAIL: expected a call matching /$1/" >&2
        failures=$((failures + 1))
    fi
}
refuse() {
    if grep -qE "$1" "$log"; then
        echo "FAIL: unexpected call matching /$1/: $(grep -E "$1" "$log")" >&2
        failures=$((failures + 1))
    fi
}
expect '^apt-get install -y -qq --no-install-recommends mariadb-server memcached$'
# Each server this install brought in is stopped and switched off, by systemd or its init script.
expect '^(systemctl disable --now mariadb\.service|service mariadb stop)$'
expect '^(systemctl disable --now memcached\.service|update-rc\.d memcached disable)$'
# The machine's own servers and its PHP configuration stay as they were; nothing of the test kit.
refuse 'redis-server|postgresql|caddy|nginx|php8\.2-fpm|lintian'
refuse '^phpdismod'
refuse '^sudo'
if [ "$failures" -ne 0 ]; then
    echo "Calls made:" >&2
    cat "$log" >&2
    exit 1
fi
echo "install-deps.sh --runtime installs and switches off only what it brought in."
