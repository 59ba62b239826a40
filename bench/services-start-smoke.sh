#!/bin/sh
# One iteration of the service-start benchmark for the test command. MariaDB and PostgreSQL refuse
# to start as root, so as root only Redis runs (bench/services-start.sh runs the rest as nobody).
#   bench/services-start-smoke.sh PROGRAM [ARGUMENT ...]
program=$1
shift
if [ "$(id -u)" = 0 ]; then
    exec "$program" "$@" --benchmark_filter='^redis/'
fi
exec "$program" "$@"
