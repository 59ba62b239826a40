#!/usr/bin/env bash
# wrk against the built-in static site server, Debian's nginx and caddy's file_server, serving
# the same folder (a 1 KB page and a 10 MB file) on loopback, with and without keep-alive asked
# for by the client, at 32 and 64 connections.
# Every row is measured in several rounds. A round loads the built-in server, nginx, caddy and nginx
# once more, in an order that turns each round, so a change of the machine's load reaches all of
# them alike; nginx measured twice in one round is the measurement's own scatter, the floor below
# which no difference between the servers can be read. Each row prints the medians of its rounds,
# the built-in server against the stronger of the other two (median, quartiles and range of the
# per-round ratios) beside nginx against itself, and what each side used of its cores: a side near
# all of its cores is the bound of that row, and a row whose client is the bound measures the client.
#   bench/static-server.sh [seconds per run, default 5] [rounds per row, default 7]
# SERVER_CPUS and CLIENT_CPUS (taskset lists, defaults 2-5 and 6-9) are the only cores the run
# uses: the servers are pinned to the first, the client to the second, and this script with every helper
# it starts to both; they must not overlap and must lie within the cores the script may use.
# The close rows are loaded by kiv-bench-http-load (CLOSE_CLIENT names another program that takes
# wrk's options, such as wrk itself): it reads each answer in 256 KB pieces where wrk reads 8 KB, so
# that a 10 MB row can have the server rather than the client as its bound. The keep-alive rows use
# wrk. CLIENT_THREADS sets the client's threads (default one per client core); STATIC_SERVER names another
# build of kiv-bench-static-server; FILES, MODES and CONNECTIONS narrow the rows (defaults
# "small.html large.bin", "keep-alive close", "32 64"). ROUNDS_TABLE=1 also prints every round.
# BEFORE_SERVER names an earlier build of kiv-bench-static-server, loaded in the same rounds as
# one more server ("before"), so that a change is measured against the build before it in pairs.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-5}
rounds=${2:-7}
server_cpus=${SERVER_CPUS:-2-5}
client_cpus=${CLIENT_CPUS:-6-9}
server=${STATIC_SERVER:-build/release/bench/kiv-bench-static-server}
close_client=${CLOSE_CLIENT:-build/release/bench/kiv-bench-http-load}
if [ ! -x "$server" ] || ! command -v "$close_client" >/dev/null; then
    echo "Build the release preset first: cmake --preset release && cmake --build --preset release" >&2
    exit 1
fi
for tool in wrk caddy nginx python3 taskset; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# The cores of a taskset list, one a line; refuses a list that is malformed or names a core this
# script may not use, so that nothing runs on cores the caller did not give.
cores_of() {
    python3 - "$1" "$2" <<'PY'
import os, sys
name, text = sys.argv[1], sys.argv[2]
cores = set()
try:
    for piece in text.split(","):
        first, _, last = piece.partition("-")
        cores.update(range(int(first), int(last or first) + 1))
except ValueError:
    sys.exit(f"{name} is not a list of cores: {text!r}")
outside = sorted(cores - os.sched_getaffinity(0))
if not cores or outside:
    sys.exit(f"{name} names cores this script may not use: {outside or text}")
print("\n".join(map(str, sorted(cores))))
PY
}
server_cores=$(cores_of SERVER_CPUS "$server_cpus")
client_cores=$(cores_of CLIENT_CPUS "$client_cpus")
if [ -n "$(comm -12 <(sort <<<"$server_cores") <(sort <<<"$client_cores"))" ]; then
    echo "SERVER_CPUS ($server_cpus) and CLIENT_CPUS ($client_cpus) overlap: the client would take the servers' cores" >&2
    exit 1
fi
server_core_count=$(wc -l <<<"$server_cores")
client_core_count=$(wc -l <<<"$client_cores")
client_threads=${CLIENT_THREADS:-$client_core_count}
# This script and every helper it starts (python, awk, the waits) stay on the given cores too.
taskset -pc "$server_cpus,$client_cpus" $$ >/dev/null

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

if [ -n "${BEFORE_SERVER:-}" ]; then
    before_port=$(free_port)
    taskset -c "$server_cpus" "$BEFORE_SERVER" "$site" "$before_port" > "$work/before.log" 2>&1 &
    before_pid=$!
    pids+=("$before_pid")
fi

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
[ -n "${BEFORE_SERVER:-}" ] && wait_listening "$before_port"

memory() { # resident and peak resident memory of a process, in MB
    awk '/^VmRSS/ {rss = $2} /^VmHWM/ {hwm = $2} END {printf "%.0f / %.0f", rss / 1024, hwm / 1024}' "/proc/$1/status"
}

declare -A port_of=([KIV]=$ours_port [nginx]=$nginx_port [caddy]=$caddy_port)
declare -A pid_of=([KIV]=$ours_pid [nginx]=$nginx_pid [caddy]=$caddy_pid)
contenders=(KIV nginx caddy again)
if [ -n "${BEFORE_SERVER:-}" ]; then
    port_of[before]=$before_port pid_of[before]=$before_pid
    contenders+=(before)
fi

# Processor time in seconds of a server: the process and every process below it (nginx's workers,
# which its master reaps only when they end).
cpu_seconds() {
    local total=0 pid
    for pid in "$1" $(pgrep -P "$1" || true); do
        total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
    done
    awk -v t="$total" -v tick="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", t / tick}'
}

# server path connections mode -> "requests/s p50 p99 errors server-cores client-cores", tab-separated;
# the cores are the server's and the client's processor time over the run's length, which tell whether
# the server or its client was the bound.
measure() {
    local name=$1 path=$2 connections=$3 mode=$4 extra=() client=wrk
    if [ "$mode" = close ]; then
        extra=(-H "Connection: close")
        client=$close_client
    fi
    local output before after TIMEFORMAT='%U %S'
    before=$(cpu_seconds "${pid_of[$name]}")
    { time taskset -c "$client_cpus" "$client" -t"$client_threads" -c"$connections" -d"${duration}s" --timeout 30s --latency \
        "${extra[@]}" "http://127.0.0.1:${port_of[$name]}$path" >"$work/client.out"; } 2>"$work/client.time"
    after=$(cpu_seconds "${pid_of[$name]}")
    output=$(<"$work/client.out")
    local rps p50 p99 errors cores
    rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$output")
    p50=$(awk '$1 == "50%" {print $2}' <<<"$output")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$output")
    errors=$(awk '/Non-2xx|Socket errors/ {sub(/^ +/, ""); printf "%s; ", $0}' <<<"$output")
    cores=$(awk -v a="$before" -v b="$after" -v d="$duration" '{printf "%.2f\t%.2f", (b - a) / d, ($1 + $2) / d}' "$work/client.time")
    printf '%s\t%s\t%s\t%s\t%s' "$rps" "$p50" "$p99" "${errors:-none}" "$cores"
}

# numbers... -> "median q1 q3 min max" (quartiles as the medians of the lower and upper halves)
spread() {
    printf '%s\n' "$@" | sort -g | awk '
        function mid(from, to,   n) { n = to - from + 1; return n % 2 ? v[from + (n - 1) / 2] : (v[from + n / 2 - 1] + v[from + n / 2]) / 2 }
        { v[NR] = $1 }
        END { h = int(NR / 2); print mid(1, NR), (h ? mid(1, h) : v[1]), (h ? mid(NR - h + 1, NR) : v[NR]), v[1], v[NR] }'
}

# A rate as the tables print it: whole requests from 1,000 up, one decimal below.
rate() { awk -v r="$1" 'BEGIN { printf (r >= 1000 ? "%.0f" : "%.1f"), r }'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

# Which side held the row: the one whose median use is at least 90 % of its cores.
bound_of() {
    awk -v s="$1" -v w="$2" -v sc="$server_core_count" -v cc="$client_core_count" 'BEGIN {
        out = ""
        if (s >= 0.9 * sc) out = "server"
        if (w >= 0.9 * cc) out = (out ? out " and " : "") "client"
        print (out ? out : "neither")
    }'
}

echo "Machine: $(getconf _NPROCESSORS_ONLN) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')),"
echo "servers on cores $server_cpus, the client ($client_threads threads) on cores $client_cpus, $duration s a run, $rounds rounds a row"
echo "client: wrk for keep-alive, $close_client for close"
echo "Load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
header="| file | client | connections | KIV req/s | nginx req/s | caddy req/s | KIV / best: median (quartiles; range) | nginx again / nginx: median (quartiles; range) | KIV / client cores | nginx / client cores | caddy / client cores | bound | KIV errors | load |"
rule="|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
rounds_table=$work/rounds.md
echo "| file | client | connections | round | KIV req/s | nginx req/s | caddy req/s | nginx again req/s | KIV / best | nginx again / nginx | KIV / client cores | nginx / client cores | caddy / client cores | load |" >"$rounds_table"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|" >>"$rounds_table"
summary=()
turn=0
for file in ${FILES:-small.html large.bin}; do
    path=/$file
    for mode in ${MODES:-keep-alive close}; do
        for connections in ${CONNECTIONS:-32 64}; do
            declare -A all=() loads=() errors=()
            for round in $(seq 1 "$rounds"); do
                declare -A rps=() score=()
                # Each round starts one server later than the one before.
                shift_by=$((turn % ${#contenders[@]}))
                for name in "${contenders[@]:$shift_by}" "${contenders[@]:0:$shift_by}"; do
                    server_name=$name
                    [ "$name" = again ] && server_name=nginx
                    IFS=$'\t' read -r r _ _ e sc wc <<<"$(measure "$server_name" "$path" "$connections" "$mode")"
                    rps[$name]=$r
                    all[$name]+=" $r" all[$name.server]+=" $sc" all[$name.client]+=" $wc"
                    score[$name]="$sc / $wc"
                    [ "$name" = KIV ] && [ "$e" != none ] && errors[KIV]+="round $round: $e "
                done
                turn=$((turn + 1))
                best=$(awk -v n="${rps[nginx]}" -v c="${rps[caddy]}" 'BEGIN { print (n > c ? n : c) }')
                versus_best=$(ratio "${rps[KIV]}" "$best")
                control=$(ratio "${rps[again]}" "${rps[nginx]}")
                all[ratio]+=" $versus_best" all[control]+=" $control"
                if [ -n "${BEFORE_SERVER:-}" ]; then
                    all[change]+=" $(ratio "${rps[KIV]}" "${rps[before]}")"
                fi
                load=$(cut -d' ' -f1 /proc/loadavg)
                loads[all]+=" $load"
                echo "| ${path#/} | $mode | $connections | $round | ${rps[KIV]} | ${rps[nginx]} | ${rps[caddy]} | ${rps[again]} |" \
                    "$versus_best | $control | ${score[KIV]} | ${score[nginx]} | ${score[caddy]} | $load |" >>"$rounds_table"
            done
            # shellcheck disable=SC2086
            {
                read -r rm rq1 rq3 rlo rhi <<<"$(spread ${all[ratio]})"
                read -r cm cq1 cq3 clo chi <<<"$(spread ${all[control]})"
                read -r lm _ _ llo lhi <<<"$(spread ${loads[all]})"
                cores_column() { # name -> "server / client" medians
                    printf '%.1f / %.1f' "$(spread ${all[$1.server]} | cut -d' ' -f1)" "$(spread ${all[$1.client]} | cut -d' ' -f1)"
                }
                median_rate() { rate "$(spread ${all[$1]} | cut -d' ' -f1)"; }
                summary+=("| ${path#/} | $mode | $connections | $(median_rate KIV) | $(median_rate nginx) | $(median_rate caddy) | $(printf '%.2f (%.2f-%.2f; %.2f-%.2f)' "$rm" "$rq1" "$rq3" "$rlo" "$rhi") | $(printf '%.2f (%.2f-%.2f; %.2f-%.2f)' "$cm" "$cq1" "$cq3" "$clo" "$chi") | $(cores_column KIV) | $(cores_column nginx) | $(cores_column caddy) | $(bound_of "$(spread ${all[KIV.server]} | cut -d' ' -f1)" "$(spread ${all[KIV.client]} | cut -d' ' -f1)") | ${errors[KIV]:-none} | $(printf '%.1f (%.1f-%.1f)' "$lm" "$llo" "$lhi") |")
                if [ -n "${BEFORE_SERVER:-}" ]; then
                    read -r bm bq1 bq3 blo bhi <<<"$(spread ${all[change]})"
                    summary[-1]+="$(printf ' %s | %.2f (%.2f-%.2f; %.2f-%.2f) | %s |' "$(median_rate before)" "$bm" "$bq1" "$bq3" "$blo" "$bhi" "$(cores_column before)")"
                fi
            }
            echo "${summary[-1]}" >&2
        done
    done
done
echo "Medians of $rounds rounds a row (the cores: median processor time over each run's length, server / client;"
echo "bound: the side of the built-in server's runs at 90 % or more of its cores):"
echo
if [ -n "${BEFORE_SERVER:-}" ]; then
    header="$header before req/s | KIV / before: median (quartiles; range) | before / client cores |"
    rule="$rule---|---|---|"
fi
echo "$header"
echo "$rule"
printf '%s\n' "${summary[@]}"
if [ -n "${ROUNDS_TABLE:-}" ]; then
    echo
    cat "$rounds_table"
fi
echo
echo "Resident memory now / peak (MB): KIV $(memory "$ours_pid"), nginx master $(memory "$nginx_pid"), caddy $(memory "$caddy_pid")"
echo "Load after: $(cut -d' ' -f1-3 /proc/loadavg)"
