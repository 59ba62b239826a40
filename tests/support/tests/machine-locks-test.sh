#!/bin/sh
# Two test runs on one machine that want the same machine-wide lock, set up by kiv_lock_tests and
# kiv_long_tests in a small project of their own: the second run's test waits for the first's and
# names it, and its time limit counts from the moment it holds the lock, whichever of the two
# functions gave the limit first.
#   machine-locks-test.sh CMAKE CTEST PROBE SOURCE_DIR
set -eu
cmake=$1 ctest=$2 probe=$3 source=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/project" "$work/locks"
# The runs' locks stay in this folder, away from the machine's real test runs.
export KIV_TEST_PORT_LOCKS="$work/locks"
cat > "$work/project/CMakeLists.txt" <<PROJECT
cmake_minimum_required(VERSION 3.25)
project(machine_locks NONE)
enable_testing()
set(KIV_TEST_TIME_LIMIT 30)
include("$source/cmake/KivTestLocks.cmake")
# Added as GoogleTest's discovery adds them: by a script CTest reads, which leaves their names in a
# list, before the scripts of the functions.
file(WRITE "\${CMAKE_CURRENT_BINARY_DIR}/discovered.cmake" [=[
add_test(Holder "$probe" 6 "$work/held")
# Under a 3 s limit, after a wait of 5 s or more: a second of work, and 5 s of work.
add_test(Waiter "$probe" 1)
add_test(LongFirst "$probe" 5)
add_test(LockFirst "$probe" 5)
set(probe_quick Holder Waiter LongFirst LockFirst)
]=])
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "\${CMAKE_CURRENT_BINARY_DIR}/discovered.cmake")
kiv_long_tests(probe 3 "^(Waiter|LongFirst)\\\$")
kiv_lock_tests(probe kiv-probe "^(Holder|Waiter|LongFirst|LockFirst)\\\$")
kiv_long_tests(probe 3 "^LockFirst\\\$")
PROJECT
for run in first Waiter LongFirst LockFirst; do
    "$cmake" -S "$work/project" -B "$work/$run" >/dev/null
done

fail() {
    echo "$1" >&2
    for log in "$work"/*.log; do
        echo "--- $log" >&2
        cat "$log" >&2
    done
    exit 1
}
(cd "$work/first" && "$ctest" -V -R '^Holder$' >"$work/first.log" 2>&1) &
first=$!
waited=0
while [ ! -s "$work/held" ]; do
    waited=$((waited + 1))
    [ "$waited" -lt 300 ] || fail "the first run's test never held the lock"
    sleep 0.1
done
holder=$(cat "$work/held")
# Three more runs at once, one test each, which all meet the held lock.
runs=""
for test in Waiter LongFirst LockFirst; do
    (cd "$work/$test" && "$ctest" -V -R "^$test\$" >"$work/$test.log" 2>&1 || true) &
    runs="$runs $!"
done
wait "$first" || fail "the first run failed"
for run in $runs; do
    wait "$run"
done

for test in Waiter LongFirst LockFirst; do
    grep -q "waiting for kiv-probe, which a test of another run holds: pid $holder, $probe 6" "$work/$test.log" ||
        fail "$test did not wait for the other run's test, or did not name it"
done
grep -q "Waiter \.*   Passed" "$work/Waiter.log" || fail "the wait counted against the test's time limit"
for test in LongFirst LockFirst; do
    grep -q "$test \.*\*\*\*Timeout" "$work/$test.log" || fail "$test ran past its time limit"
done
