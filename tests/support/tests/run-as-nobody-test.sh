#!/bin/sh
# run-as-nobody.sh with a build folder below a folder only root may enter: the program still
# runs, as nobody, and its arguments arrive unchanged.
#   run-as-nobody-test.sh RUN_AS_NOBODY
set -eu
if [ "$(id -u)" != 0 ]; then
    exit 77 # only root can start a run as nobody
fi
home=$(mktemp -d) # mode 0700, like a home folder on Debian 12
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/checkout/build"
cat > "$home/checkout/build/probe" <<'PROBE'
#!/bin/sh
printf '%s|%s|%s\n' "$(id -un)" "$1" "$2"
PROBE
chmod 0755 "$home/checkout/build/probe"
answer=$("$1" "$home/checkout/build/probe" 'two words' '--filter=*')
if [ "$answer" != 'nobody|two words|--filter=*' ]; then
    echo "unexpected answer: $answer" >&2
    exit 1
fi
