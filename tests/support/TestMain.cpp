#include <QCoreApplication>

#include <gtest/gtest.h>

// Coroutines run on the Qt event loop, so every test process needs an application object
// before the first test starts.
int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
