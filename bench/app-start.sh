#!/usr/bin/env bash
# The app's cold start as a user waits for it, started headless (offscreen, no tray, so the window
# is never on a screen) on a fresh data root each run:
#   1. no sites: from starting KIV to the first answered ping on its control socket (the socket
#      opens before the first load), to the first answered site list (which waits for the load),
#      and to the end of its first refresh;
#   2. 100 sites and 5 registered services (not running) written into the data root beforehand:
#      the same two moments, then `kiv sites` and `kiv services` must list all of them;
#   3. reused: the same 100 sites and 5 services on one data root that every run starts on again,
#      as a user's app starts (run 0 makes the root and is not a figure);
# then the resident memory of the app idling after its first refresh, beside a bare Qt Widgets
# program's (bench/bare-widgets-main.cpp: a shown main window with a list and a label).
# The end of the first refresh is the app's own "WorkspaceRefresh" line (logging category
# kiv.performance, switched on here), which it writes when the refresh has run its last step.
#   bench/app-start.sh [build folder, default build/release] [runs per case, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
runs=${2:-10}
app=$build/src/app/KIV
cli=$build/src/cli/kiv-cli
bare=$build/bench/kiv-bench-bare-widgets
. bench/headless-app.sh
require_programs "$app" "$cli" "$bare"
require_tools python3

work=$(mktemp -d /tmp/kiv-start-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

write_filled_template "$work"

# One run: starts the app on a fresh copy of the template (or an empty root), stamps the first
# answered ping and the refresh's end line as they happen, checks the lists, and with "memory"
# reads the app's resident memory after two idle seconds.
measure() { # <case: empty|filled> <run> <memory: yes|no>
    python3 - "$app" "$cli" "$work" "$@" <<'PY'
import json, os, shutil, signal, socket, subprocess, sys, threading, time
app, cli, work, case, run, memory = sys.argv[1:7]
root = os.path.join(work, f"root-{case}-{run}" if case != "reused" else "root-reused")
if case == "filled" or (case == "reused" and not os.path.exists(root)):
    shutil.copytree(os.path.join(work, "template"), root)
# The app's settings (window, page, selection) beside the root, never the user's own.
environment = dict(os.environ, KIV_HOME=root, XDG_CONFIG_HOME=root + "-config", QT_QPA_PLATFORM="offscreen",
                   QT_LOGGING_RULES="kiv.performance.info=true", QT_MESSAGE_PATTERN="%{category}: %{message}")
refreshed = threading.Event()
stamps = {}
log = []
start = time.monotonic()
process = subprocess.Popen([app], env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
def read():
    for line in process.stderr:
        log.append(line.rstrip("\n"))
        if line.startswith("kiv.performance: WorkspaceRefresh ") and "refresh" not in stamps:
            stamps["refresh"] = time.monotonic()
            refreshed.set()
threading.Thread(target=read, daemon=True).start()
def ping(path, command=b"ping", timeout=2):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.settimeout(timeout)
        connection.connect(path)
        connection.sendall(b'{"id":"A","command":"' + command + b'","arguments":{}}\n')
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = connection.recv(4096)
            if not chunk:
                break
            reply += chunk
        return b'"ok":true' in reply
path = os.path.join(root, "control.sock")
deadline = start + 60
while time.monotonic() < deadline and process.poll() is None:
    try:
        if ping(path):
            stamps["ping"] = time.monotonic()
            break
    except OSError:
        pass
    time.sleep(0.002)
# The first request that needs the loaded workspace: answered once the first load has ended.
try:
    if "ping" in stamps and ping(path, b"sites.list", 60):
        stamps["list"] = time.monotonic()
except OSError:
    pass
ok = refreshed.wait(max(0.0, deadline - time.monotonic()))
if "ping" not in stamps or "list" not in stamps or not ok:
    process.kill()
    sys.exit(f"{case} run {run}: the app did not answer or finish its refresh\n" + "\n".join(log))
figures = (f"first ping {(stamps['ping'] - start) * 1000:.0f} ms, first site list {(stamps['list'] - start) * 1000:.0f} ms, "
           f"first refresh ended {(stamps['refresh'] - start) * 1000:.0f} ms")
discoveries = [line.split(": ", 1)[1] for line in log
               if line.startswith(("kiv.performance: RuntimeDiscovery", "kiv.performance: ServiceDiscovery",
                                    "kiv.performance: ProjectDiscovery"))]
figures += " (" + ", ".join(discoveries) + ")"
if case in ("filled", "reused"):
    listed = {}
    for command in ("sites", "services"):
        answer = subprocess.run([cli, command, "--json"], env=environment, capture_output=True, text=True, check=True)
        listed[command] = len(json.loads(answer.stdout)["data"])
    if listed != {"sites": 100, "services": 5}:
        process.kill()
        sys.exit(f"{case} run {run}: the app lists {listed}, not 100 sites and 5 services")
    figures += f"; lists {listed['sites']} sites and {listed['services']} services"
print(f"{case} run {run}: {figures}", flush=True)
if memory == "yes":
    time.sleep(2)
    with open(f"/proc/{process.pid}/status") as status:
        rss = next(line.split()[1] for line in status if line.startswith("VmRSS"))
    print(f"{case}: app resident after its first refresh, idle: {int(rss) / 1024:.1f} MB")
process.send_signal(signal.SIGTERM)
process.wait(timeout=30)
if case != "reused":
    shutil.rmtree(root, ignore_errors=True)
PY
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
measure reused 0 no
for case in empty filled reused; do
    for run in $(seq 1 "$runs"); do
        measure "$case" "$run" "$([ "$run" = "$runs" ] && echo yes || echo no)"
    done
done

QT_QPA_PLATFORM=offscreen "$bare" > /dev/null 2>&1 &
bare_pid=$!
sleep 2
echo "bare Qt Widgets program resident, idle: $(awk '/VmRSS/ {printf "%.1f MB", $2 / 1024}' /proc/$bare_pid/status)"
kill -TERM "$bare_pid"
wait "$bare_pid" || true
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
