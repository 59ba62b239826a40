#include <QCoreApplication>

#include <gtest/gtest.h>

#include "core/foundation/ProgramExit.h"
#include "core/foundation/SyncWait.h"
#include "core/serving/SiteOwnedProcess.h"
#include "support/LoopbackPorts.h"
#include "support/QtMessageGuard.h"

// Coroutines run on the Qt event loop, so every test process needs an application object
// before the first test starts.
int main(int argc, char **argv)
{
    kiv::ProgramExit::prepare();
    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    kiv::test::failOnQtWarnings();
    kiv::test::holdMachineLocks();
    const int result = RUN_ALL_TESTS();
    // A process a test stopped last may still be in its grace period: as the app's quit does, the
    // program ends only once that stop is over, so nothing it stopped outlives it.
    kiv::syncWait(kiv::SiteOwnedProcess::waitForPendingStops());
    // What the tests handed to deleteLater after their last event loop (a download session's
    // connections) goes now, and its thread ends before the exit handlers run.
    kiv::ProgramExit::settle();
    return kiv::test::qtWarningsOutsideTests() > 0 ? 1 : result;
}
