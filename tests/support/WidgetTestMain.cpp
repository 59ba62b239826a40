#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/QtMessageGuard.h"

// Widget tests need a full application object; without a display they draw offscreen.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // The platform looks for the per-user runtime folder, which a bare test environment lacks.
    QTemporaryDir runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    }
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    kiv::test::failOnQtWarnings();
    const int result = RUN_ALL_TESTS();
    return kiv::test::qtWarningsOutsideTests() > 0 ? 1 : result;
}
