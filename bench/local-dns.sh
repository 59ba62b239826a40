#!/usr/bin/env bash
# dnsperf against KIV's DNS server and against dnsmasq, both on loopback, both answering the same
# 1,000 .test names with 127.0.0.1, driven by the same query file. Run after
# `cmake --preset release && cmake --build --preset release --target kiv-bench-dns-server
# kiv-bench-dns-echo`.
# Usage: bench/local-dns.sh [seconds per run] [rounds] [build folder, default build/release]
# Both servers share one set of cores and dnsperf has another (taskset: SERVER_CPUS, default 2-3,
# CLIENT_CPUS, default 4-7), so a server never competes with its own client. KIV's server reads its
# socket on two threads and dnsmasq on one, so every run is made twice: first with the servers on
# SERVER_CPUS (KIV may use both cores, dnsmasq uses one), then like for like with both servers moved
# onto one shared core (SHARED_CPU, default the first of SERVER_CPUS), where each gets one core.
# BASELINE_SERVER names a second build of kiv-bench-dns-server (say, a copy of the one before a
# change): it then runs beside the other two in every round, the three taking turns first.
# PLACEMENTS=shared skips the runs on SERVER_CPUS; ROUNDS_AT_RATE=0 skips those at a fixed rate.
# A fourth server runs in every round too: kiv-bench-dns-echo (ECHO_SERVER names another build),
# which reads the socket like KIV's server and sends each query back as an answer of the same size
# without looking at it, the floor any server on these system calls stands on. The script ends with
# the mean latencies of each round against each other: KIV against dnsmasq and against that floor,
# and the floor against dnsmasq.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
rounds=${2:-3}
server=${3:-build/release}/bench/kiv-bench-dns-server
echo_server=${ECHO_SERVER:-${3:-build/release}/bench/kiv-bench-dns-echo}
# One dnsperf thread tops out below either server, which then measures dnsperf: several threads,
# each with its own sockets, the same for both servers.
threads=${DNSPERF_THREADS:-4}
clients=${DNSPERF_CLIENTS:-16}
server_cpus=${SERVER_CPUS:-2-3}
client_cpus=${CLIENT_CPUS:-4-7}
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
taskset -c "$server_cpus" "$server" "$kiv_port" "$work/names" >"$work/kiv.out" &
kiv_pid=$!
pids+=("$kiv_pid")
dnsmasq_port=$(free_port)
taskset -c "$server_cpus" dnsmasq --keep-in-foreground --conf-file=/dev/null --pid-file= --no-resolv --no-hosts \
    --addn-hosts="$work/hosts" --local=/test/ --listen-address=127.0.0.1 --bind-interfaces \
    --port="$dnsmasq_port" --log-facility=- 2>"$work/dnsmasq.log" &
dnsmasq_pid=$!
pids+=("$dnsmasq_pid")
baseline_port=
if [[ -n ${BASELINE_SERVER:-} ]]; then
    baseline_port=$(free_port)
    taskset -c "$server_cpus" "$BASELINE_SERVER" "$baseline_port" "$work/names" >"$work/baseline.out" &
    baseline_pid=$!
    pids+=("$baseline_pid")
fi
echo_port=$(free_port)
taskset -c "$server_cpus" "$echo_server" "$echo_port" >"$work/echo.out" &
echo_pid=$!
pids+=("$echo_pid")

# All answer before any run is timed.
for port in "$kiv_port" "$dnsmasq_port" "$echo_port" $baseline_port; do
    for _ in $(seq 1 50); do
        dig +short +tries=1 +time=1 @127.0.0.1 -p "$port" site1.test A | grep -q 127.0.0.1 && break
    done
done

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "dnsperf: $threads threads, $clients clients on cores $client_cpus; servers on cores $server_cpus"
# Each server once flat out (-q 200 outstanding) and once at a fixed 20,000 queries per second,
# where the latencies compare the servers rather than dnsperf's own queue. The two runs of a round
# swap places every round, so neither server always runs second on a warmer machine.
# Beside each figure: the processor time the server and dnsperf spent in the run, which tells
# which side was the bound (a server near its share of its cores, or dnsperf near all of its own).
cpu_seconds() { awk -v tick="$(getconf CLK_TCK)" '{printf "%.1f", ($14 + $15) / tick}' "/proc/$1/stat"; }
run() {
    local label=$1 port=$2 pid=$3 round=$4
    shift 4
    local before after server_before
    before=$(cut -d' ' -f1-3 /proc/loadavg)
    server_before=$(cpu_seconds "$pid")
    local TIMEFORMAT='%U %S'
    { time taskset -c "$client_cpus" dnsperf -s 127.0.0.1 -p "$port" -d "$work/queries" -l "$seconds" \
        -T "$threads" -c "$clients" "$@" >"$work/run.out" 2>&1; } 2>"$work/client.time"
    after=$(cut -d' ' -f1-3 /proc/loadavg)
    printf '%-12s qps %10s  avg latency %9s s  stddev %9s s  lost %s  cpu server %s s dnsperf %s s  load %s -> %s\n' \
        "$label" \
        "$(awk '/Queries per second/ {print $4}' "$work/run.out")" \
        "$(awk '/Average Latency/ {print $4}' "$work/run.out")" \
        "$(awk '/Latency StdDev/ {print $4}' "$work/run.out")" \
        "$(awk '/Queries lost/ {print $3}' "$work/run.out")" \
        "$(awk -v a="$server_before" -v b="$(cpu_seconds "$pid")" 'BEGIN {printf "%.1f", b - a}')" \
        "$(awk '{printf "%.1f", $1 + $2}' "$work/client.time")" "$before" "$after"
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$placement" "${suffix:-flat out}" "$round" "${label%"$suffix"}" \
        "$(awk '/Average Latency/ {print $4}' "$work/run.out")" \
        "$(awk '/Queries per second/ {print $4}' "$work/run.out")" >>"$work/results"
}
servers=(KIV dnsmasq echo)
[[ -n $baseline_port ]] && servers+=(baseline)
pair() {
    local round=$1 count=${#servers[@]} index name
    shift
    for ((index = 0; index < count; ++index)); do
        name=${servers[(index + round - 1) % count]}
        case $name in
            KIV) run KIV"$suffix" "$kiv_port" "$kiv_pid" "$round" "$@" ;;
            dnsmasq) run dnsmasq"$suffix" "$dnsmasq_port" "$dnsmasq_pid" "$round" "$@" ;;
            echo) run echo"$suffix" "$echo_port" "$echo_pid" "$round" "$@" ;;
            baseline) run baseline"$suffix" "$baseline_port" "$baseline_pid" "$round" "$@" ;;
        esac
    done
}
pin_servers() { # every thread of every server onto the given cores
    taskset -a -p -c "$1" "$kiv_pid" >/dev/null
    taskset -a -p -c "$1" "$dnsmasq_pid" >/dev/null
    taskset -a -p -c "$1" "$echo_pid" >/dev/null
    if [[ -n $baseline_port ]]; then taskset -a -p -c "$1" "$baseline_pid" >/dev/null; fi
}
shared_cpu=${SHARED_CPU:-$(taskset -c "$server_cpus" python3 -c 'import os; print(min(os.sched_getaffinity(0)))')}
placements=("cores $server_cpus (KIV two threads, dnsmasq one)" "one shared core $shared_cpu (like for like)")
[[ ${PLACEMENTS:-both} == shared ]] && placements=("${placements[1]}")
for placement in "${placements[@]}"; do
    case $placement in
        one*) pin_servers "$shared_cpu" ;;
        *) pin_servers "$server_cpus" ;;
    esac
    echo "servers on $placement:"
    suffix=
    for round in $(seq 1 "$rounds"); do pair "$round" -q 200; done
    suffix=@20k
    for round in $(seq 1 "${ROUNDS_AT_RATE:-$rounds}"); do pair "$round" -Q 20000; done
done

# Mean latencies of the same round against each other, then their medians and ranges.
python3 - "$work/results" <<'PY'
import statistics, sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
latency = {(placement, mode, round_, server): float(value) for placement, mode, round_, server, value, _ in rows}
pairs = [("KIV", "dnsmasq"), ("KIV", "echo"), ("echo", "dnsmasq"), ("baseline", "dnsmasq"), ("KIV", "baseline")]
for placement, mode in dict.fromkeys((row[0], row[1]) for row in rows):
    rounds = list(dict.fromkeys(row[2] for row in rows if row[0] == placement and row[1] == mode))
    print(f"mean latency within a round, servers on {placement}, {mode}:")
    for a, b in pairs:
        ratios = [latency[(placement, mode, r, a)] / latency[(placement, mode, r, b)] for r in rounds
                  if (placement, mode, r, a) in latency and (placement, mode, r, b) in latency]
        if ratios:
            print(f"  {a} / {b}: median {statistics.median(ratios):.2f}x, {min(ratios):.2f}-{max(ratios):.2f}"
                  f" ({', '.join(f'{x:.2f}' for x in ratios)})")
PY
