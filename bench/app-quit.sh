#!/usr/bin/env bash
# The app's quit as a user waits for it, with many linked sites and none running: KIV is started
# headless on a fresh copy of a data root holding N sites (bench/headless-app.sh's template), left
# until its first refresh has ended, then sent SIGTERM (what a logout, `kill` or the tray's Quit
# lead to); the figure is the time from the signal to the process's exit. The quit must grow no
# faster than the sites: the goal is under 1 s at 10,000 sites.
#   bench/app-quit.sh [build folder, default build/release] [runs per case, default 3] [site counts, default "100 1000 10000"]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
runs=${2:-3}
counts=${3:-100 1000 10000}
app=$build/src/app/KIV
. bench/headless-app.sh
require_programs "$app"
require_tools python3

work=$(mktemp -d /tmp/kiv-quit-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for count in $counts; do
    rm -rf "$work/template" "$work/projects"
    write_filled_template "$work" "$count"
    python3 - "$app" "$work" "$count" "$runs" <<'PY'
import os, shutil, signal, subprocess, sys, time
app, work, count, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
figures = []
for run in range(runs):
    root = os.path.join(work, f"root-{count}-{run}")
    shutil.copytree(os.path.join(work, "template"), root)
    # The app's settings beside the root, never the user's own.
    environment = dict(os.environ, KIV_HOME=root, XDG_CONFIG_HOME=root + "-config", QT_QPA_PLATFORM="offscreen",
                       QT_LOGGING_RULES="kiv.performance.info=true",
                       QT_MESSAGE_PATTERN="%{category}: %{message}")
    process = subprocess.Popen([app], env=environment, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 600
    for line in process.stderr:
        if line.startswith("kiv.performance: WorkspaceRefresh "):
            break
        if time.monotonic() > deadline:
            process.kill()
            sys.exit(f"the app with {count} sites did not finish its first refresh")
    signalled = time.monotonic()
    process.send_signal(signal.SIGTERM)
    for _ in process.stderr:
        pass
    process.wait()
    figures.append(time.monotonic() - signalled)
    shutil.rmtree(root)
figures.sort()
print(f"{count:>6} sites: quit min {figures[0]:.3f} s, median {figures[len(figures) // 2]:.3f} s, "
      f"max {figures[-1]:.3f} s ({runs} runs), load {open('/proc/loadavg').read().split()[0]}")
PY
done
