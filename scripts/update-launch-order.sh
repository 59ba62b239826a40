#!/usr/bin/env bash
# Regenerates src/app/launch-order.txt and src/app/launch-data.txt: the functions of KIV that run
# from its start until it idles, and the read-only data it reads meanwhile, which the release link
# places first and together (cmake/KivLaunchOrder.cmake), so that the idle app keeps about 1 MB of
# its code resident instead of nearly all of it.
#
# Builds the release preset's KIV and starts it headless under callgrind three times: on a fresh
# data root; on one with 100 linked sites and 5 registered services (bench/headless-app.sh's, which
# bench/app-start.sh measures too); and as the Debian package installs it, beside kiv-dev-origin
# (the launch then sets up the package host of this machine's programs), on one with 1,000 sites
# (bench/idle-memory.sh's largest). Each time it waits for the end of the first refresh, asks the
# control socket for one ping (every command line's way in), on the filled roots also lists the
# sites and services with `kiv` (the command line's commonest questions, which the benchmark asks
# too), lets the app idle ten seconds and dumps the executed instructions. Their addresses are
# mapped to the mangled names of the functions holding them (local ones too: static functions,
# anonymous namespaces, the cold parts and clones the compiler splits off).
#
# Then the same three runs of the same objects linked with their texts left unmerged, with
# tools/launch-trace preloaded, which notes the first touch of each page of the app's code and
# every read of its read-only data (the reads run a step at a time, so the app is some ten times
# slower): code first run on a page adds its function, and each section of read-only data read
# (found in the link's map) is written to src/app/launch-data.txt, which the link gathers with the
# listed functions' own. The names are written sorted, one a line, so that a
# new file differs from the old only where the launch changed.
#
# A stale file only costs memory, never correctness: the linker ignores names that no longer
# exist and places functions and data missing from the files after the listed ones. Run this
# again when the launch has changed much (bench/app-start.sh shows the idle memory).
#
#   scripts/update-launch-order.sh [build folder, default build/release: configured and built here]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-}
if [ -z "$build" ]; then
    build=build/release
    cmake --preset release > /dev/null
    cmake --build --preset release --target KIV kiv-cli kiv-dev-origin kiv-launch-trace
fi
app=$build/src/app/KIV
cli=$build/src/cli/kiv-cli
origin=$build/tools/dev-origin/kiv-dev-origin
tracer=$(realpath "$build/tools/launch-trace/kiv-launch-trace.so")
order=src/app/launch-order.txt
data=src/app/launch-data.txt
. bench/headless-app.sh
require_programs "$app" "$cli" "$origin"
[ -f "$tracer" ] || { echo "no $tracer: build the kiv-launch-trace target" >&2; exit 1; }
require_tools valgrind callgrind_control nm readelf python3

work=$(mktemp -d /tmp/kiv-launch-order-XXXXXX)
# The page traces' link of the app (below), beside it so that it finds what the app finds there.
unmerged=$build/src/app/.KIV-launch-trace
app_pid=
cleanup() {
    if [ -n "$app_pid" ]; then
        kill -KILL "$app_pid" 2> /dev/null || true
        wait "$app_pid" 2> /dev/null || true
    fi
    rm -rf "$work" "$unmerged"
}
trap cleanup EXIT
write_filled_template "$work"
cp -a "$work/template" "$work/filled"
write_filled_template "$work/large" 1000
# The page traces' own copies: each run changes the root it ran on.
cp -a "$work/template" "$work/pages-filled"
cp -a "$work/large/template" "$work/pages-large"
# The installed layout: the program and kiv-dev-origin side by side in one folder.
mkdir "$work/installed" "$work/installed-trace"
ln "$app" "$work/installed/KIV" 2> /dev/null || cp "$app" "$work/installed/KIV"
cp "$origin" "$work/installed/kiv-dev-origin"
cp "$origin" "$work/installed-trace/kiv-dev-origin"

# until_idle ROOT [lists]: waits for the app's first refresh on ROOT, asks it for a ping (and the
# site and service lists), then lets it idle ten seconds.
until_idle() {
    local log=$1.log
    for _ in $(seq 1 600); do
        grep -q "WorkspaceRefresh " "$log" 2> /dev/null && break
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
}

stop_app() {
    kill -KILL "$app_pid"
    wait "$app_pid" 2> /dev/null || true
    app_pid=
}

# Headless, with the start's timings logged (until_idle waits for the first refresh's line).
launch_environment=(QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES=kiv.performance.info=true)

# trace ROOT [lists [PROGRAM]]: the app's run on ROOT until idle, dumped to ROOT.callgrind.1. Callgrind slows the app
# about fifty times; the programs it starts (PHP, Node.js, Composer) run outside it at full speed.
trace() {
    # A first run's settings, not the ones the machine's user left (a stored window size or page).
    env KIV_HOME="$1" XDG_CONFIG_HOME="$1-config" "${launch_environment[@]}" \
        valgrind --tool=callgrind --dump-instr=yes --compress-pos=no --compress-strings=no \
        --callgrind-out-file="$1.callgrind" "${3:-$app}" > "$1.log" 2>&1 &
    app_pid=$!
    until_idle "$1" "${2:-}"
    # Only what ran until now (callgrind_control returns once the dump is written), not the
    # shutdown that follows.
    callgrind_control --dump=idle "$app_pid" > /dev/null 2>&1
    stop_app
    [ -s "$1.callgrind.1" ] || { echo "callgrind wrote no dump for $1" >&2; exit 1; }
}

# The page traces run the same objects linked again with the texts left apart (lld's -O0 merges
# no equal strings) and a map, so that each datum read is told by the section it came from: merged,
# the texts of all the program's functions share one section.
link=$(cd "$build" && ninja -t commands src/app/KIV | tail -n 1)
[[ "$link" == *" -o src/app/KIV "* ]] || { echo "the app's link command is not the expected one: $link" >&2; exit 1; }
(cd "$build" && eval "${link/ -o src\/app\/KIV / -o src/app/.KIV-launch-trace -Wl,-O0 -Wl,-Map=src/app/.KIV-launch-trace.map }")
mv "$unmerged.map" "$work/unmerged.map"
ln "$unmerged" "$work/installed-trace/KIV" 2> /dev/null || cp "$unmerged" "$work/installed-trace/KIV"
# Their link-time ranges of code and read-only data: "x:FROM-TO,r:FROM-TO,...".
trace_ranges=$(readelf --sections --wide "$unmerged" | python3 -c '
import re, sys
kinds = {".text": "x", ".rodata.launch": "r", ".rodata": "r"}
ranges = []
for line in sys.stdin:
    fields = re.sub(r"^\s*\[\s*\d+\]\s*", "", line).split()
    if len(fields) > 4 and fields[0] in kinds:
        start, size = int(fields[2], 16), int(fields[4], 16)
        ranges.append(f"{kinds[fields[0]]}:{start:x}-{start + size:x}")
print(",".join(ranges))')
# page_trace ROOT [lists [PROGRAM]]: what the unmerged app touched in those ranges on ROOT until
# idle, to ROOT.pages. It sees the data the launch reads, which callgrind does not, and code that
# ran only outside callgrind's runs.
page_trace() {
    local program=${3:-$unmerged}
    env KIV_HOME="$1" XDG_CONFIG_HOME="$1-config" "${launch_environment[@]}" LD_PRELOAD="$tracer" \
        KIV_LAUNCH_TRACE_PROGRAM="$(realpath "$program")" KIV_LAUNCH_TRACE_RANGES="$trace_ranges" \
        KIV_LAUNCH_TRACE_OUT="$1.pages" "$program" > "$1.log" 2>&1 &
    app_pid=$!
    until_idle "$1" "${2:-}"
    stop_app
    [ -s "$1.pages" ] || { echo "the page trace noted nothing for $1" >&2; exit 1; }
}

trace "$work/fresh"
trace "$work/filled" lists
trace "$work/large/template" lists "$work/installed/KIV"
page_trace "$work/pages-fresh"
page_trace "$work/pages-filled" lists
page_trace "$work/pages-large" lists "$work/installed-trace/KIV"

python3 - "$app" "$work/installed/KIV" "$unmerged" "$work/unmerged.map" "$order" "$data" \
    "$work/fresh.callgrind.1" "$work/filled.callgrind.1" "$work/large/template.callgrind.1" \
    "$work/pages-fresh.pages" "$work/pages-filled.pages" "$work/pages-large.pages" <<'PY'
import bisect, os, re, subprocess, sys
app, installed, unmerged, link_map, order, data, *files = sys.argv[1:]
dumps = [name for name in files if name.endswith(".1")]
pages = [name for name in files if name.endswith(".pages")]
binary = os.path.realpath(app)
# The same program, run from the installed layout's folder.
objects = {binary, os.path.realpath(installed)}

def functions_of(program):
    """Every function symbol with its extent, global and local alike, by address."""
    listing = subprocess.run(["nm", "--numeric-sort", "--print-size", "--defined-only", program],
                             capture_output=True, text=True, check=True).stdout
    found = []
    for entry in listing.splitlines():
        fields = entry.split()
        if len(fields) == 4 and fields[2] in "tTwW":
            found.append((int(fields[0], 16), int(fields[1], 16), fields[3]))
    return found

def holders(addresses, extents):
    """The names of the extents (start, size, name; sorted) holding the addresses, and how many
    addresses none holds."""
    starts = [extent[0] for extent in extents]
    names, outside = set(), 0
    for address in addresses:
        index = bisect.bisect_right(starts, address) - 1
        if index >= 0 and address < extents[index][0] + max(extents[index][1], 1):
            names.add(extents[index][2])
        else:
            outside += 1
    return names, outside

# Executed instruction addresses of the app's own object: with --compress-strings=no every
# "ob=" line names the object in full, and with --dump-instr=yes --compress-pos=no every cost line
# starts with the address of its instruction, relative to the object as the linker laid it out.
executed = set()
for dump in dumps:
    current = False
    with open(dump) as lines:
        for line in lines:
            if line.startswith("ob="):
                current = os.path.realpath(line[3:].strip()) in objects
            elif current and line.startswith("0x"):
                executed.add(int(line.split(maxsplit=1)[0], 16))
names, unknown = holders(executed, functions_of(binary))
if len(names) < 500:
    sys.exit(f"only {len(names)} functions of {binary} ran: were the dumps taken of the app?")
# The page traces' touches of the unmerged link: code first run on a page, and data read.
touched = {"x": set(), "r": set()}
for trace in pages:
    with open(trace) as lines:
        for line in lines:
            kind, address = line.split()
            touched[kind].add(int(address, 16))
traced, _ = holders(touched["x"], functions_of(unmerged))
# The map's input sections of the read-only data ("VMA LMA Size Align Out In Symbol"; an input
# section is indented by eight, under its output section), by address.
sections = []
output = None
entry = re.compile(r"\s*([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\d+ ( *)(\S.*)$")
with open(link_map) as lines:
    for line in lines:
        fields = entry.match(line)
        if not fields:
            continue
        if fields.group(3) == "":
            output = fields.group(4)
        elif len(fields.group(3)) == 8 and output in (".rodata.launch", ".rodata") and int(fields.group(2), 16) > 0:
            # "object:(section)"; the linker's own sections ("<internal>") are not the program's.
            section = fields.group(4).rsplit(":(", 1)
            if len(section) == 2 and not section[0].startswith("<internal>"):
                sections.append((int(fields.group(1), 16), int(fields.group(2), 16), section[1][:-1]))
sections.sort()
read, _ = holders(touched["r"], sections)
names |= traced
with open(order, "w") as file:
    file.write("".join(name + "\n" for name in sorted(names)))
with open(data, "w") as file:
    file.write("".join(name + "\n" for name in sorted(read)))
print(f"{order}: {len(names)} functions ({len(executed)} executed addresses, {unknown} outside any function;"
      f" {len(traced)} functions first run on a page)")
print(f"{data}: {len(read)} read-only data sections read ({len(touched['r'])} addresses)")
PY
