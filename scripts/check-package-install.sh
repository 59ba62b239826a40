#!/usr/bin/env bash
# Installs the built KIV package with apt on a fresh Debian 12 root and checks it the way a user
# meets it: the desktop entry and metainfo validate where the desktop looks for them, `man kiv`
# shows the page, bash completes `kiv <Tab>`, `kiv --version` runs from /usr/bin and `KIV
# --version` answers without a display. Then, as an ordinary user, the README's first site (PHP
# installed from the package host the package brings, a PHP site added and started) and its
# MariaDB example (a database service added, started and queried), with the app running
# headless. The package first installed is an earlier build of it (the same files under the
# version before, as the previous commit's package is numbered): with the app running, apt
# installs the package given as an upgrade, and the running app and `kiv --version` say that its
# program was replaced (by the same build: only a newer build's program is said as an update). Last `apt remove` and `apt purge` with that app still running, after which no KIV
# process runs and no unit, state or trust of the routing helper is left, while the user's data
# folder stays.
#   sudo scripts/check-package-install.sh [ROOT [build/package/kiv_<version>_<arch>.deb]]
# ROOT (default build/package-check/bookworm) is a folder for the fresh system: made with
# debootstrap (minbase bookworm) when it holds none yet, and kept for another run (the packages
# stay installed, so a rerun is quick); delete it when done. The user part runs in private network and process namespaces, so the app's ports stay
# off this machine; only /proc is mounted inside the root, and unmounted again on every way out.
# The web preview package is left out: the app installs without it.
set -euo pipefail
cd "$(dirname "$0")/.."

root="$(realpath -m "${1:-build/package-check/bookworm}")"
package="${2:-$(ls build/package/kiv_*.deb 2>/dev/null | head -n1)}"
[ -f "$package" ] || { echo "no package: build it with scripts/package.sh" >&2; exit 1; }
mirror="${DEBIAN_MIRROR:-http://deb.debian.org/debian}"
user=kiv-check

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
# Servers that packages bring in are not started inside the root.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
mount -t proc proc "$root/proc"
trap 'umount "$root/proc" 2>/dev/null || true' EXIT
cp "$package" "$root/tmp/"
in_root() {
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

# The earlier build: the package's own files under the version one commit before.
version="$(dpkg-deb --field "$package" Version)"
earlier_version="${version%+*}+$((${version##*+} - 1))"
repack="$(mktemp -d)"
dpkg-deb -R "$package" "$repack/tree"
sed -i "s/^Version: .*/Version: $earlier_version/" "$repack/tree/DEBIAN/control"
earlier="/tmp/kiv_${earlier_version}_earlier.deb"
dpkg-deb -b "$repack/tree" "$root$earlier" >/dev/null
rm -rf "$repack"
export package version earlier_version
in_root dpkg --purge kiv >/dev/null 2>&1 || true

echo "==> apt install ./$(basename "$earlier") (the earlier build, $earlier_version)"
in_root apt-get update -qq
in_root apt-get install -y -qq -o APT::Keep-Downloaded-Packages=false "$earlier" >/dev/null
# What a desktop brings along: the manual reader, bash's completion and the validators; the
# README's database example packs Debian's MariaDB, and curl asks the site.
in_root apt-get install -y -qq -o APT::Keep-Downloaded-Packages=false --no-install-recommends man-db bash-completion \
    desktop-file-utils appstream mariadb-server curl ca-certificates procps xdg-utils >/dev/null
# The root has no desktop: the user's browser is a stand-in that fetches the page it is given,
# so that the README's last step goes through the real opener.
cat > "$root/usr/local/bin/check-browser" <<'BROWSER'
#!/bin/sh
curl -fsS --retry 10 --retry-connrefused --retry-delay 1 "$1" > "$HOME/opened-page"
BROWSER
chmod 755 "$root/usr/local/bin/check-browser"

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
check "man kiv has its sections" sh -c '
    page="$(MANPAGER=cat MANWIDTH=100 man kiv)"
    for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
        printf "%s\n" "$page" | grep -qx "$section" || { echo "no $section"; exit 1; }
    done'
# Wherever the package puts them; the routing helper is left out, as only its socket units start it.
check "each program's --help exits 0" sh -c '
    for name in KIV kiv kiv-cli kiv-cli-full kiv-helper-setup kiv-dev-origin; do
        program="$(for path in $(dpkg -L kiv); do
            case "$path" in */"$name") [ -f "$path" ] && [ -x "$path" ] && echo "$path" ;; esac
        done | head -n1)"
        [ -n "$program" ] || { echo "no $name is installed"; exit 1; }
        "$program" --help >/dev/null || { echo "$program --help: status $?"; exit 1; }
    done'
check "bash completes kiv <Tab>" bash -c '
    . /usr/share/bash-completion/bash_completion
    _completion_loader kiv
    function=$(complete -p kiv | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
    COMP_WORDS=(kiv ""); COMP_CWORD=1; COMP_LINE="kiv "; COMP_POINT=4
    "$function" kiv "" kiv
    printf "%s\n" "${COMPREPLY[@]}" | grep -qx site'
check "kiv --version from /usr/bin" sh -c '[ "$(command -v kiv)" = /usr/bin/kiv ] && kiv --version'
check "/usr/bin holds only KIV, kiv and kiv-cli of KIV's programs" sh -c \
    '[ "$(dpkg -L kiv | grep "^/usr/bin/" | sort | tr "\n" " ")" = "/usr/bin/KIV /usr/bin/kiv /usr/bin/kiv-cli " ]'
check "KIV --version without a display" sh -c 'KIV --version | grep -qx "KIV [0-9.]*"'
check "the web preview is not installed with it" sh -c '! dpkg -s kiv-web-preview >/dev/null 2>&1'

# A fresh ordinary user with a session's runtime folder.
in_root sh -c "userdel -r $user >/dev/null 2>&1 || true; useradd -m -s /bin/bash $user"
uid="$(in_root id -u "$user")"
runtime="/run/user/$uid"
in_root sh -c "mkdir -p $runtime && chown $user: $runtime && chmod 700 $runtime"
as_user() {
    chroot --userspec="$user:$user" "$root" env -i HOME="/home/$user" USER="$user" LOGNAME="$user" \
        PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 XDG_RUNTIME_DIR="$runtime" "$@"
}
export -f as_user
export root user runtime
# Debian's Redis module for the package host's PHP is downloaded here, where the network is; the
# app, in its private network below, finds it fetched.
as_user /usr/libexec/kiv/fetch-php-modules.sh >/dev/null

# The helper's set-up as it leaves the system once approved (no systemd runs in the root, so its
# units are written here as kiv-helper-setup writes them), the machine-wide trust and the state.
plant_helper_state() {
    local unit
    for unit in kiv-routing-helper-http kiv-routing-helper-https kiv-routing-helper-dns-tcp kiv-routing-helper-dns-udp; do
        printf '[Socket]\nListenStream=127.0.0.1:1\nService=kiv-routing-helper.service\n[Install]\nWantedBy=sockets.target\n' \
            >"$root/etc/systemd/system/$unit.socket"
    done
    printf '[Service]\nExecStart=/usr/libexec/kiv/kiv-routing-helper\n' >"$root/etc/systemd/system/kiv-routing-helper.service"
    # Enabled as systemctl enable links them (no systemd manager runs here to ask).
    mkdir -p "$root/etc/systemd/system/sockets.target.wants"
    for unit in kiv-routing-helper-http kiv-routing-helper-https kiv-routing-helper-dns-tcp kiv-routing-helper-dns-udp; do
        ln -sfn "/etc/systemd/system/$unit.socket" "$root/etc/systemd/system/sockets.target.wants/$unit.socket"
    done
    mkdir -p "$root/var/lib/kiv-routing/backup"
    in_root openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -subj "/CN=KIV check authority" \
        -addext basicConstraints=critical,CA:TRUE -days 2 -out /usr/local/share/ca-certificates/kiv-local-authority.crt 2>/dev/null
    in_root update-ca-certificates >/dev/null 2>&1
}
plant_helper_state
check "the helper's units, state and trust are in place before removal" sh -c \
    '[ -L /etc/systemd/system/sockets.target.wants/kiv-routing-helper-http.socket ] && [ -d /var/lib/kiv-routing ] && [ -e /etc/ssl/certs/kiv-local-authority.pem ]'

# Everything below runs in private network and process namespaces: the app, its servers and the
# removal that must end them.
unshare --net --pid --fork --mount bash -s <<'USER_RUN' || failed=1
set -uo pipefail
ip link set lo up
mount -t proc proc "$root/proc"
failed=0
say() { echo "$@"; }
expect() {
    local label="$1"
    shift
    if output="$("$@" 2>&1)"; then
        say "ok: $label"
    else
        say "FAILED: $label"
        echo "$output" | sed 's/^/    /'
        failed=1
    fi
}
in_root() {
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
kiv() { as_user kiv "$@"; }
home="$root/home/$user"

# Started as from a terminal without a display: it says it runs without a window.
launched=$(date +%s%N)
as_user KIV >"$root/tmp/kiv-app.log" 2>&1 &
deadline=$((SECONDS + 60))
until [ -S "$home/.local/share/KIV/control.sock" ]; do
    if [ $SECONDS -ge $deadline ] || ! kill -0 $! 2>/dev/null; then
        say "FAILED: KIV did not start"
        sed 's/^/    /' "$root/tmp/kiv-app.log"
        exit 1
    fi
    sleep 0.1
done
say "KIV's control socket was there after $((($(date +%s%N) - launched) / 1000000)) ms"
expect "KIV says it runs without a window" grep -q "No display found, so KIV runs without a window." "$root/tmp/kiv-app.log"
# The package host starts with the first download, not with the app.
expect "KIV answers before its package host runs" bash -c "as_user kiv sites >/dev/null && ! chroot '$root' pgrep -u '$user' -x kiv-dev-origin"

started=$SECONDS
expect "1. kiv runtime install php 8.2" kiv runtime install php 8.2
say "   (with the package host's first start: $((SECONDS - started)) s)"
expect "2. a project folder" as_user sh -c 'mkdir -p ~/KIV/hello && echo "<?php echo \"Hello\";" > ~/KIV/hello/index.php'
expect "3. kiv site add" kiv site add "/home/$user/KIV/hello" --name hello
expect "4. kiv site start" kiv site start hello
url="$(kiv site url hello)"
expect "4. the site answers at $url" bash -c "as_user curl -fsS --retry 10 --retry-connrefused --retry-delay 1 '$url' | grep -qx Hello"
expect "5. kiv site open opens the page in the browser" bash -c \
    "as_user env BROWSER=/usr/local/bin/check-browser kiv site open hello && grep -qx Hello '$root/home/$user/opened-page'"
expect "PHP-FPM's sockets are in the session's runtime folder" sh -c "ls -d '$root$runtime'/kiv-fpm/*/fpm.sock"
expect "no PHP-FPM folder in /tmp" sh -c "! ls -d '$root'/tmp/kiv-fpm-* 2>/dev/null"

expect "kiv service add mariaDB --name db" kiv service add mariaDB --name db
expect "kiv service start db" kiv service start db
settings="$(kiv service env db)"
port="$(sed -n 's/^DB_PORT=//p' <<<"$settings")"
account="$(sed -n 's/^DB_USERNAME=//p' <<<"$settings")"
password="$(sed -n 's/^DB_PASSWORD=//p' <<<"$settings")"
expect "the database answers on port $port" bash -c \
    "as_user mariadb -h 127.0.0.1 -P '$port' -u '$account' --password='$password' -N -e 'SELECT 40 + 2' | grep -qx 42"
expect "nothing of caddy's in ~/.step" sh -c "[ ! -e '$home/.step' ]"
# The package host speaks to a package user and keeps its work in a folder of its own.
expect "the package host names no script of the source tree" sh -c "! grep -n 'scripts/\|tools/' '$root/tmp/kiv-app.log'"
expect "the package host made no test kit folder" sh -c "[ ! -e '$home/.cache/kiv-test-kit' ]"

# The upgrade, with the app running: apt takes the later build as one, and the running app (the
# earlier build's program, now replaced) says so once, as `kiv --version` does. The earlier
# package holds this build's own programs, which say the same build, so the sentence is the one
# of a replaced program, not of an update.
expect "apt upgrades kiv $earlier_version to $version" bash -c "
    chroot '$root' apt-cache policy kiv | grep -q 'Installed: $earlier_version' &&
    chroot '$root' env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq '/tmp/$(basename "$package")' >/dev/null &&
    [ \"\$(chroot '$root' dpkg-query -W -f='\${Version}' kiv)\" = '$version' ]"
sentence="The KIV program file was replaced. Quit and open KIV again to use the installed program."
expect "the running app says once that its program was replaced" bash -c "
    for _ in \$(seq 300); do grep -qF '$sentence' '$root/tmp/kiv-app.log' && break; sleep 0.1; done
    [ \"\$(grep -cF '$sentence' '$root/tmp/kiv-app.log')\" = 1 ]"
expect "kiv --version says so too" bash -c "as_user kiv --version | grep -qxF '$sentence'"
expect "the data stays as it was" bash -c "as_user kiv sites | grep -q hello"

# Removal with the app running: the app and everything it started end, the helper's units are
# switched off; purge takes the units, the state and the trust; the user's data stays.
expect "apt remove kiv" in_root apt-get remove -y -qq kiv
expect "no KIV process and none of the user's servers run" sh -c "! chroot '$root' ps -u '$user' -o stat=,pid=,args= | grep -v '^Z'"
expect "the helper's sockets are switched off" sh -c "! ls '$root'/etc/systemd/system/sockets.target.wants/kiv-routing-helper* 2>/dev/null"
expect "apt purge kiv" in_root apt-get purge -y -qq kiv
expect "no unit of the helper is left" sh -c "! ls '$root'/etc/systemd/system/kiv-routing-helper* 2>/dev/null"
expect "no state of the helper is left" sh -c "[ ! -e '$root/var/lib/kiv-routing' ]"
expect "KIV's authority is not trusted machine-wide" sh -c \
    "[ ! -e '$root/usr/local/share/ca-certificates/kiv-local-authority.crt' ] && [ ! -e '$root/etc/ssl/certs/kiv-local-authority.pem' ]"
expect "the user's data folder stays" sh -c "[ -d '$home/.local/share/KIV' ]"
umount "$root/proc"
exit "$failed"
USER_RUN
if [ "$failed" -eq 0 ]; then
    echo "The package passes on a fresh Debian 12."
fi
exit "$failed"
