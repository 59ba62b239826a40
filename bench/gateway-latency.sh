#!/usr/bin/env bash
# What the shared gateway adds to a request: wrk with keep-alive against a PHP site (PHP-FPM behind
# the site's own caddy, as a site runs) straight on its port, then through KIV's gateway by host
# name. Median and 99th percentile latency of each, at 1 and at 16 connections.
#   bench/gateway-latency.sh [seconds per run, default 10] [build folder, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-10}
build=${2:-build/release}
gateway=$build/bench/kiv-bench-gateway
if [ ! -x "$gateway" ]; then
    echo "Build the release preset first: cmake --preset release && cmake --build --preset release" >&2
    exit 1
fi
for tool in wrk caddy php-fpm8.2 python3; do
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
php-fpm8.2 --fpm-config "$work/php-fpm.conf" -n "${run_as[@]}" > "$work/php-fpm.out" 2>&1 &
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
    caddy run --config "$work/Caddyfile" --adapter caddyfile > "$work/site-caddy.log" 2>&1 &
pids+=($!)
wait_for curl -sf "http://127.0.0.1:$site_port/"

http_port=$(free_port)
https_port=$(free_port)
dns_port=$(free_port)
"$gateway" "$work/root" "$http_port" "$https_port" "$dns_port" blog.test "$site_port" > "$work/gateway.out" 2>&1 &
pids+=($!)
wait_for grep -q routing "$work/gateway.out"
wait_for curl -sf -H "Host: blog.test" "http://127.0.0.1:$http_port/"

latency() { # connections url -> "p50 p99 requests/s"
    local output
    output=$(wrk -t1 -c"$1" -d"${duration}s" --timeout 10s --latency -H "Host: blog.test" "$2")
    if grep -q 'Non-2xx\|Socket errors' <<<"$output"; then
        echo "errors during the run:" >&2
        echo "$output" >&2
    fi
    printf '%s %s %s' "$(awk '$1 == "50%" {print $2}' <<<"$output")" "$(awk '$1 == "99%" {print $2}' <<<"$output")" \
        "$(awk '/^Requests\/sec/ {print $2}' <<<"$output")"
}

echo "Machine: $(nproc) cores, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| connections | path | p50 | p99 | requests/s |"
echo "|---|---|---|---|---|"
for connections in 1 16; do
    for round in direct gateway; do
        if [ "$round" = direct ]; then
            url="http://127.0.0.1:$site_port/"
        else
            url="http://127.0.0.1:$http_port/"
        fi
        read -r p50 p99 rps <<<"$(latency "$connections" "$url")"
        echo "| $connections | $round | $p50 | $p99 | $rps |"
    done
done
echo
echo "Load after: $(cut -d' ' -f1-3 /proc/loadavg)"
