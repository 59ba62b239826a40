#!/usr/bin/env bash
# wrk against the built-in static site server and caddy's file_server, serving the same folder of
# a small page, a mid-sized script and a 100 MB file on loopback: requests per second, latency and
# the server's resident memory, with and without keep-alive requested by the client. Our server
# answers one request per connection, so with keep-alive requested wrk reconnects for each request
# while caddy keeps its connections; "Connection: close" makes both do the same work.
#   bench/static-server.sh [seconds per run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-10}
server=build/release/bench/kiv-bench-static-server
if [ ! -x "$server" ]; then
    echo "Build the release preset first: cmake --preset release && cmake --build --preset release" >&2
    exit 1
fi
for tool in wrk caddy python3; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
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
head -c 2048 /dev/urandom | base64 -w 100 > "$site/index.html"
head -c 49152 /dev/urandom | base64 -w 100 > "$site/app.js"
head -c $((100 * 1024 * 1024)) /dev/urandom > "$site/large.bin"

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
"$server" "$site" "$ours_port" > "$work/ours.log" 2>&1 &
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
XDG_DATA_HOME=$work/caddy-data XDG_CONFIG_HOME=$work/caddy-config caddy run --config "$work/caddy.json" \
    > "$work/caddy.log" 2>&1 &
caddy_pid=$!
pids+=("$caddy_pid")

wait_listening "$ours_port"
wait_listening "$caddy_port"

memory() { # resident and peak resident memory of a process, in MB
    awk '/^VmRSS/ {rss = $2} /^VmHWM/ {hwm = $2} END {printf "%.0f / %.0f", rss / 1024, hwm / 1024}' "/proc/$1/status"
}

run() { # name port pid path connections mode
    local name=$1 port=$2 pid=$3 path=$4 connections=$5 mode=$6 extra=()
    if [ "$mode" = close ]; then
        extra=(-H "Connection: close")
    fi
    local output
    output=$(wrk -t4 -c"$connections" -d"${duration}s" --timeout 30s --latency "${extra[@]}" \
        "http://127.0.0.1:$port$path")
    local rps transfer p50 p99 errors
    rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$output")
    transfer=$(awk '/^Transfer\/sec/ {print $2}' <<<"$output")
    p50=$(awk '$1 == "50%" {print $2}' <<<"$output")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$output")
    errors=$(awk '/Non-2xx|Socket errors/ {sub(/^ +/, ""); printf "%s; ", $0}' <<<"$output")
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$path" "$mode" "$connections" "$name" "$rps" \
        "$transfer" "$p50 / $p99" "$(memory "$pid")" "${errors:-none}"
}

echo "Machine: $(nproc) cores, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| file | client | connections | server | requests/s | transfer/s | latency p50 / p99 | RSS now / peak (MB) | errors |"
echo "|---|---|---|---|---|---|---|---|---|"
for path in /index.html /app.js /large.bin; do
    for mode in keep-alive close; do
        run KIV "$ours_port" "$ours_pid" "$path" 32 "$mode"
        run caddy "$caddy_port" "$caddy_pid" "$path" 32 "$mode"
    done
done
echo
echo "Load after: $(cut -d' ' -f1-3 /proc/loadavg)"
