#include "core/serving/FolderChangeWake.h"

#include <memory>

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/foundation/SyncWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

/// Whether `wake` saw the folder change once `file` was written; a wake that no longer watches
/// waits out its whole limit and says false.
bool wokenBy(FolderChangeWake &wake, const QString &file)
{
    bool changed = false;
    const QMetaObject::Connection seen =
        QObject::connect(&wake, &FolderChangeWake::changed, [&changed] { changed = true; });
    test::writeFile(file, "x");
    syncWait(wake.wait(10s));
    QObject::disconnect(seen);
    return changed;
}

TEST(FolderChangeWake, EveryWaitOnAFolderWakesWhenItChangesAlsoAfterAnotherOnItEnded)
{
    const QTemporaryDir folder;
    auto first = std::make_unique<FolderChangeWake>(folder.path());
    FolderChangeWake second(folder.path());
    EXPECT_TRUE(wokenBy(*first, folder.filePath(QStringLiteral("a.sock"))));
    EXPECT_TRUE(wokenBy(second, folder.filePath(QStringLiteral("b.sock"))));
    // The folder's watch is shared: the one left keeps it.
    first.reset();
    EXPECT_TRUE(wokenBy(second, folder.filePath(QStringLiteral("c.sock"))));
    const QTemporaryDir other;
    FolderChangeWake elsewhere(other.path());
    EXPECT_TRUE(wokenBy(elsewhere, other.filePath(QStringLiteral("d.sock"))));
}

} // namespace
} // namespace kiv
