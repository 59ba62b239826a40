#!/bin/sh
# One iteration of the service-start benchmark for the test command. MariaDB and PostgreSQL refuse
# to start as root, so as root only Redis runs (bench/services-start.sh runs the rest as nobody).
# Each instance gets a loopback port of the test kit's own (tests/support/LoopbackPorts.h), so no
# lock of the engines' default ports is needed.
#   bench/services-start-smoke.sh PROGRAM [ARGUMENT ...]
set -e
program=$1
shift
if [ "$(id -u)" = 0 ]; then
    exec "$program" "$@" --benchmark_filter='^redis/'
fi
exec "$program" "$@"
