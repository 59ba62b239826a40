#!/usr/bin/env bash
# Installs a built KIV package with apt on a fresh Debian 12 root and checks it the way a user
# meets it: the desktop entry and metainfo validate where the desktop looks for them, `man kiv`
# shows the page, bash completes `kiv <Tab>`, and `kiv --version` runs from /usr/bin.
#   sudo scripts/check-package-install.sh ROOT [build/package/kiv_<version>_<arch>.deb]
# ROOT is a folder for the fresh system: made with debootstrap (minbase bookworm) when it holds
# none yet, and kept for another run; delete it when done. Only /proc is mounted inside it (the
# programs find their own files and bash its completion through it), and unmounted again on every
# way out.
set -euo pipefail
cd "$(dirname "$0")/.."

root="${1:?usage: scripts/check-package-install.sh ROOT [PACKAGE]}"
package="${2:-$(ls build/package/kiv_*.deb 2>/dev/null | head -n1)}"
[ -f "$package" ] || { echo "no package: build it with scripts/package.sh" >&2; exit 1; }
mirror="${DEBIAN_MIRROR:-http://deb.debian.org/debian}"

if [ ! -x "$root/usr/bin/apt-get" ]; then
    echo "==> Making a fresh Debian 12 root in $root..."
    debootstrap --variant=minbase bookworm "$root" "$mirror" >/dev/null
fi
# The package's library versions are those of an up-to-date bookworm.
cat >"$root/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
SOURCES
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
trap 'umount "$root/proc"' EXIT
cp "$package" "$root/tmp/"
in_root() {
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

echo "==> apt install ./$(basename "$package")"
in_root apt-get update -qq
in_root apt-get install -y -qq -o APT::Keep-Downloaded-Packages=false "/tmp/$(basename "$package")" >/dev/null
# What a desktop brings along: the manual reader, bash's completion and the validators.
in_root apt-get install -y -qq -o APT::Keep-Downloaded-Packages=false --no-install-recommends man-db bash-completion desktop-file-utils appstream >/dev/null

failed=0
check() {
    local label="$1"
    shift
    if output="$(in_root "$@" 2>&1)"; then
        echo "ok: $label"
    else
        echo "FAILED: $label"
        echo "$output" | sed 's/^/    /'
        failed=1
    fi
}
check "desktop entry valid in /usr/share/applications" desktop-file-validate /usr/share/applications/com.qon.kiv.desktop
check "metainfo valid in /usr/share/metainfo" appstreamcli validate --no-net /usr/share/metainfo/com.qon.kiv.metainfo.xml
check "man kiv" sh -c 'MANPAGER=cat man kiv | grep -q kiv'
check "bash completes kiv <Tab>" bash -c '
    . /usr/share/bash-completion/bash_completion
    _completion_loader kiv
    function=$(complete -p kiv | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
    COMP_WORDS=(kiv ""); COMP_CWORD=1; COMP_LINE="kiv "; COMP_POINT=4
    "$function" kiv "" kiv
    printf "%s\n" "${COMPREPLY[@]}" | grep -qx site'
check "kiv --version from /usr/bin" sh -c '[ "$(command -v kiv)" = /usr/bin/kiv ] && kiv --version'
exit "$failed"
