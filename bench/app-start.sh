#!/usr/bin/env bash
# The app's cold start as a user waits for it: from starting KIV (headless, fresh data root, no
# sites) to the first answered ping on its control socket, repeated; then the resident memory of
# the app after its first refresh beside a bare Qt Widgets program's.
#   bench/app-start.sh [build folder, default build/release] [runs, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
runs=${2:-10}
app=$build/src/app/KIV
[ -x "$app" ] || { echo "Build first: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
command -v socat >/dev/null || { echo "socat is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq 1 "$runs"); do
    work=$(mktemp -d /tmp/kiv-start-bench-XXXXXX)
    start=$(date +%s%N)
    KIV_HOME=$work/root QT_QPA_PLATFORM=offscreen "$app" > "$work/app.log" 2>&1 &
    pid=$!
    until printf '%s\n' '{"id":"A","command":"ping","arguments":{}}' |
        socat -t1 - "UNIX-CONNECT:$work/root/control.sock" 2>/dev/null | grep -q '"ok":true'; do
        sleep 0.005
    done
    answered=$(date +%s%N)
    echo "run $run: first ping answered after $(( (answered - start) / 1000000 )) ms"
    if [ "$run" = "$runs" ]; then
        sleep 2
        echo "app resident after its first refresh: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
    fi
    kill -TERM "$pid"
    wait "$pid" || true
    rm -rf "$work"
done

