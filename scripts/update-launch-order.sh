#!/usr/bin/env bash
# Regenerates src/app/launch-order.txt: the functions of KIV that run from its start until it
# idles, which the release link places first and together (cmake/KivLaunchOrder.cmake), so that
# the idle app keeps about 1 MB of its code resident instead of nearly all of it.
#
# Builds the release preset's KIV, starts it headless on a fresh data root under callgrind, dumps
# the executed instructions once the first refresh has ended and the app has idled, maps their
# addresses to the mangled names of the functions holding them (local ones too: static functions,
# anonymous namespaces, the cold parts and clones the compiler splits off), and writes the names
# sorted, one a line, so that a new file differs from the old only where the launch changed.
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
    cmake --build --preset release --target KIV
fi
app=$build/src/app/KIV
order=src/app/launch-order.txt
for tool in valgrind callgrind_control nm python3; do
    command -v "$tool" > /dev/null || { echo "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[ -x "$app" ] || { echo "$app is not built" >&2; exit 1; }

work=$(mktemp -d /tmp/kiv-launch-order-XXXXXX)
app_pid=
cleanup() {
    [ -n "$app_pid" ] && kill -KILL "$app_pid" 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Callgrind slows the app about fifty times; the programs it starts (PHP, Node.js, Composer) run
# outside it at full speed.
KIV_HOME=$work/root QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="kiv.performance.info=true" \
    valgrind --tool=callgrind --dump-instr=yes --compress-pos=no --compress-strings=no \
    --callgrind-out-file="$work/callgrind.out" "$app" > "$work/app.log" 2>&1 &
app_pid=$!

# Idle: the first refresh has run its last step (the app's own "WorkspaceRefresh" line), and then
# ten seconds more, so the timers that tick while it idles are counted too.
for _ in $(seq 1 600); do
    grep -q "WorkspaceRefresh " "$work/app.log" && break
    kill -0 "$app_pid" 2> /dev/null || { echo "the app ended early:" >&2; cat "$work/app.log" >&2; exit 1; }
    sleep 1
done
grep -q "WorkspaceRefresh " "$work/app.log" || { echo "the app did not finish its first refresh" >&2; exit 1; }
sleep 10
# Only what ran until now: the dump (callgrind_control returns once it is written), not the counts
# of the shutdown that follows.
callgrind_control --dump=idle "$app_pid" > /dev/null
kill -KILL "$app_pid"
wait "$app_pid" 2> /dev/null || true
app_pid=

dump=$(ls "$work"/callgrind.out.* | head -n 1)
[ -s "$dump" ] || { echo "callgrind wrote no dump" >&2; exit 1; }

python3 - "$dump" "$app" "$order" <<'PY'
import bisect, os, subprocess, sys
dump, app, order = sys.argv[1:4]
binary = os.path.realpath(app)
# Executed instruction addresses of the app's own object: with --compress-strings=no every
# "ob=" line names the object in full, and with --dump-instr=yes --compress-pos=no every cost line
# starts with the address of its instruction, relative to the object as the linker laid it out.
addresses = set()
current = None
with open(dump) as lines:
    for line in lines:
        if line.startswith("ob="):
            current = os.path.realpath(line[3:].strip()) == binary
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
if len(names) < 100:
    sys.exit(f"only {len(names)} functions of {binary} ran: was the dump taken of the app?")
with open(order, "w") as file:
    file.write("".join(name + "\n" for name in sorted(names)))
print(f"{order}: {len(names)} functions ({len(addresses)} executed addresses, {unknown} outside any function)")
PY
