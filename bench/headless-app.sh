# Sourced by the benchmark scripts that drive the real app: the checks of what they need, the app
# started headless on a fresh data root (stopped and removed again when the script ends) and the
# static sites they measure against. Not a benchmark of its own.

# require_programs PROGRAM...: every program is built.
require_programs() {
    for program in "$@"; do
        [ -x "$program" ] || { echo "Build first: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
    done
}

# require_tools TOOL...: every tool is on PATH.
require_tools() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
    done
}

# start_headless_app APP NAME: starts APP offscreen on a fresh data root under a new folder
# /tmp/kiv-NAME-bench-*, sets `work`, KIV_HOME, `app_pid` and `socket`, and returns once the
# control socket is open.
start_headless_app() {
    work=$(mktemp -d "/tmp/kiv-$2-bench-XXXXXX")
    export KIV_HOME=$work/root
    QT_QPA_PLATFORM=offscreen "$1" > "$work/app.log" 2>&1 &
    app_pid=$!
    trap stop_headless_app EXIT
    socket=$KIV_HOME/control.sock
    for _ in $(seq 1 200); do [ -S "$socket" ] && break; sleep 0.05; done
    [ -S "$socket" ] || { echo "the app did not open $socket" >&2; cat "$work/app.log" >&2; exit 1; }
}

stop_headless_app() {
    kill -TERM "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
    rm -rf "$work"
}

# add_static_sites CLI COUNT: COUNT static sites site1..siteCOUNT, linked through the app.
add_static_sites() {
    mkdir -p "$work/projects"
    for index in $(seq 1 "$2"); do
        mkdir -p "$work/projects/site$index"
        echo "<p>$index</p>" > "$work/projects/site$index/index.html"
        "$1" site add "$work/projects/site$index" --name "site$index" > /dev/null
    done
}
