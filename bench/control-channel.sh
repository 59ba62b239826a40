#!/usr/bin/env bash
# The control channel as a user meets it: the real app KIV started headless on a fresh data root,
# then `kiv sites --json` against the same request line sent by socat to the same socket
# (hyperfine, paired), then 16 and 64 clients each sending 10,000 pings (every one must be
# answered: connections beyond the app's sixteen places wait their turn), with the app's
# descriptor count and resident memory before and after.
#   bench/control-channel.sh [build folder, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
app=$build/src/app/KIV
cli=$build/src/cli/kiv-cli
. bench/headless-app.sh
require_programs "$app" "$cli"
require_tools hyperfine socat python3
start_headless_app "$app" control
add_static_sites "$cli" 20

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
# Both sides run without a shell: socat reads the request line from a file and prints the reply.
printf '%s\n' '{"id":"A","command":"sites.list","arguments":{}}' > "$work/request"
hyperfine --warmup 5 --runs 100 -N \
    "$cli sites --json" \
    "socat -t5 OPEN:$work/request,rdonly!!STDOUT UNIX-CONNECT:$socket"

figures() {
    echo "descriptors $(ls /proc/$app_pid/fd | wc -l), resident $(awk '/VmRSS/ {print $2, $3}' /proc/$app_pid/status)"
}
echo "before the pings: $(figures)"
for clients in 16 64; do
python3 - "$socket" "$clients" <<'PY'
import socket, sys, threading, time
path = sys.argv[1]
clients, each = int(sys.argv[2]), 10000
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
