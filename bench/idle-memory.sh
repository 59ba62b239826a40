#!/usr/bin/env bash
# The idle app's memory as the sites grow: KIV started headless (offscreen, no tray) on a fresh data
# root of write_filled_template's form with 0, 1 and 1,000 sites, its memory read seven seconds
# after the start (the first refresh has ended and the app idles), then the bare Qt Widgets
# program's (bench/bare-widgets-main.cpp). Each reading gives the resident set (RSS), the
# proportional set (PSS: shared pages divided among the processes that map them), the private set
# (USS: pages no other process maps) and the anonymous memory (what no file backs, which only the
# program can give back), from /proc/PID/smaps_rollup. Every app given is measured in turn in each
# round, so builds compare in the same rounds; the load is printed with each reading.
#   bench/idle-memory.sh [--rounds N] [--display] [--fonts DIR | --desktop-fonts] APP [APP...]
# --display runs every program on an X display of its own (Xvfb) instead of offscreen, as on a
# desktop: the window is mapped and the platform's display libraries are loaded.
#   sudo bench/idle-memory.sh --fresh-root [--rounds N] [ROOT [PACKAGE]]
# --fonts DIR adds the fonts of DIR, a folder Debian font packages were unpacked into
# (`dpkg-deb -x fonts-noto-core_*.deb DIR`: its usr/share/fonts and etc/fonts/conf.d), to the
# machine's own for every program measured, through a fontconfig file and cache of the run's own:
# a machine with a desktop's fonts, measured without installing them on this one.
# --desktop-fonts does that with a Debian 12 desktop's fonts, fetched once with `apt-get download`
# and unpacked into ~/.cache/kiv-bench/desktop-fonts.
# --fresh-root measures the Debian package on the fresh Debian 12 root that
# scripts/check-package-install.sh makes (default build/package-check/bookworm; run that once
# first): the package (default build/package/kiv_*.deb) is installed there again, and the app and
# the bare program run inside as its ordinary user, with the root's own fonts and programs.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/headless-app.sh

rounds=3
fonts=
[ "${1:-}" = --fresh-root ] && { fresh=yes; shift; } || fresh=
[ "${1:-}" = --rounds ] && { rounds=$2; shift 2; }
display=
[ -z "$fresh" ] && [ "${1:-}" = --display ] && { display=yes; shift; }
[ -z "$fresh" ] && [ "${1:-}" = --fonts ] && { fonts=$(realpath "$2"); shift 2; }
if [ -z "$fresh" ] && [ "${1:-}" = --desktop-fonts ]; then
    shift
    fonts=${XDG_CACHE_HOME:-$HOME/.cache}/kiv-bench/desktop-fonts
    if [ ! -d "$fonts/usr/share/fonts" ]; then
        require_tools apt-get dpkg-deb
        debs=$(mktemp -d /tmp/kiv-desktop-fonts-XXXXXX)
        (cd "$debs" && apt-get download fonts-noto-core fonts-noto-mono fonts-noto-color-emoji \
            fonts-noto-cjk fonts-liberation2 fonts-cantarell)
        mkdir -p "$fonts.partial"
        for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$fonts.partial"; done
        rm -rf "$debs"
        mv "$fonts.partial" "$fonts"
    fi
fi
bare=build/release/bench/kiv-bench-bare-widgets
require_programs "$bare"
require_tools python3

if [ -n "$fresh" ]; then
    root="$(realpath -m "${1:-build/package-check/bookworm}")"
    package="${2:-$(ls build/package/kiv_*.deb 2>/dev/null | head -n1)}"
    [ -x "$root/usr/bin/apt-get" ] || { echo "no fresh root at $root: run scripts/check-package-install.sh" >&2; exit 1; }
    [ -f "$package" ] || { echo "no package: build it with scripts/package.sh" >&2; exit 1; }
    mount -t proc proc "$root/proc"
    trap 'umount "$root/proc" 2>/dev/null || true; rm -rf "$root/tmp/kiv-idle-memory"' EXIT
    cp "$package" "$root/tmp/kiv.deb"
    cp "$bare" "$root/usr/local/bin/kiv-bench-bare-widgets"
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq -o Dpkg::Use-Pty=0 --reinstall /tmp/kiv.deb >/dev/null
    apps=(/usr/bin/KIV)
    work=$root/tmp/kiv-idle-memory
else
    [ $# -gt 0 ] || { echo "usage: bench/idle-memory.sh [--rounds N] APP [APP...]" >&2; exit 1; }
    require_programs "$@"
    apps=("$@")
    work=$(mktemp -d /tmp/kiv-idle-memory-XXXXXX)
    fontconfig=$work.fonts
    trap 'rm -rf "$work" "$fontconfig"' EXIT
    if [ -n "$fonts" ]; then
        [ -d "$fonts/usr/share/fonts" ] || { echo "no usr/share/fonts in $fonts" >&2; exit 1; }
        require_tools fc-cache fc-list
        mkdir -p "$fontconfig/cache"
        cat > "$fontconfig/fonts.conf" <<EOF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts</dir>
  <dir>/usr/local/share/fonts</dir>
  <dir>$fonts/usr/share/fonts</dir>
  <cachedir>$fontconfig/cache</cachedir>
  <include ignore_missing="yes">/etc/fonts/conf.d</include>
  <include ignore_missing="yes">$fonts/etc/fonts/conf.d</include>
</fontconfig>
EOF
        export FONTCONFIG_FILE=$fontconfig/fonts.conf
        # Every cache is written before the first reading, so no program measured builds one.
        fc-cache
        echo "fonts: $(fc-list | wc -l) faces, the machine's and those of $fonts"
    fi
fi

# Starts PROGRAM on a data root with SITES sites and prints its resident memory after seven seconds.
read_idle() { # <program> <sites>
    rm -rf "$work" && mkdir -p "$work"
    if [ "$2" -gt 0 ]; then
        write_filled_template "$work" "$2"
        mv "$work/template" "$work/root"
    fi
    local run=()
    if [ -n "$fresh" ]; then
        # The template names its folders as seen from outside the root.
        [ ! -f "$work/root/sites.json" ] || python3 -c '
import sys
path, root = sys.argv[1:]
text = open(path).read().replace(root.replace("/", "\\/"), "")
open(path, "w").write(text)' "$work/root/sites.json" "$root"
        chown -R 1000:1000 "$work"
        run=(chroot --userspec=1000:1000 "$root" env -i HOME=/tmp/kiv-idle-memory PATH=/usr/bin:/bin LANG=C.UTF-8)
    fi
    # Settings of the reading's own (in the fresh root HOME is the folder too): a window size the
    # machine's user left would change the window's backing store.
    local platform=offscreen
    [ -n "$display" ] && platform=xcb
    "${run[@]}" env KIV_HOME="${work#"${root:-}"}/root" XDG_CONFIG_HOME="${work#"${root:-}"}/config" \
        QT_QPA_PLATFORM=$platform "$1" >/dev/null 2>&1 &
    # env and chroot each replace themselves with the next program: this is the app's own process.
    local pid=$!
    sleep 7
    kill -0 "$pid" 2>/dev/null || { echo "$1 did not stay up" >&2; exit 1; }
    awk '/^Rss:/ {rss = $2} /^Pss:/ {pss = $2} /^Private_(Clean|Dirty):/ {uss += $2}
         /^Anonymous:/ {anon = $2}
         END {printf "RSS %.1f, PSS %.1f, USS %.1f, anonymous %.1f MiB", rss / 1024, pss / 1024,
              uss / 1024, anon / 1024}' "/proc/$pid/smaps_rollup"
    kill -KILL "$pid"
    wait 2>/dev/null || true
}

if [ -n "$display" ]; then
    require_tools Xvfb
    # A display of the run's own, at the window's first-run size and more.
    display_number=$(( (RANDOM % 400) + 600 ))
    Xvfb ":$display_number" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -rf "$work" "$fontconfig"' EXIT
    export DISPLAY=":$display_number"
    for _ in $(seq 1 100); do [ -S "/tmp/.X11-unix/X$display_number" ] && break; sleep 0.05; done
    [ -S "/tmp/.X11-unix/X$display_number" ] || { echo "Xvfb did not start on $DISPLAY" >&2; exit 1; }
fi

for round in $(seq 1 "$rounds"); do
    for app in "${apps[@]}"; do
        for sites in 0 1 1000; do
            load=$(cut -d' ' -f1 /proc/loadavg)
            label="$sites sites"
            [ "$sites" = 1 ] && label="1 site"
            echo "round $round, $app, $label: $(read_idle "$app" "$sites") (load $load)"
        done
    done
    program=$bare
    [ -n "$fresh" ] && program=/usr/local/bin/kiv-bench-bare-widgets
    echo "round $round, bare Qt Widgets program: $(read_idle "$program" 0) (load $(cut -d' ' -f1 /proc/loadavg))"
done
