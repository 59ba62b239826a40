// The connect wizard's reading of the server in its form on its own, against a connection manager
// whose test answers as the case says, over a stand-in installation whose own client serves it (so
// nothing is installed first): what a test answered or why it failed, and a read that stops
// counting once it is cancelled, forgotten or cleaned up.
#include "app/views/databases/ExternalDatabaseServerRead.h"

#include <QTimer>
#include <qcoro/qcorosignal.h>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/shell/AreaContexts.h"
#include "core/externaldb/MemoryVault.h"
#include "core/externaldb/StoppedInstallation.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Run.h"
#include "support/EventWait.h"
#include "support/LoopbackPorts.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString refusal = u"Access denied for user “shop”."_s;

struct ServerReadFixture
{
    ServerReadFixture()
        : context(databaseSheetContextOf(home.model()))
        , connections(context.root, std::make_unique<test::MemoryVault>(passwords, refuseVault),
                      [this](ExternalDatabaseConnection, QString password, QString,
                             CancellationToken) -> QCoro::Task<ExternalDatabaseProbe> {
                          if (held) {
                              co_await qCoro(&gate, &QTimer::timeout);
                          }
                          if (password != u"right"_s) {
                              throw KIVError(refusal);
                          }
                          co_return ExternalDatabaseProbe{u"16.4"_s, {u"shop"_s}};
                      })
        , read(withConnections(), operation)
    {
        test::write(installation.folder.filePath(u"bin/psql"_s), "#!/bin/sh\n", test::executable);
        gate.setSingleShot(true);
        QObject::connect(&read, &ExternalDatabaseServerRead::tested, &read, [this] { ++tested; });
        QObject::connect(&read, &ExternalDatabaseServerRead::snapshotTaken, &read, [this] { ++snapshots; });
        QObject::connect(&read, &ExternalDatabaseServerRead::failed, &read,
                         [this](const std::optional<QString> &failure) { failures.push_back(failure); });
    }

    DatabaseSheetContext withConnections()
    {
        DatabaseSheetContext own = context;
        own.connections = connections;
        return own;
    }

    /// Lets a held test answer.
    void release() { gate.start(0); }

    test::ModelInHome home;
    DatabaseSheetContext context;
    std::map<QUuid, QString> passwords;
    bool refuseVault = false;
    bool held = false;
    QTimer gate;
    ExternalDatabaseManager connections;
    ExternalDatabaseWizardOperation operation;
    ExternalDatabaseServerRead read;
    const test::StoppedInstallation installation{ServiceKind::postgresql, u"postgres"_s, u"16.4"_s};
    const ExternalDatabaseConnection server = installation.connection(test::freeLoopbackPort());
    int tested = 0;
    int snapshots = 0;
    std::vector<std::optional<QString>> failures;
};

TEST(ExternalDatabaseServerRead, ATestKeepsWhatTheServerAnsweredOrEndsWithTheSentenceOfItsRefusal)
{
    struct Case
    {
        const char *label;
        QString password;
        std::optional<QString> version;
        std::vector<std::optional<QString>> failures;
    };
    const Case cases[] = {
        {"answered", u"right"_s, u"16.4"_s, {}},
        {"refused", u"wrong"_s, std::nullopt, {refusal}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ServerReadFixture f;
        f.held = true;
        f.read.start(f.server, c.password, false);
        ASSERT_TRUE(f.operation.isRunning()) << "the read is the wizard's running operation";
        const std::shared_ptr<kiv::Run> shown = f.read.running();
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->progressText(), u"Preparing source…"_s) << "the footer's line";
        EXPECT_EQ(f.tested + f.failures.size(), 0u) << "nothing is said before the server answers";
        f.release();
        ASSERT_TRUE(test::waitUntil([&] { return !f.operation.isRunning(); }));
        EXPECT_EQ(f.read.running(), nullptr);
        EXPECT_FALSE(f.read.isInstallingClient()) << "the installation's own client served it";
        EXPECT_EQ(f.tested, c.version ? 1 : 0);
        EXPECT_EQ(f.failures, c.failures);
        EXPECT_EQ(f.read.probe() ? std::optional(f.read.probe()->version) : std::nullopt, c.version);
        EXPECT_EQ(f.read.source(), nullptr) << "a test takes no snapshot";
        EXPECT_EQ(f.snapshots, 0);
    }
}

TEST(ExternalDatabaseServerRead, ACancelledReadEndsWithoutASentenceAndOneForgottenOrCleanedUpSaysNothing)
{
    ServerReadFixture f;
    f.held = true;

    // Cancel while the server has not answered: the read ends the operation, with no sentence.
    f.read.start(f.server, u"right"_s, false);
    f.operation.cancel();
    f.release();
    ASSERT_TRUE(test::waitUntil([&] { return !f.operation.isRunning(); }));
    EXPECT_EQ(f.failures, (std::vector<std::optional<QString>>{std::nullopt}));
    EXPECT_EQ(f.tested, 0);
    EXPECT_EQ(f.read.probe(), std::nullopt) << "a cancelled test answered nothing";

    // The form changed while it ran (the wizard abandons its operation): the answer that comes
    // after no longer counts.
    f.failures.clear();
    f.read.start(f.server, u"right"_s, false);
    std::shared_ptr<bool> ended = f.operation.ended();
    f.operation.abandon();
    f.read.forget();
    EXPECT_EQ(f.read.running(), nullptr) << "the footer no longer follows it";
    f.release();
    ASSERT_TRUE(test::waitUntil([&] { return *ended; }));
    EXPECT_EQ(f.tested, 0);
    EXPECT_TRUE(f.failures.empty());
    EXPECT_EQ(f.read.probe(), std::nullopt);

    // The wizard closes while a read runs: the clean-up cancels it and the late end says nothing.
    f.read.start(f.server, u"right"_s, false);
    ended = f.operation.ended();
    f.read.cleanUp({});
    f.release();
    ASSERT_TRUE(test::waitUntil([&] { return *ended; }));
    EXPECT_EQ(f.tested, 0);
    EXPECT_TRUE(f.failures.empty());
    EXPECT_EQ(f.read.probe(), std::nullopt);
}

} // namespace
} // namespace kiv
