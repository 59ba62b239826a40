#include <gtest/gtest.h>

#include "support/Isolation.h"

// The namespaces are entered before GoogleTest or any test starts a thread, so that every thread
// and child of the test process shares them.
int main(int argc, char **argv)
{
    kiv::routing::test::enterPrivateNamespaces();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
