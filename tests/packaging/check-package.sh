#!/usr/bin/env bash
# Checks the Debian package scripts/package.sh built: lintian finds no error, it holds exactly the
# files of the table beside this script, owned by root, and its programs, desktop entry, metainfo,
# man pages and completion work from the unpacked tree. Exits 77 (skipped) when no package was built.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
folder="${1:?the package build folder}"

shopt -s nullglob
packages=("$folder"/kiv_*.deb)
if [ ${#packages[@]} -eq 0 ]; then
    echo "No package in $folder: scripts/package.sh builds it."
    exit 77
fi
package="${packages[0]}"
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# lintian: warnings are reported, errors fail.
lintian_report="$(lintian --tag-display-limit 0 "$package" 2>&1 || true)"
echo "$lintian_report"
if grep -q '^E: ' <<<"$lintian_report"; then
    fail "lintian reports errors"
fi

multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
expected="$(sed -e '/^#/d' -e '/^$/d' -e "s|@MULTIARCH@|$multiarch|g" "$here/package-files.txt" | sort)"
listing="$(dpkg-deb --contents "$package")"
actual="$(awk '$6 !~ /\/$/ { print $1, $6 }' <<<"$listing" | sed 's| \./| /|' | sort)"
if [ "$actual" != "$expected" ]; then
    fail "the package's files differ from package-files.txt:"
    diff <(echo "$expected") <(echo "$actual") >&2 || true
fi
if awk '{ print $2 }' <<<"$listing" | grep -qv '^root/root$'; then
    fail "a file is not owned by root"
fi
if [ "$(dpkg-deb --field "$package" Package)" != kiv ]; then
    fail "the package is not named kiv"
fi
depends="$(dpkg-deb --field "$package" Depends)"
for name in caddy mkcert libqt6core6 libqt6widgets6; do
    grep -q "\b$name\b" <<<"$depends" || fail "Depends lacks $name: $depends"
done

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$package" "$scratch/root"
usr="$scratch/root/usr"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/home" QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8
mkdir -p "$HOME"

check_output() {
    local want="$1"
    shift
    local got
    got="$("$@" 2>&1)" || fail "$* ended with status $?: $got"
    grep -qF -- "$want" <<<"$got" || fail "$* printed \"$got\", not \"$want\""
}
check_output "KIV CLI" "$usr/bin/kiv" --version
check_output "kiv site start" "$usr/bin/kiv" --help
check_output "KIV" "$usr/bin/KIV" --version
check_output "" desktop-file-validate "$usr/share/applications/com.qon.kiv.desktop"
check_output "" appstreamcli validate --no-net "$usr/share/metainfo/com.qon.kiv.metainfo.xml"
check_output "kiv site add PATH" man -l "$usr/share/man/man1/kiv.1.gz"
check_output "--package-origin-config" man -l "$usr/share/man/man1/KIV.1.gz"
check_output "site sites" bash -c 'source "$0"; COMP_WORDS=(kiv si); COMP_CWORD=1; _kiv; echo "${COMPREPLY[*]}"' \
    "$usr/share/bash-completion/completions/kiv"
# The programs look for their modules relative to their own folder, where the package put them.
for program in KIV kiv-cli-full; do
    grep -qaF "../lib/$multiarch/kiv" "$usr/bin/$program" ||
        fail "$program does not look for its modules in ../lib/$multiarch/kiv"
done
[ -f "$usr/lib/$multiarch/kiv/kiv-openssl.so" ] || fail "no kiv-openssl.so in /usr/lib/$multiarch/kiv"
# polkit runs exactly the installed set-up program for the administrator's approval.
grep -qF '<annotate key="org.freedesktop.policykit.exec.path">/usr/bin/kiv-helper-setup</annotate>' \
    "$usr/share/polkit-1/actions/kiv.helper-setup.policy" || fail "the polkit action names another program"
if [ -n "$(find "$HOME" -mindepth 1 -print -quit)" ]; then
    fail "asking for help or the version wrote into the home folder: $(find "$HOME" -mindepth 1)"
fi

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "The package $(basename "$package") passes."
