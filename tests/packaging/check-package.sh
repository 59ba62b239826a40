#!/usr/bin/env bash
# Checks the Debian packages scripts/package.sh built: lintian finds no error, no missing man page
# and no missing hardening, kiv holds exactly the files of the table beside this script, owned by
# root, with its maintainer scripts, kiv-web-preview the web view module alone, and the programs,
# desktop entry, metainfo, man pages and completion work from the unpacked tree. Exits 77
# (skipped) when no package was built.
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
# Two of the programs run as root: every program gets Debian's hardening flags, and every program
# on PATH a man page.
if grep -E 'hardening-no-(bindnow|fortify-functions|pie|relro)|no-manual-page' <<<"$lintian_report"; then
    fail "lintian finds programs without hardening or a man page"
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
if grep -q webengine <<<"$depends"; then
    fail "kiv depends on Qt WebEngine, which only kiv-web-preview needs: $depends"
fi
grep -q '\bkiv-web-preview\b' <<<"$(dpkg-deb --field "$package" Recommends)" ||
    fail "kiv does not recommend kiv-web-preview"
control="$(dpkg-deb --ctrl-tarfile "$package" | tar -t)"
for script in prerm postrm; do
    grep -qx "./$script" <<<"$control" || fail "kiv has no $script"
done
version="$(dpkg-deb --field "$package" Version)"
preview="$folder/kiv-web-preview_${version}_$(dpkg-deb --field "$package" Architecture).deb"
if [ -f "$preview" ]; then
    preview_files="$(dpkg-deb --contents "$preview" | awk '$6 !~ /\/$/ { print $6 }' | sed 's|^\./|/|')"
    [ "$(grep -v '^/usr/share/doc/kiv-web-preview/' <<<"$preview_files")" = \
        "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/kiv/kiv-webengine.so" ] ||
        fail "kiv-web-preview holds more than the web view module: $preview_files"
    preview_lint="$(lintian --tag-display-limit 0 "$preview" 2>&1 || true)"
    echo "$preview_lint"
    if grep -q '^E: ' <<<"$preview_lint"; then
        fail "lintian reports errors in kiv-web-preview"
    fi
    grep -q "kiv (= $version)" <<<"$(dpkg-deb --field "$preview" Depends)" ||
        fail "kiv-web-preview does not depend on kiv $version"
    grep -q libqt6webenginecore6 <<<"$(dpkg-deb --field "$preview" Depends)" ||
        fail "kiv-web-preview does not depend on Qt WebEngine"
else
    fail "no $preview beside $package"
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$package" "$scratch/root"
usr="$scratch/root/usr"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/home" LC_ALL=C.UTF-8
# The information options need no display.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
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
check_output "pkexec" man -l "$usr/share/man/man1/kiv-helper-setup.1.gz"
check_output "systemd" man -l "$usr/share/man/man1/kiv-routing-helper.1.gz"
check_output "site sites" bash -c 'source "$0"; COMP_WORDS=(kiv si); COMP_CWORD=1; _kiv; echo "${COMPREPLY[*]}"' \
    "$usr/share/bash-completion/completions/kiv"
# On PATH only what users type; the programs look for their modules relative to their own folder,
# where the package put them.
[ "$(ls "$usr/bin")" = "$(printf 'KIV\nkiv\nkiv-cli')" ] || fail "/usr/bin holds more than KIV, kiv and kiv-cli: $(ls "$usr/bin")"
grep -qaF "../lib/$multiarch/kiv" "$usr/bin/KIV" || fail "KIV does not look for its modules in ../lib/$multiarch/kiv"
grep -qaF "../../lib/$multiarch/kiv" "$usr/libexec/kiv/kiv-cli-full" ||
    fail "kiv-cli-full does not look for its modules in ../../lib/$multiarch/kiv"
[ -f "$usr/lib/$multiarch/kiv/kiv-openssl.so" ] || fail "no kiv-openssl.so in /usr/lib/$multiarch/kiv"
# polkit runs exactly the installed set-up program for the administrator's approval.
grep -qF '<annotate key="org.freedesktop.policykit.exec.path">/usr/libexec/kiv/kiv-helper-setup</annotate>' \
    "$usr/share/polkit-1/actions/kiv.helper-setup.policy" || fail "the polkit action names another program"
if [ -n "$(find "$HOME" -mindepth 1 -print -quit)" ]; then
    fail "asking for help or the version wrote into the home folder: $(find "$HOME" -mindepth 1)"
fi

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "The package $(basename "$package") passes."
