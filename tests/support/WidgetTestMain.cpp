#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QPalette>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/shell/CheckedButtonStyle.h"
#include "app/support/Symbols.h"
#include "core/foundation/ProgramExit.h"
#include "core/foundation/SyncWait.h"
#include "core/serving/SiteOwnedProcess.h"
#include "support/LoopbackPorts.h"
#include "support/QtMessageGuard.h"

// Widget tests need a full application object; without a display they draw offscreen.
int main(int argc, char **argv)
{
    kiv::ProgramExit::prepare();
    // A program whose tests place windows on the screen asks for a screen of a known size
    // (KIV_TEST_SCREEN_WIDTH x KIV_TEST_SCREEN_HEIGHT) instead of the platform's small default.
    QTemporaryDir screenFolder;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
#ifdef KIV_TEST_SCREEN_WIDTH
        const QString screenFile = screenFolder.filePath(QStringLiteral("screen.json"));
        QFile screen(screenFile);
        if (screen.open(QIODevice::WriteOnly)) {
            screen.write(
                QStringLiteral("{\"screens\": [{\"name\": \"test\", \"x\": 0, \"y\": 0, \"width\": %1, "
                               "\"height\": %2, \"logicalDpi\": 96, \"logicalBaseDpi\": 96, "
                               "\"dpr\": 1}]}")
                    .arg(KIV_TEST_SCREEN_WIDTH)
                    .arg(KIV_TEST_SCREEN_HEIGHT)
                    .toUtf8());
            screen.close();
            // A test rerun as another user inherits the platform's setting and reads the file too.
            constexpr QFile::Permissions readable = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
            QFile::setPermissions(screenFile, readable | QFile::WriteOwner);
            QFile::setPermissions(screenFolder.path(), readable | QFile::WriteOwner | QFile::ExeOwner |
                                                           QFile::ExeGroup | QFile::ExeOther);
            qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(screenFile));
        }
#endif
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
    }
    // The platform looks for the per-user runtime folder, which a bare test environment lacks; a
    // test rerun as another user inherits one that is not its own.
    QTemporaryDir runtime;
    const QString inherited = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (inherited.isEmpty() || QFileInfo(inherited).ownerId() != ::getuid()) {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    }
    // The site preview's web view renders in software, without Chromium's sandbox (which
    // refuses to run as root). Its shared GL context is made when the first is shown, as in the
    // app.
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS")) {
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu");
    }
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) {
        qputenv("QT_QUICK_BACKEND", "software");
    }
    QApplication application(argc, argv);
    // As the app does: the symbols come from the installed icon theme, and checked buttons are
    // drawn by the app's style in either palette.
    kiv::Symbols::installFallbackTheme(QApplication::palette());
    kiv::CheckedButtonStyle::install();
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
