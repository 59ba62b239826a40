#!/bin/sh
# One iteration of the service-start benchmark for the test command. MariaDB and PostgreSQL refuse
# to start as root, so as root only Redis runs (bench/services-start.sh runs the rest as nobody).
# The benchmark lets the registry choose each port, so its servers start on the engines' default
# ports: it holds the tests' machine-wide lock of those ports (tests/support/LoopbackPorts.h), which
# a test of a second run on the machine waits for as well.
#   bench/services-start-smoke.sh PROGRAM [ARGUMENT ...]
set -e
program=$1
shift
locks=${KIV_TEST_PORT_LOCKS:-/tmp/kiv-test-ports}
if mkdir "$locks" 2>/dev/null; then
    chmod 1777 "$locks"
fi
lock="$locks/machine-kiv-default-service-ports.lock"
# Created as the test kit creates it; an existing file is opened without creating it, which the
# kernel refuses for another user's file in a sticky folder.
if [ ! -e "$lock" ]; then
    (umask 0333 && : >>"$lock") 2>/dev/null || true
fi
exec 9<"$lock"
# As a test waits for its machine-wide locks (tests/support/LoopbackPorts.h): without a limit,
# naming the holder at once and then every minute, and the time limit starts once the lock is held.
if ! flock -n 9; then
    inode=$(stat -c %i "$lock")
    minutes=0
    while :; do
        pid=$(awk -v inode=":$inode" '$2 == "FLOCK" && substr($6, length($6) - length(inode) + 1) == inode { print $5; exit }' /proc/locks)
        holder=""
        if [ -n "$pid" ]; then
            holder=": pid $pid, $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | sed 's/ *$//')"
        fi
        since=""
        if [ "$minutes" -gt 0 ]; then
            since=" ($minutes min so far)"
        fi
        echo "waiting for kiv-default-service-ports, which a test of another run holds$holder$since" >&2
        if flock -w 60 9; then
            break
        fi
        minutes=$((minutes + 1))
    done
fi
echo "holding the machine locks kiv-default-service-ports: the test's time limit starts now" >&2
# The program inherits the locked descriptor and holds the lock until it ends.
if [ "$(id -u)" = 0 ]; then
    exec "$program" "$@" --benchmark_filter='^redis/'
fi
exec "$program" "$@"
