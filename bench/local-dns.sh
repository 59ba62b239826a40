#!/usr/bin/env bash
# dnsperf against KIV's DNS server and against dnsmasq, both on loopback, both answering the same
# 1,000 .test names with 127.0.0.1, driven by the same query file. Run after
# `cmake --preset release && cmake --build --preset release --target kiv-bench-dns-server`.
# Usage: bench/local-dns.sh [seconds per run] [rounds] [build folder, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
rounds=${2:-3}
server=${3:-build/release}/bench/kiv-bench-dns-server
# One dnsperf thread tops out below either server, which then measures dnsperf: several threads,
# each with its own sockets, the same for both servers.
threads=${DNSPERF_THREADS:-4}
clients=${DNSPERF_CLIENTS:-16}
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
echo "dnsperf: $threads threads, $clients clients"
# Each server once flat out (-q 200 outstanding) and once at a fixed 20,000 queries per second,
# where the latencies compare the servers rather than dnsperf's own queue. The two runs of a round
# swap places every round, so neither server always runs second on a warmer machine.
run() {
    local label=$1 port=$2
    shift 2
    local before after
    before=$(cut -d' ' -f1-3 /proc/loadavg)
    dnsperf -s 127.0.0.1 -p "$port" -d "$work/queries" -l "$seconds" -T "$threads" -c "$clients" "$@" >"$work/run.out" 2>&1
    after=$(cut -d' ' -f1-3 /proc/loadavg)
    printf '%-12s qps %10s  avg latency %9s s  stddev %9s s  lost %s  load %s -> %s\n' "$label" \
        "$(awk '/Queries per second/ {print $4}' "$work/run.out")" \
        "$(awk '/Average Latency/ {print $4}' "$work/run.out")" \
        "$(awk '/Latency StdDev/ {print $4}' "$work/run.out")" \
        "$(awk '/Queries lost/ {print $3}' "$work/run.out")" "$before" "$after"
}
pair() {
    local round=$1
    shift
    if ((round % 2)); then
        run KIV"$suffix" "$kiv_port" "$@"
        run dnsmasq"$suffix" "$dnsmasq_port" "$@"
    else
        run dnsmasq"$suffix" "$dnsmasq_port" "$@"
        run KIV"$suffix" "$kiv_port" "$@"
    fi
}
suffix=
for round in $(seq 1 "$rounds"); do pair "$round" -q 200; done
suffix=@20k
for round in $(seq 1 "$rounds"); do pair "$round" -Q 20000; done
