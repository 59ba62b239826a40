#!/usr/bin/env bash
# wrk against the built-in static site server, Debian's nginx and caddy's file_server, serving
# the same folder (a 1 KB page and a 10 MB file) on loopback, with and without keep-alive asked
# for by the client, at 32 and 64 connections. Every row runs the three servers one after the
# other, in an order that turns each round, so a change of the machine's load reaches all three;
# the ratios are the built-in server's figure against nginx's and against the stronger of the
# other two in that row.
# The servers share one set of cores and wrk has another (taskset), so they never compete with
# each other's client. The load average is printed beside each row.
#   bench/static-server.sh [seconds per run, default 8] [rounds, default 2]
# Server cores and client cores can be moved with SERVER_CPUS and CLIENT_CPUS (taskset lists), and
# CLIENT_THREADS sets wrk's threads (default 4, one per client core);
# STATIC_SERVER names another build of kiv-bench-static-server; FILES, MODES and CONNECTIONS
# narrow the rows (defaults "small.html large.bin", "keep-alive close", "32 64"). CONTROL=1 loads
# nginx a second time at the end of each row and prints that run against its first: the spread of
# the same server measured twice on this machine, against which the built-in server's ratio reads.
# The cores columns give the processor time of each server and of its wrk over each run's length: a
# client near all of its cores measures itself, not the server.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-8}
rounds=${2:-2}
server_cpus=${SERVER_CPUS:-2-5}
client_cpus=${CLIENT_CPUS:-6-9}
client_threads=${CLIENT_THREADS:-4}
server=${STATIC_SERVER:-build/release/bench/kiv-bench-static-server}
if [ ! -x "$server" ]; then
    echo "Build the release preset first: cmake --preset release && cmake --build --preset release" >&2
    exit 1
fi
for tool in wrk caddy nginx python3 taskset; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
server_core_count=$(taskset -c "$server_cpus" nproc)

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

site=$work/site
mkdir -p "$site"
head -c 768 /dev/urandom | base64 -w 0 > "$site/small.html" # 1,024 bytes
head -c $((10 * 1024 * 1024)) /dev/urandom > "$site/large.bin"
chmod -R a+rX "$site"

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_listening() {
    for _ in $(seq 1 200); do
        if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null; then
            return 0
        fi
        sleep 0.05
    done
    echo "nothing listens on port $1" >&2
    exit 1
}

ours_port=$(free_port)
taskset -c "$server_cpus" "$server" "$site" "$ours_port" > "$work/ours.log" 2>&1 &
ours_pid=$!
pids+=("$ours_pid")

caddy_port=$(free_port)
cat > "$work/caddy.json" <<JSON
{"admin": {"disabled": true},
 "apps": {"http": {"servers": {"bench": {
   "listen": ["127.0.0.1:$caddy_port"],
   "automatic_https": {"disable": true},
   "routes": [{"handle": [{"handler": "file_server", "root": "$site"}]}]}}}}}
JSON
XDG_DATA_HOME=$work/caddy-data XDG_CONFIG_HOME=$work/caddy-config \
    taskset -c "$server_cpus" caddy run --config "$work/caddy.json" > "$work/caddy.log" 2>&1 &
caddy_pid=$!
pids+=("$caddy_pid")

# nginx as Debian ships it for static files (sendfile and tcp_nopush on), one worker per server
# core, no access log, everything it writes inside the work folder.
nginx_port=$(free_port)
mkdir -p "$work/nginx"
run_as=""
if [ "$(id -u)" -eq 0 ]; then
    run_as="user root;"
fi
cat > "$work/nginx/nginx.conf" <<CONF
$run_as
daemon off;
master_process on;
worker_processes $server_core_count;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$nginx_port;
        root $site;
    }
}
CONF
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
    > "$work/nginx.out" 2>&1 &
nginx_pid=$!
pids+=("$nginx_pid")

wait_listening "$ours_port"
wait_listening "$caddy_port"
wait_listening "$nginx_port"

memory() { # resident and peak resident memory of a process, in MB
    awk '/^VmRSS/ {rss = $2} /^VmHWM/ {hwm = $2} END {printf "%.0f / %.0f", rss / 1024, hwm / 1024}' "/proc/$1/status"
}

declare -A port_of=([KIV]=$ours_port [nginx]=$nginx_port [caddy]=$caddy_port)
declare -A pid_of=([KIV]=$ours_pid [nginx]=$nginx_pid [caddy]=$caddy_pid)

# Processor time in seconds of a server: the process and every process below it (nginx's workers,
# which its master reaps only when they end).
cpu_seconds() {
    local total=0 pid
    for pid in "$1" $(pgrep -P "$1" || true); do
        total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
    done
    awk -v t="$total" -v tick="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", t / tick}'
}

# server path connections mode -> "requests/s transfer/s p50 p99 errors cores", tab-separated;
# cores is the server's and wrk's processor time over the run's length ("2.9 / 4.1"), which tells
# whether the server or its client was the bound.
measure() {
    local name=$1 path=$2 connections=$3 mode=$4 extra=()
    if [ "$mode" = close ]; then
        extra=(-H "Connection: close")
    fi
    local output before after TIMEFORMAT='%U %S'
    before=$(cpu_seconds "${pid_of[$name]}")
    { time taskset -c "$client_cpus" wrk -t"$client_threads" -c"$connections" -d"${duration}s" --timeout 30s --latency \
        "${extra[@]}" "http://127.0.0.1:${port_of[$name]}$path" >"$work/wrk.out"; } 2>"$work/wrk.time"
    after=$(cpu_seconds "${pid_of[$name]}")
    output=$(<"$work/wrk.out")
    local rps transfer p50 p99 errors cores
    rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$output")
    transfer=$(awk '/^Transfer\/sec/ {print $2}' <<<"$output")
    p50=$(awk '$1 == "50%" {print $2}' <<<"$output")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$output")
    errors=$(awk '/Non-2xx|Socket errors/ {sub(/^ +/, ""); printf "%s; ", $0}' <<<"$output")
    cores=$(awk -v a="$before" -v b="$after" -v d="$duration" '{printf "%.1f / %.1f", (b - a) / d, ($1 + $2) / d}' "$work/wrk.time")
    printf '%s\t%s\t%s\t%s\t%s\t%s' "$rps" "$transfer" "$p50" "$p99" "${errors:-none}" "$cores"
}

echo "Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')),"
echo "servers on cores $server_cpus, wrk ($client_threads threads) on cores $client_cpus, $duration s a run, $rounds rounds"
echo "Load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
header="| round | file | client | connections | KIV req/s | nginx req/s | caddy req/s | KIV / nginx | KIV / best | KIV transfer/s | KIV p50 / p99 | nginx p50 / p99 | KIV errors | KIV / wrk cores | nginx / wrk cores | caddy / wrk cores | load |"
rule="|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
if [ -n "${CONTROL:-}" ]; then
    header="$header nginx again / nginx |"
    rule="$rule---|"
fi
echo "$header"
echo "$rule"
orders=("KIV nginx caddy" "nginx caddy KIV" "caddy KIV nginx")
turn=0
for round in $(seq 1 "$rounds"); do
    for file in ${FILES:-small.html large.bin}; do
        path=/$file
        for mode in ${MODES:-keep-alive close}; do
            for connections in ${CONNECTIONS:-32 64}; do
                declare -A rps=() transfer=() latency=() errors=() cores=()
                for name in ${orders[$((turn % 3))]}; do
                    IFS=$'\t' read -r r t p50 p99 e c <<<"$(measure "$name" "$path" "$connections" "$mode")"
                    rps[$name]=$r transfer[$name]=$t latency[$name]="$p50 / $p99" errors[$name]=$e cores[$name]=$c
                done
                turn=$((turn + 1))
                control=""
                if [ -n "${CONTROL:-}" ]; then
                    IFS=$'\t' read -r again _ <<<"$(measure nginx "$path" "$connections" "$mode")"
                    control=$(awk -v a="$again" -v n="${rps[nginx]}" 'BEGIN { printf " %.2f |", (n > 0 ? a / n : 0) }')
                fi
                # The same file for all three, so requests per second compare bytes as well.
                ratio=$(awk -v k="${rps[KIV]}" -v n="${rps[nginx]}" -v c="${rps[caddy]}" \
                    'BEGIN { best = n > c ? n : c; printf "%.2f", (best > 0 ? k / best : 0) }')
                versus_nginx=$(awk -v k="${rps[KIV]}" -v n="${rps[nginx]}" 'BEGIN { printf "%.2f", (n > 0 ? k / n : 0) }')
                echo "| $round | ${path#/} | $mode | $connections | ${rps[KIV]} | ${rps[nginx]} | ${rps[caddy]} |" \
                    "$versus_nginx | $ratio | ${transfer[KIV]} | ${latency[KIV]} | ${latency[nginx]} | ${errors[KIV]} |" \
                    "${cores[KIV]} | ${cores[nginx]} | ${cores[caddy]} | $(cut -d' ' -f1 /proc/loadavg) |$control"
            done
        done
    done
done
echo
echo "Resident memory now / peak (MB): KIV $(memory "$ours_pid"), nginx master $(memory "$nginx_pid"), caddy $(memory "$caddy_pid")"
echo "Load after: $(cut -d' ' -f1-3 /proc/loadavg)"
