#!/bin/sh
# Runs a test program as the user nobody when started by root, from a copy in a private
# temporary folder of nobody's: the checkout may lie below a folder that nobody cannot enter
# (a home folder of mode 0700). Started by anyone else, it runs the program as it is.
#   run-as-nobody.sh PROGRAM [ARGUMENT ...]
set -eu
program=$1
shift
if [ "$(id -u)" != 0 ]; then
    exec "$program" "$@"
fi
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
copy="$folder/$(basename "$program")"
cp "$program" "$copy"
chown -R nobody:nogroup "$folder"
cd "$folder"
status=0
runuser -u nobody -- "$copy" "$@" || status=$?
exit "$status"
