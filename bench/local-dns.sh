#!/usr/bin/env bash
# dnsperf against KIV's DNS server and against dnsmasq, both on loopback, both answering the same
# 1,000 .test names with 127.0.0.1, driven by the same query file. Run after
# `cmake --preset release && cmake --build --preset release --target kiv-bench-dns-server`.
# Usage: bench/local-dns.sh [seconds per run] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
rounds=${2:-3}
server=build/release/bench/kiv-bench-dns-server
work=$(mktemp -d)
chmod 755 "$work"  # dnsmasq reads its hosts file as the unprivileged user it switches to
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

for i in $(seq 1 1000); do echo "site$i.test"; done >"$work/names"
sed 's/$/ A/' "$work/names" >"$work/queries"
sed 's/^/127.0.0.1 /' "$work/names" >"$work/hosts"
chmod 644 "$work"/*

free_port() {
    python3 -c 'import socket
t = socket.socket(); t.bind(("127.0.0.1", 0)); port = t.getsockname()[1]
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", port)); print(port)'
}

kiv_port=$(free_port)
"$server" "$kiv_port" "$work/names" >"$work/kiv.out" &
pids+=($!)
dnsmasq_port=$(free_port)
dnsmasq --keep-in-foreground --conf-file=/dev/null --pid-file= --no-resolv --no-hosts \
    --addn-hosts="$work/hosts" --local=/test/ --listen-address=127.0.0.1 --bind-interfaces \
    --port="$dnsmasq_port" --log-facility=- 2>"$work/dnsmasq.log" &
pids+=($!)

# Both answer before any run is timed.
for port in "$kiv_port" "$dnsmasq_port"; do
    for _ in $(seq 1 50); do
        dig +short +tries=1 +time=1 @127.0.0.1 -p "$port" site1.test A | grep -q 127.0.0.1 && break
    done
done

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
# Each server once flat out (-q 200 outstanding) and once at a fixed 20,000 queries per second,
# where the latencies compare the servers rather than dnsperf's own queue.
run() {
    local label=$1 port=$2
    shift 2
    local before after
    before=$(cut -d' ' -f1-3 /proc/loadavg)
    dnsperf -s 127.0.0.1 -p "$port" -d "$work/queries" -l "$seconds" -c 4 "$@" >"$work/run.out" 2>&1
    after=$(cut -d' ' -f1-3 /proc/loadavg)
    printf '%-12s qps %10s  avg latency %9s s  stddev %9s s  lost %s  load %s -> %s\n' "$label" \
        "$(awk '/Queries per second/ {print $4}' "$work/run.out")" \
        "$(awk '/Average Latency/ {print $4}' "$work/run.out")" \
        "$(awk '/Latency StdDev/ {print $4}' "$work/run.out")" \
        "$(awk '/Queries lost/ {print $3}' "$work/run.out")" "$before" "$after"
}
for round in $(seq 1 "$rounds"); do
    run KIV "$kiv_port" -q 200
    run dnsmasq "$dnsmasq_port" -q 200
done
for round in $(seq 1 "$rounds"); do
    run KIV@20k "$kiv_port" -Q 20000
    run dnsmasq@20k "$dnsmasq_port" -Q 20000
done
