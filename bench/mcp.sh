#!/usr/bin/env bash
# `kiv mcp` as an agent meets it: the real app KIV started headless on a fresh data root with 20
# static sites, then
#   1. whole-process round trips, paired by hyperfine: `kiv mcp` answering one `ping` and one
#      `tools/list` line, against socat sending the control line they cost (`context.check`) to
#      the same socket;
#   2. one `kiv mcp` serving 100,000 requests in a row (ping, tools/list and a `kiv_sites` call
#      in turn), with its resident memory every 10,000 requests and the time per request, against
#      the same control lines sent straight to the socket.
#   bench/mcp.sh [build folder, default build/release] [requests, default 100000]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
requests=${2:-100000}
app=$build/src/app/KIV
cli=$build/src/cli/kiv-cli
. bench/headless-app.sh
require_programs "$app" "$cli" "$build/src/cli/kiv-cli-full"
require_tools hyperfine socat python3
start_headless_app "$app" mcp
add_static_sites "$cli" 20

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"ping"}' > "$work/ping"
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' > "$work/list"
printf '%s\n' '{"id":"A","command":"context.check","arguments":{}}' > "$work/check"
# Every command reads its input from a file through the shell, which hyperfine subtracts.
hyperfine --warmup 5 --runs 100 \
    "$cli mcp < $work/ping" \
    "$cli mcp < $work/list" \
    "socat -t5 OPEN:$work/check,rdonly!!STDOUT UNIX-CONNECT:$socket"

python3 - "$cli" "$socket" "$requests" <<'PY'
import socket, subprocess, sys, time
cli, path, total = sys.argv[1], sys.argv[2], int(sys.argv[3])
lines = [
    b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n',
    b'{"jsonrpc":"2.0","id":2,"method":"tools/list"}\n',
    b'{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"kiv_sites"}}\n',
]
# What the same requests cost on the socket alone: the readiness check, and sites.list for the call.
control = [
    [b'{"id":"A","command":"context.check","arguments":{}}\n'],
    [b'{"id":"A","command":"context.check","arguments":{}}\n'],
    [b'{"id":"A","command":"context.check","arguments":{}}\n', b'{"id":"A","command":"sites.list","arguments":{}}\n'],
]
server = subprocess.Popen([cli, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
def resident():
    # `kiv mcp` hands over to the full client by exec, so the pid stays the same.
    with open(f"/proc/{server.pid}/status") as status:
        return next(line.split()[1] for line in status if line.startswith("VmRSS")) + " kB"
def ask(index):
    server.stdin.write(lines[index % 3])
    server.stdin.flush()
    reply = server.stdout.readline()
    # Checked on the bytes, as the socket side below is: the keys are sorted, so a result that is
    # a tool's failure carries "isError":true and an error reply has no result.
    if b'"result":' not in reply or b'"isError":true' in reply:
        sys.exit(f"request {index} failed: {reply[:200]}")
ask(0)
print(f"kiv mcp resident after the first request: {resident()}")
start = time.monotonic()
for index in range(total):
    ask(index)
    if (index + 1) % 10000 == 0:
        print(f"  after {index + 1:>6} requests: {resident()}")
served = time.monotonic() - start
server.stdin.close()
server.wait()
def exchange(line):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(line)
    reply = b""
    while not reply.endswith(b"\n"):
        chunk = s.recv(65536)
        if not chunk:
            break
        reply += chunk
    s.close()
    if b'"ok":true' not in reply:
        sys.exit(f"control request failed: {reply[:200]}")
start = time.monotonic()
for index in range(total):
    for line in control[index % 3]:
        exchange(line)
direct = time.monotonic() - start
print(f"{total} requests through kiv mcp: {served:.1f} s, {served / total * 1e6:.0f} us a request")
print(f"the same control lines on the socket: {direct:.1f} s, {direct / total * 1e6:.0f} us a request")
PY
