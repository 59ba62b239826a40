# The CTest properties of the tests that hold locks or run long: the functions write scripts that
# CTest reads after the discovered tests (tests/CMakeLists.txt), so they apply to the test lists
# GoogleTest's discovery leaves in <target>_quick and <target>_slow.

# The time limit of a test that names none of its own: the test presets' timeout.
if(NOT DEFINED KIV_TEST_TIME_LIMIT)
    set(KIV_TEST_TIME_LIMIT 300)
endif()
# How long a test may wait for its machine-wide locks: no limit in practice. Its own limit starts
# once it holds them.
set(KIV_TEST_LOCK_WAIT_LIMIT 86400)
# The line the test main prints once the test holds its machine-wide locks
# (tests/support/LoopbackPorts.h); CTest restarts the test's clock there. CTest matches the whole
# output so far, so the pattern is not anchored: a wait's lines come first.
set(KIV_TEST_LOCKS_HELD_LINE "holding the machine locks ")

# kiv_lock_tests(<target> <lock> <regex>): the discovered tests of <target> whose names match
# <regex> hold the CTest resource <lock>, so tests sharing a lock run one at a time, and the
# machine-wide lock of the same name, so a second run on the machine waits as well. For tests
# whose fresh data roots would pick the same fixed ports at once. Such a test's time limit counts
# from the moment it holds the machine-wide lock: a wait for another run is not its time. A later
# call for the same test replaces the locks of an earlier one.
function(kiv_lock_tests target lock regex)
    # One script per call, so that several calls for one target and lock all hold.
    string(MD5 pattern "${regex}")
    string(MAKE_C_IDENTIFIER "${target}-${lock}-${pattern}" name)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.cmake)
    # The same names as machine-wide locks, which a second test run on the machine waits for too
    # (tests/support/LoopbackPorts.h).
    string(REPLACE ";" "," machine_locks "${lock}")
    # The tests that start real database servers hold one lock and so run one after another: on
    # two cores their chain alone takes about a third of the suite's test time. They start first
    # (after the long tests), so the chain runs beside the rest of the suite instead of ending it.
    set(cost "")
    if("kiv-database-servers" IN_LIST lock)
        set(cost "
        if(NOT DEFINED \"kiv_limit_\${kiv_test}\")
            set_tests_properties(\${kiv_test} PROPERTIES COST 50000)
        endif()")
    endif()
    # A limit kiv_long_tests gave the test, whichever of the two scripts CTest reads first.
    file(WRITE ${script} "foreach(kiv_test IN LISTS ${target}_slow ${target}_quick)
    if(kiv_test MATCHES [=[${regex}]=])
        set(\"kiv_locked_\${kiv_test}\" TRUE)
        set(kiv_limit ${KIV_TEST_TIME_LIMIT})
        if(DEFINED \"kiv_limit_\${kiv_test}\")
            set(kiv_limit \"\${kiv_limit_\${kiv_test}}\")
        endif()
        set_tests_properties(\${kiv_test} PROPERTIES RESOURCE_LOCK \"${lock}\"
            ENVIRONMENT \"KIV_TEST_MACHINE_LOCKS=${machine_locks}\"
            TIMEOUT ${KIV_TEST_LOCK_WAIT_LIMIT}
            TIMEOUT_AFTER_MATCH \"\${kiv_limit};${KIV_TEST_LOCKS_HELD_LINE}\")${cost}
    endif()
endforeach()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# kiv_long_tests(<target> <seconds> <regex>): the discovered tests of <target> whose names match
# <regex> get <seconds> as their time limit instead of the suite's default, and start first, so a
# test that compiles a large program for real neither hits the default limit nor ends the run.
function(kiv_long_tests target seconds regex)
    string(MD5 pattern "${regex}")
    string(MAKE_C_IDENTIFIER "${target}-long-${pattern}" name)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.cmake)
    file(WRITE ${script} "foreach(kiv_test IN LISTS ${target}_slow ${target}_quick)
    if(kiv_test MATCHES [=[${regex}]=])
        set(\"kiv_limit_\${kiv_test}\" ${seconds})
        if(DEFINED \"kiv_locked_\${kiv_test}\")
            set_tests_properties(\${kiv_test} PROPERTIES
                TIMEOUT_AFTER_MATCH \"${seconds};${KIV_TEST_LOCKS_HELD_LINE}\" COST 100000)
        else()
            set_tests_properties(\${kiv_test} PROPERTIES TIMEOUT ${seconds} COST 100000)
        endif()
    endif()
endforeach()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
