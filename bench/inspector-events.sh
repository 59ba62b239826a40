#!/usr/bin/env bash
# The inspector's event receiver and dump history:
#   1. events per second: 8 php8.2 clients at once, each requiring the generated bridge and
#      calling kiv_dump in a loop, into the receiver on a loopback port (every event is answered,
#      kept and saved to the history);
#   2. the history: 10,000 events saved one after another (the store keeps the newest 500 and
#      deletes the oldest as it goes), then the time of one opening of what is kept.
#   bench/inspector-events.sh [build folder, default build/release] [events per client, default 500]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
perClient=${2:-500}
clients=8
bench=$build/bench/kiv-bench-inspector
php=/usr/bin/php8.2
[ -x "$bench" ] || { echo "Build first: cmake --build $build --target kiv-bench-inspector" >&2; exit 1; }
[ -x "$php" ] || { echo "php8.2 is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

work=$(mktemp -d /tmp/kiv-inspector-bench-XXXXXX)
server=
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkfifo "$work/input"
"$bench" serve "$work/root" "$port" < "$work/input" > "$work/served" &
server=$!
exec 3> "$work/input"
for _ in $(seq 100); do
    grep -q ready "$work/served" 2>/dev/null && break
    sleep 0.1
done
grep -q ready "$work/served" || { echo "The receiver did not start." >&2; exit 1; }

token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$work/root/inspector.json")
python3 - "$work/kiv-debug.php" "$port" "$token" <<'PY'
import sys
# The same text the app generates, with the endpoint and token of this receiver.
path, port, token = sys.argv[1:]
source = open("src/core/inspector/InspectorPHPBridge.cpp", encoding="utf-8").read()
start = source.index('R"PHP(') + len('R"PHP(')
text = source[start:source.index(')PHP"', start)]
text = text.replace("@ENDPOINT@", f"http://127.0.0.1:{port}/events").replace("@TOKEN@", token)
open(path, "w", encoding="utf-8").write(text)
PY

start=$(date +%s.%N)
for client in $(seq $clients); do
    "$php" -r "require '$work/kiv-debug.php'; for (\$i = 0; \$i < $perClient; \$i++) { kiv_dump(['client' => $client, 'event' => \$i, 'user' => ['id' => \$i, 'name' => 'user']]); }" &
done
wait $(jobs -p | grep -v "^$server\$")
end=$(date +%s.%N)
exec 3>&-
wait "$server"
server=
kept=$(tail -1 "$work/served")
total=$((clients * perClient))
python3 -c "import sys; t=float(sys.argv[2])-float(sys.argv[1]); print(f'{int(sys.argv[3])} events from {sys.argv[4]} clients in {t:.2f} s: {int(sys.argv[3])/t:.0f} events/s (the receiver keeps the newest {sys.argv[5]})')" \
    "$start" "$end" "$total" "$clients" "$kept"

"$bench" load "$work/history" 10000
