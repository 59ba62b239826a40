#!/usr/bin/env bash
# What the shared gateway adds to a request: wrk against a PHP site (PHP-FPM behind the site's own
# caddy, as a site runs) and a static site (the built-in server) straight on the site's port, then
# through KIV's gateway by host name, the two runs of each pair right after each other and the
# pair's order turned each round. Median and 99th percentile latency, at 1 and 16 connections
# with keep-alive and with a new connection for every request; the added median beside the load
# average. The site's servers, the gateway and wrk each have a set of cores of their own (taskset),
# as on a user's machine, where the gateway does not take turns with one site's servers on a few
# cores; GATEWAY_CPUS=$SERVER_CPUS puts the gateway beside the servers instead.
#   bench/gateway-latency.sh [seconds per run, default 10] [build folder, default build/release] [rounds, default 2]
# SERVER_CPUS, GATEWAY_CPUS and CLIENT_CPUS (taskset lists) move the three sets.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-10}
build=${2:-build/release}
rounds=${3:-2}
server_cpus=${SERVER_CPUS:-2-7}
client_cpus=${CLIENT_CPUS:-8-9}
gateway_cpus=${GATEWAY_CPUS:-10-13}
gateway=$build/bench/kiv-bench-gateway
static_server=$build/bench/kiv-bench-static-server
if [ ! -x "$gateway" ] || [ ! -x "$static_server" ]; then
    echo "Build the release preset first: cmake --preset release && cmake --build --preset release" >&2
    exit 1
fi
for tool in wrk caddy php-fpm8.2 python3 taskset; do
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

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for() { # command that succeeds once the server is up
    for _ in $(seq 1 200); do
        if "$@" >/dev/null 2>&1; then
            return 0
        fi
        sleep 0.05
    done
    echo "not ready: $*" >&2
    exit 1
}

mkdir -p "$work/site"
printf '<?php\necho "hello from PHP ", PHP_VERSION, "\\n";\n' > "$work/site/index.php"

cat > "$work/php-fpm.conf" <<CONF
[global]
error_log = $work/php-fpm.log
daemonize = no
[site]
listen = $work/php-fpm.sock
pm = static
pm.max_children = 8
CONF
run_as=()
if [ "$(id -u)" -eq 0 ]; then
    run_as=(-R)
fi
taskset -c "$server_cpus" php-fpm8.2 --fpm-config "$work/php-fpm.conf" -n "${run_as[@]}" > "$work/php-fpm.out" 2>&1 &
pids+=($!)

site_port=$(free_port)
cat > "$work/Caddyfile" <<CONF
{
	admin off
	auto_https off
}
http://:$site_port {
	bind 127.0.0.1
	root * $work/site
	php_fastcgi unix/$work/php-fpm.sock
}
CONF
XDG_DATA_HOME=$work/site-data XDG_CONFIG_HOME=$work/site-config \
    taskset -c "$server_cpus" caddy run --config "$work/Caddyfile" --adapter caddyfile > "$work/site-caddy.log" 2>&1 &
pids+=($!)
wait_for curl -sf "http://127.0.0.1:$site_port/"

# The static server answers the name site.test.
mkdir -p "$work/static"
head -c 768 /dev/urandom | base64 -w 0 > "$work/static/index.html"
static_port=$(free_port)
taskset -c "$server_cpus" "$static_server" "$work/static" "$static_port" > "$work/static.log" 2>&1 &
pids+=($!)
wait_for curl -sf -H "Host: site.test" "http://127.0.0.1:$static_port/"

http_port=$(free_port)
https_port=$(free_port)
dns_port=$(free_port)
taskset -c "$gateway_cpus" "$gateway" "$work/root" "$http_port" "$https_port" "$dns_port" \
    blog.test "$site_port" site.test "$static_port" > "$work/gateway.out" 2>&1 &
pids+=($!)
wait_for grep -q routing "$work/gateway.out"
wait_for curl -sf -H "Host: blog.test" "http://127.0.0.1:$http_port/"
wait_for curl -sf -H "Host: site.test" "http://127.0.0.1:$http_port/"

latency() { # host connections mode url -> "p50 p99 requests/s"
    local extra=()
    if [ "$3" = new ]; then
        extra=(-H "Connection: close")
    fi
    local output
    output=$(taskset -c "$client_cpus" wrk -t1 -c"$2" -d"${duration}s" --timeout 10s --latency \
        -H "Host: $1" "${extra[@]}" "$4")
    if grep -q 'Non-2xx\|Socket errors' <<<"$output"; then
        echo "errors during the run:" >&2
        echo "$output" >&2
    fi
    printf '%s %s %s' "$(awk '$1 == "50%" {print $2}' <<<"$output")" "$(awk '$1 == "99%" {print $2}' <<<"$output")" \
        "$(awk '/^Requests\/sec/ {print $2}' <<<"$output")"
}

milliseconds() { # wrk's "812.00us", "1.20ms" or "1.01s" in milliseconds
    awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /[0-9]s$/) n *= 1000; printf "%.3f", n }'
}

declare -A site_of=([php]=blog.test [static]=site.test)
declare -A direct_of=([php]=$site_port [static]=$static_port)

echo "Machine: $(nproc) cores, servers on cores $server_cpus, gateway on cores $gateway_cpus, wrk on cores $client_cpus, $duration s a run"
echo "Load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| round | site | connection | connections | direct p50 / p99 | gateway p50 / p99 | added p50 | requests/s direct / gateway | load |"
echo "|---|---|---|---|---|---|---|---|---|"
turn=0
for round in $(seq 1 "$rounds"); do
    for kind in static php; do
        for mode in keep-alive new; do
            for connections in 1 16; do
                order=(direct gateway)
                if [ $((turn % 2)) -eq 1 ]; then
                    order=(gateway direct)
                fi
                turn=$((turn + 1))
                declare -A p50=() p99=() rps=()
                for path in "${order[@]}"; do
                    port=${direct_of[$kind]}
                    if [ "$path" = gateway ]; then
                        port=$http_port
                    fi
                    read -r a b c <<<"$(latency "${site_of[$kind]}" "$connections" "$mode" "http://127.0.0.1:$port/")"
                    p50[$path]=$a p99[$path]=$b rps[$path]=$c
                done
                added=$(awk -v g="$(milliseconds "${p50[gateway]}")" -v d="$(milliseconds "${p50[direct]}")" \
                    'BEGIN { printf "%+.2f ms", g - d }')
                echo "| $round | $kind | $mode | $connections | ${p50[direct]} / ${p99[direct]} |" \
                    "${p50[gateway]} / ${p99[gateway]} | $added | ${rps[direct]} / ${rps[gateway]} |" \
                    "$(cut -d' ' -f1 /proc/loadavg) |"
            done
        done
    done
done
echo
echo "Load after: $(cut -d' ' -f1-3 /proc/loadavg)"
