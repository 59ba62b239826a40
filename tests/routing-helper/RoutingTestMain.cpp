#include <cstdlib>

#include <gtest/gtest.h>

#include "support/Isolation.h"

// The namespaces are entered before GoogleTest or any test starts a thread, so that every thread
// and child of the test process shares them.
int main(int argc, char **argv)
{
    kiv::routing::test::enterPrivateNamespaces();
    // The helper and the tools the tests start must reach only the system bus a test starts on
    // its private /run, never one the environment names.
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
