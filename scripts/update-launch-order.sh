#!/usr/bin/env bash
# Regenerates src/app/launch-order.txt: the functions of KIV that run from its start until it
# idles, which the release link places first and together (cmake/KivLaunchOrder.cmake), so that
# the idle app keeps about 1 MB of its code resident instead of nearly all of it.
#
# Builds the release preset's KIV and starts it headless under callgrind three times: on a fresh
# data root; on one with 100 linked sites and 5 registered services (bench/headless-app.sh's, which
# bench/app-start.sh measures too); and as the Debian package installs it, beside kiv-dev-origin
# (the launch then sets up the package host of this machine's programs), on one with 1,000 sites
# (bench/idle-memory.sh's largest). Each time it waits for the end of the first refresh, asks the
# control socket for one ping (every command line's way in), on the filled roots also lists the
# sites and services with `kiv` (the command line's commonest questions, which the benchmark asks
# too), lets the app idle ten seconds and dumps the executed instructions. Their addresses are mapped to the mangled names of the
# functions holding them (local ones too: static functions, anonymous namespaces, the cold parts
# and clones the compiler splits off), and the names of both runs are written sorted, one a line,
# so that a new file differs from the old only where the launch changed.
#
# A stale file only costs memory, never correctness: the linker ignores names that no longer
# exist and places functions missing from the file after the listed ones. Run this again when the
# launch has changed much (bench/app-start.sh shows the idle memory).
#
#   scripts/update-launch-order.sh [build folder, default build/release: configured and built here]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-}
if [ -z "$build" ]; then
    build=build/release
    cmake --preset release > /dev/null
    cmake --build --preset release --target KIV kiv-cli kiv-dev-origin
fi
app=$build/src/app/KIV
cli=$build/src/cli/kiv-cli
origin=$build/tools/dev-origin/kiv-dev-origin
order=src/app/launch-order.txt
. bench/headless-app.sh
require_programs "$app" "$cli" "$origin"
require_tools valgrind callgrind_control nm python3

work=$(mktemp -d /tmp/kiv-launch-order-XXXXXX)
app_pid=
cleanup() {
    if [ -n "$app_pid" ]; then
        kill -KILL "$app_pid" 2> /dev/null || true
        wait "$app_pid" 2> /dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
write_filled_template "$work"
cp -a "$work/template" "$work/filled"
write_filled_template "$work/large" 1000
# The installed layout: the program and kiv-dev-origin side by side in one folder.
mkdir "$work/installed"
ln "$app" "$work/installed/KIV" 2> /dev/null || cp "$app" "$work/installed/KIV"
cp "$origin" "$work/installed/kiv-dev-origin"

# trace ROOT [lists [PROGRAM]]: the app's run on ROOT until idle, dumped to ROOT.callgrind.1. Callgrind slows the app
# about fifty times; the programs it starts (PHP, Node.js, Composer) run outside it at full speed.
trace() {
    local log=$1.log
    # A first run's settings, not the ones the machine's user left (a stored window size or page).
    KIV_HOME=$1 XDG_CONFIG_HOME=$1-config QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="kiv.performance.info=true" \
        valgrind --tool=callgrind --dump-instr=yes --compress-pos=no --compress-strings=no \
        --callgrind-out-file="$1.callgrind" "${3:-$app}" > "$log" 2>&1 &
    app_pid=$!
    for _ in $(seq 1 600); do
        grep -q "WorkspaceRefresh " "$log" && break
        kill -0 "$app_pid" 2> /dev/null || { echo "the app ended early:" >&2; cat "$log" >&2; exit 1; }
        sleep 1
    done
    grep -q "WorkspaceRefresh " "$log" || { echo "the app did not finish its first refresh" >&2; exit 1; }
    python3 - "$1/control.sock" <<'PY'
import socket, sys
with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
    connection.settimeout(60)
    connection.connect(sys.argv[1])
    connection.sendall(b'{"id":"A","command":"ping","arguments":{}}\n')
    reply = b""
    while not reply.endswith(b"\n"):
        chunk = connection.recv(4096)
        if not chunk:
            break
        reply += chunk
if b'"ok":true' not in reply:
    sys.exit(f"the app did not answer the ping: {reply!r}")
PY
    if [ "${2:-}" = lists ]; then
        KIV_HOME=$1 "$cli" sites --json > /dev/null
        KIV_HOME=$1 "$cli" services --json > /dev/null
    fi
    sleep 10
    # Only what ran until now (callgrind_control returns once the dump is written), not the
    # shutdown that follows.
    callgrind_control --dump=idle "$app_pid" > /dev/null 2>&1
    kill -KILL "$app_pid"
    wait "$app_pid" 2> /dev/null || true
    app_pid=
    [ -s "$1.callgrind.1" ] || { echo "callgrind wrote no dump for $1" >&2; exit 1; }
}
trace "$work/fresh"
trace "$work/filled" lists
trace "$work/large/template" lists "$work/installed/KIV"

python3 - "$app" "$work/installed/KIV" "$order" "$work/fresh.callgrind.1" "$work/filled.callgrind.1" \
    "$work/large/template.callgrind.1" <<'PY'
import bisect, os, subprocess, sys
app, installed, order, dumps = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
binary = os.path.realpath(app)
# The same program, run from the installed layout's folder.
objects = {binary, os.path.realpath(installed)}
# Executed instruction addresses of the app's own object: with --compress-strings=no every
# "ob=" line names the object in full, and with --dump-instr=yes --compress-pos=no every cost line
# starts with the address of its instruction, relative to the object as the linker laid it out.
addresses = set()
for dump in dumps:
    current = False
    with open(dump) as lines:
        for line in lines:
            if line.startswith("ob="):
                current = os.path.realpath(line[3:].strip()) in objects
            elif current and line.startswith("0x"):
                addresses.add(int(line.split(maxsplit=1)[0], 16))
# Every function symbol with its extent, global and local alike.
functions = []
listing = subprocess.run(["nm", "--numeric-sort", "--print-size", "--defined-only", binary],
                         capture_output=True, text=True, check=True).stdout
for entry in listing.splitlines():
    fields = entry.split()
    if len(fields) == 4 and fields[2] in "tTwW":
        functions.append((int(fields[0], 16), int(fields[1], 16), fields[3]))
starts = [function[0] for function in functions]
names = set()
unknown = 0
for address in addresses:
    index = bisect.bisect_right(starts, address) - 1
    if index >= 0 and address < functions[index][0] + max(functions[index][1], 1):
        names.add(functions[index][2])
    else:
        unknown += 1
if len(names) < 500:
    sys.exit(f"only {len(names)} functions of {binary} ran: were the dumps taken of the app?")
with open(order, "w") as file:
    file.write("".join(name + "\n" for name in sorted(names)))
print(f"{order}: {len(names)} functions ({len(addresses)} executed addresses, {unknown} outside any function)")
PY
