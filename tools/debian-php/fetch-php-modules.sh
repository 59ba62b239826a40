#!/usr/bin/env bash
# Prints the folder that holds Debian's PHP 8.2 Redis module and the igbinary module it needs,
# unpacked (usr/lib/php/20220829/{redis,igbinary}.so and their copyright notices), fetching the
# packages first when they are not there. The packages are only downloaded and unpacked, never
# installed, so the machine's own PHP loads no module it did not have. The developer origin packs
# them into its PHP package (tools/debian-php/DebianPHPTree.cpp looks here after the system's
# folder).
set -euo pipefail

packages=(php8.2-redis php8.2-igbinary)
versions=()
for package in "${packages[@]}"; do
    version="$(apt-cache policy "$package" | sed -n 's/^  Candidate: //p')"
    if [ -z "$version" ] || [ "$version" = "(none)" ]; then
        echo "Debian's $package is unknown to apt; run apt-get update" >&2
        exit 1
    fi
    versions+=("$package=$version")
done
cache="${XDG_CACHE_HOME:-${HOME:?}/.cache}/kiv-dev-origin/debian-php-modules"
entry="$cache/current"
is_current() {
    [ -f "$entry/usr/lib/php/20220829/redis.so" ] && [ -f "$entry/usr/lib/php/20220829/igbinary.so" ] &&
        [ "$(cat "$entry/.versions" 2>/dev/null)" = "${versions[*]}" ]
}
if is_current; then
    echo "$entry"
    exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if ! is_current; then
    work="$(mktemp -d "$cache/.fetching-XXXXXX")"
    trap 'rm -rf "$work"' EXIT
    (cd "$work" && apt-get download -q "${versions[@]}" >/dev/null 2>"$work/apt.log") || {
        cat "$work/apt.log" >&2
        echo "apt-get download ${versions[*]} failed" >&2
        exit 1
    }
    for deb in "$work"/*.deb; do
        dpkg-deb -x "$deb" "$work/root"
    done
    echo "${versions[*]}" >"$work/root/.versions"
    rm -rf "$entry"
    mv "$work/root" "$entry"
fi
echo "$entry"
