#!/usr/bin/env bash
# The control channel as a user meets it: the real app KIV started headless on a fresh data root,
# then `kiv sites --json` against the same request line sent by socat to the same socket, then 16
# and 64 clients each sending 10,000 pings (every one must be answered: connections beyond the
# app's sixteen places wait their turn), with the app's descriptor count and resident memory
# before and after.
# `kiv sites --json` and socat run as whole processes without a shell, in three rounds of PAIRS
# pairs that alternate which side goes first, both pinned to CLIENT_CPUS and the app to APP_CPUS
# (taskset lists) while they run; then the instructions of one run of each (perf, or callgrind
# where the machine has no counters). Up to 20 sites are linked through the app; more are written
# into the data root beforehand in bench/app-start.sh's form (half static, half PHP, none
# running), since the site port range holds fewer than 1,000 linked ones. PINGS=0 skips the pings.
#   bench/control-channel.sh [build folder, default build/release] [sites, default 20] [pairs, default 100]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
sites=${2:-20}
pairs=${3:-100}
client_cpus=${CLIENT_CPUS:-2}
app_cpus=${APP_CPUS:-1}
pings=${PINGS:-10000}
app=$build/src/app/KIV
cli=$build/src/cli/kiv-cli
. bench/headless-app.sh
require_programs "$app" "$cli"
require_tools socat python3 taskset
if [ "$sites" -le 20 ]; then
    start_headless_app "$app" control
    add_static_sites "$cli" "$sites"
else
    start_headless_app "$app" control "$sites"
fi

# Both sides run without a shell: socat reads the request line from a file and prints the reply.
printf '%s\n' '{"id":"A","command":"sites.list","arguments":{}}' > "$work/request"
kiv_side=("$(realpath "$cli")" sites --json)
socat_side=("$(command -v socat)" -t5 "OPEN:$work/request,rdonly!!STDOUT" "UNIX-CONNECT:$socket")
echo "$sites sites: kiv prints $("${kiv_side[@]}" | wc -c) bytes, socat $("${socat_side[@]}" | wc -c)"
# The app goes back to the cores it was started with (the ones this script was given) afterwards.
started_cpus=$(taskset -pc "$app_pid" | sed 's/.*: //')
taskset -apc "$app_cpus" "$app_pid" > /dev/null
for round in 1 2 3; do
    echo "round $round, load: $(cut -d' ' -f1-3 /proc/loadavg)"
    taskset -c "$client_cpus" python3 - "$pairs" "${#kiv_side[@]}" "${kiv_side[@]}" "${socat_side[@]}" <<'PY'
import os, statistics, sys, time
pairs, split = int(sys.argv[1]), int(sys.argv[2])
sides = [sys.argv[3:3 + split], sys.argv[3 + split:]]
output = os.open("/dev/null", os.O_WRONLY)
def run(argv):
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, output, 1)])
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    return time.perf_counter() - start, usage.ru_utime + usage.ru_stime
for _ in range(5):
    run(sides[0]), run(sides[1])
wall, cpu = [[], []], [[], []]
for index in range(pairs):
    for side in (0, 1) if index % 2 == 0 else (1, 0):
        seconds, processor = run(sides[side])
        wall[side].append(seconds)
        cpu[side].append(processor)
mean = lambda values: statistics.mean(values) * 1000
median = lambda values: statistics.median(values) * 1000
print(f"  wall: kiv {mean(wall[0]):.2f} ms mean ({median(wall[0]):.2f} median), socat {mean(wall[1]):.2f} "
      f"({median(wall[1]):.2f}): {mean(wall[0]) / mean(wall[1]):.3f}x mean, "
      f"{median(wall[0]) / median(wall[1]):.3f}x median")
print(f"  processor time: kiv {mean(cpu[0]):.2f} ms, socat {mean(cpu[1]):.2f} ms: "
      f"{mean(cpu[0]) / mean(cpu[1]):.3f}x")
PY
done
instructions() {
    if perf stat -e instructions -x, true 2>&1 | grep -q '^[0-9]'; then
        perf stat -e instructions -x, "$@" 2>&1 > /dev/null | cut -d, -f1
    elif command -v valgrind > /dev/null; then
        valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 > /dev/null |
            awk '/Collected/ {print $4 " (callgrind)"}'
    else
        echo "not measured (no counters, no valgrind)"
    fi
}
echo "instructions: kiv $(instructions "${kiv_side[@]}"), socat $(instructions "${socat_side[@]}")"
taskset -apc "$started_cpus" "$app_pid" > /dev/null

figures() {
    echo "descriptors $(ls /proc/$app_pid/fd | wc -l), resident $(awk '/VmRSS/ {print $2, $3}' /proc/$app_pid/status)"
}
[ "$pings" -gt 0 ] || exit 0
echo "before the pings: $(figures)"
for clients in 16 64; do
python3 - "$socket" "$clients" "$pings" <<'PY'
import socket, sys, threading, time
path = sys.argv[1]
clients, each = int(sys.argv[2]), int(sys.argv[3])
failures = [0]
def client():
    for _ in range(each):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        reply = b""
        try:
            s.connect(path)
            s.sendall(b'{"id":"P","command":"ping","arguments":{}}\n')
            while not reply.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        except OSError:
            pass
        s.close()
        if b'"ok":true' not in reply:
            failures[0] += 1
start = time.monotonic()
threads = [threading.Thread(target=client) for _ in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
elapsed = time.monotonic() - start
print(f"{clients} clients x {each} pings: {clients * each / elapsed:.0f} requests/s, {elapsed:.1f} s, "
      f"{failures[0]} without an answer")
PY
done
echo "after the pings: $(figures)"
