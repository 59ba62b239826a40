# Sourced by the benchmark scripts that drive the real app (and by scripts/update-launch-order.sh):
# the checks of what they need, the app started headless on a fresh data root (stopped and removed
# again when the script ends), the static sites they measure against and the data root with 100
# sites and 5 services the app's start is measured with. Not a benchmark of its own.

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

# start_headless_app APP NAME [SITES]: starts APP offscreen on a fresh data root under a new folder
# /tmp/kiv-NAME-bench-*, sets `work`, KIV_HOME, `app_pid` and `socket`, and returns once the
# control socket is open. The app's settings (window size, page, selection) are kept in the
# folder too, so what the user's own settings say changes neither the run nor them. With SITES
# the root holds that many linked sites of write_filled_template's form (and its 5 services)
# before the app starts.
start_headless_app() {
    work=$(mktemp -d "/tmp/kiv-$2-bench-XXXXXX")
    export KIV_HOME=$work/root XDG_CONFIG_HOME=$work/config
    if [ -n "${3:-}" ]; then
        write_filled_template "$work" "$3"
        mv "$work/template" "$KIV_HOME"
    fi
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

# write_filled_template WORK [SITES]: WORK/template, a data root with SITES (default 100) linked sites (half static, half
# PHP, each with its own project folder under WORK/projects, outside the parked projects folder, so
# none starts automatically) and 5 registered services (not installed, not started automatically),
# in the form the app writes sites.json and services.json; dates are seconds since 2001-01-01 UTC
# as the app stores them.
write_filled_template() {
    python3 - "$1" "${2:-100}" <<'PY'
import json, os, sys, uuid
work = sys.argv[1]
count = int(sys.argv[2])
template = os.path.join(work, "template")
os.makedirs(template, mode=0o700)
sites = []
for index in range(1, count + 1):
    static = index % 2 == 1
    folder = os.path.join(work, "projects", f"site{index}")
    os.makedirs(folder)
    with open(os.path.join(folder, "index.html" if static else "index.php"), "w") as page:
        page.write(f"<p>{index}</p>\n" if static else f"<?php echo {index};\n")
    sites.append({
        "aliases": [], "automaticDebugging": False, "certificateSource": "generated",
        "createdAt": 819000000.5 + index, "debugEnabled": False, "detectPhpStormBreakpoints": False,
        "directoryListing": False, "frontController": "index.php", "httpsEnabled": False,
        "id": str(uuid.uuid4()).upper(), "isFavorite": False,
        "kind": "staticSite" if static else "php", "localHost": "localhost", "name": f"site{index}",
        "nodeScript": "dev", "path": folder, "phpWorkers": 4, "port": 8100 + index,
        "profileEnabled": False, "responseHeaders": {}, "spaFallback": False, "spxEnabled": False,
    })
registry = {"automaticStartupDisabledFolders": [], "defaultProjectFolderConfigured": False,
            "excludedPaths": [], "parkedDirectories": [], "sites": sites}
services = []
for kind, name, port, second in [("mariaDB", "MariaDB", 3306, None), ("postgresql", "PostgreSQL", 5432, None),
                                 ("redis", "Redis", 6379, None), ("mailpit", "Mailpit", 8025, 1025),
                                 ("meilisearch", "Meilisearch", 7700, None)]:
    record = {"autoStart": False, "createdAt": 819000200.25, "id": str(uuid.uuid4()).upper(), "kind": kind,
              "managedUsername": "kiv", "name": name, "port": port, "tlsEnabled": False,
              "usesPrivateDatabaseCredentials": False, "version": "Default"}
    if second:
        record["secondaryPort"] = second
    services.append(record)
for name, document, mode in [("sites.json", registry, 0o600), ("services.json", services, 0o644)]:
    path = os.path.join(template, name)
    with open(path, "w") as file:
        file.write(json.dumps(document, indent=2, sort_keys=True).replace("/", "\\/") + "\n")
    os.chmod(path, mode)
PY
}
