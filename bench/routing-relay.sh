#!/usr/bin/env bash
# Throughput and added latency of the routing helper's relay: wrk against caddy on the gateway's
# loopback port directly, and through kiv-routing-helper on port 80, in the same run.
#
#   bench/routing-relay.sh [BUILD_DIR]      (as root; BUILD_DIR defaults to build/release)
#
# Runs in private network and mount namespaces: the helper binds the real ports 80, 443 and 53
# there. /run is an empty tmpfs, so the helper finds no system bus and no systemd-resolved to
# route `.test` names through (it says so and changes nothing); /var/lib is a temporary folder.
set -euo pipefail

build=$(realpath "${1:-build/release}")
helper="$build/src/routing-helper/kiv-routing-helper"
launcher="$build/tests/routing-helper/kiv-socket-launcher"
duration=${KIV_BENCH_SECONDS:-10}

if [ -z "${KIV_BENCH_ISOLATED:-}" ]; then
    exec unshare --net --mount --propagation private env KIV_BENCH_ISOLATED=1 "$0" "$@"
fi

ip link set lo up
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    umount /run /var/lib 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/var-lib" "$work/caddy"
mount --bind "$work/var-lib" /var/lib
mount -t tmpfs tmpfs /run

cat >"$work/Caddyfile" <<'CADDY'
{
    admin off
    auto_https off
}
http://127.0.0.1:15800 {
    bind 127.0.0.1
    respond "ok"
}
CADDY
XDG_DATA_HOME="$work/caddy" XDG_CONFIG_HOME="$work/caddy" \
    caddy run --config "$work/Caddyfile" --adapter caddyfile >"$work/caddy.log" 2>&1 &
pids+=($!)

KIV_ROUTING_UID=0 "$launcher" \
    HTTP=tcp:127.0.0.1:80 HTTPS=tcp:127.0.0.1:443 DNSTCP=tcp:127.0.0.1:53 DNSUDP=udp:127.0.0.1:53 \
    -- "$helper" --systemd 2>"$work/helper.log" &
pids+=($!)

for _ in $(seq 100); do
    if grep -q "systemd-resolved is not running" "$work/helper.log" && curl -fs http://127.0.0.1:15800/ >/dev/null; then
        break
    fi
    sleep 0.1
done
curl -fsS http://127.0.0.1:80/ >/dev/null || { echo "the relay does not answer"; cat "$work/helper.log" "$work/caddy.log"; exit 1; }

run() {
    local label=$1
    shift
    echo "== $label"
    wrk --latency -d"${duration}s" "$@" | grep -E "Requests/sec|Transfer/sec|Latency|50%|99%"
}

echo "machine: $(nproc) cores, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for target in "direct 127.0.0.1:15800" "relay 127.0.0.1:80"; do
    set -- $target
    run "$1, 64 keep-alive connections" -t4 -c64 "http://$2/"
    run "$1, one connection (latency)" -t1 -c1 "http://$2/"
    run "$1, a new connection per request" -t4 -c64 -H "Connection: close" "http://$2/"
    run "$1, one connection at a time, each new" -t1 -c1 -H "Connection: close" "http://$2/"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
