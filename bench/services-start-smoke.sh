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
flock 9
# The program inherits the locked descriptor and holds the lock until it ends.
if [ "$(id -u)" = 0 ]; then
    exec "$program" "$@" --benchmark_filter='^redis/'
fi
exec "$program" "$@"
