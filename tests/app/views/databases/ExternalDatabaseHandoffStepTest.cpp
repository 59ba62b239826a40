// The connect wizard's hand-over check on its own, over stand-in installations on disk: a row per
// server with what the check found, compatibility before stopping, and the hand-off once every
// server is stopped.
#include "app/views/databases/ExternalDatabaseHandoffStep.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTcpServer>

#include <gtest/gtest.h>

#include "DatabaseViewTesting.h"
#include "ModelInHome.h"
#include "app/shell/AreaContexts.h"
#include "core/externaldb/StoppedInstallation.h"
#include "core/foundation/Run.h"
#include "support/EventWait.h"
#include "support/LoopbackPorts.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

QString handoffRowNameOf(const ExternalDatabaseConnection &server)
{
    return u"handoff-"_s + server.id.toString(QUuid::WithoutBraces).toUpper();
}

/// The error the row of `server` shows; none when it shows none.
std::optional<QString> handoffRowErrorOf(const QWidget &step, const ExternalDatabaseConnection &server)
{
    auto *row = step.findChild<QWidget *>(handoffRowNameOf(server));
    EXPECT_NE(row, nullptr) << "no row for " << server.name.toStdString();
    if (row == nullptr) {
        return std::nullopt;
    }
    auto *error = row->findChild<QLabel *>(u"handoffError"_s);
    return error->isVisibleTo(&step) ? std::optional<QString>(error->text()) : std::nullopt;
}

struct HandoffFixture
{
    HandoffFixture()
        : step(databaseSheetContextOf(home.model()), operation)
    {
        QObject::connect(
            &step, &ExternalDatabaseHandoffStep::handedOff, &step,
            [this](const std::optional<ExternalDatabaseConnection> &first) { handedOff.push_back(first); });
        QObject::connect(
            &step, &ExternalDatabaseHandoffStep::serversRefreshed, &step,
            [this](const std::vector<ExternalDatabaseConnection> &servers) { refreshed = servers; });
        step.show();
    }

    /// Runs a check of `servers` to its end and renders them.
    void checkToTheEnd(const std::vector<ExternalDatabaseConnection> &servers, bool verifyStopped)
    {
        step.check(servers, verifyStopped);
        ASSERT_TRUE(test::waitUntil([&] { return !operation.isRunning(); }));
        step.render(servers);
    }

    test::ModelInHome home;
    ExternalDatabaseWizardOperation operation;
    ExternalDatabaseHandoffStep step;
    std::vector<std::optional<ExternalDatabaseConnection>> handedOff;
    /// The servers as the last check read them again.
    std::optional<std::vector<ExternalDatabaseConnection>> refreshed;
};

TEST(ExternalDatabaseHandoffStep, AnUnreadableInstallationBlocksTheHandOffUntilOnlyReadableOnesRemain)
{
    HandoffFixture f;
    const test::StoppedInstallation postgres(ServiceKind::postgresql, u"postgres"_s, u"16.4"_s);
    const ExternalDatabaseConnection readable = postgres.connection(test::freeLoopbackPort());
    ExternalDatabaseConnection unlocated = postgres.connection(test::freeLoopbackPort());
    unlocated.name = u"Lost Postgres"_s;
    unlocated.recoverySource.reset();

    f.step.render({readable, unlocated});
    const QString checking = u"KIV checks each data folder and matching database engine. Your existing "
                             u"servers can stay running during this check."_s;
    EXPECT_TRUE(test::shownTexts(f.step).contains(checking));
    EXPECT_EQ(handoffRowErrorOf(f.step, readable), std::nullopt);

    f.checkToTheEnd({readable, unlocated}, false);
    EXPECT_FALSE(f.step.isCompatible());
    EXPECT_EQ(f.handedOff.size(), 0u);
    EXPECT_EQ(f.refreshed, (std::vector<ExternalDatabaseConnection>{readable, unlocated}))
        << "the check read the servers again";
    EXPECT_EQ(handoffRowErrorOf(f.step, readable), std::nullopt);
    EXPECT_EQ(handoffRowErrorOf(f.step, unlocated),
              u"KIV could not locate Lost Postgres’s data folder and matching engine. Choose Back and "
              u"Scan Again to refresh its installation details."_s);
    const QStringList texts = test::shownTexts(f.step);
    EXPECT_TRUE(texts.contains(checking));
    EXPECT_TRUE(texts.contains(u"Resolve any installation issues shown above, then choose Check Again."_s));

    // Without the unreadable one the check passes, and the step asks for the servers to be stopped.
    f.checkToTheEnd({readable}, false);
    EXPECT_TRUE(f.step.isCompatible());
    EXPECT_EQ(f.handedOff.size(), 0u) << "compatibility alone hands nothing over";
    auto *gone = f.step.findChild<QWidget *>(handoffRowNameOf(unlocated));
    EXPECT_TRUE(gone == nullptr || !gone->isVisibleTo(&f.step)) << "its row went with it";
    EXPECT_TRUE(
        f.step.findChild<QLabel *>(u"handoffInstruction"_s)->text().startsWith(u"Pause the applications"_s));
}

TEST(ExternalDatabaseHandoffStep,
     AServerStillListeningIsRefusedAndOnceStoppedTheStepHandsOffTheRefreshedServers)
{
    HandoffFixture f;
    const test::StoppedInstallation postgres(ServiceKind::postgresql, u"postgres"_s, u"16.4"_s);
    const int busyPort = test::freeLoopbackPort();
    const ExternalDatabaseConnection server = postgres.connection(busyPort);
    f.checkToTheEnd({server}, false);
    ASSERT_TRUE(f.step.isCompatible());

    {
        QTcpServer listener;
        ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, static_cast<quint16>(busyPort)));
        f.checkToTheEnd({server}, true);
        EXPECT_EQ(f.handedOff.size(), 0u);
        EXPECT_TRUE(f.step.isCompatible()) << "a running server is not an incompatible one";
        EXPECT_EQ(handoffRowErrorOf(f.step, server),
                  u"Port %1 is still in use. Stop Ruru’s database services, quit that app, and choose Done, "
                  u"Continue again. KIV will keep this same port."_s.arg(busyPort));
    }

    f.checkToTheEnd({server}, true);
    ASSERT_EQ(f.handedOff.size(), 1u);
    EXPECT_EQ(f.handedOff.front(), server) << "the first of the servers as read again";
    EXPECT_EQ(handoffRowErrorOf(f.step, server), std::nullopt);
    EXPECT_TRUE(test::shownTexts(f.step).contains(u"Stopped"_s));
}

TEST(ExternalDatabaseHandoffStep, ACheckWaitsForTheRunningOperationAndACancelledOneHandsNothingOff)
{
    HandoffFixture f;
    const test::StoppedInstallation postgres(ServiceKind::postgresql, u"postgres"_s, u"16.4"_s);
    const ExternalDatabaseConnection server = postgres.connection(test::freeLoopbackPort());
    QSignalSpy changed(&f.step, &ExternalDatabaseHandoffStep::changed);

    // Another step's operation runs: the check does not start beside it.
    const ExternalDatabaseWizardOperation::Handle other = f.operation.begin();
    f.step.check({server}, true);
    EXPECT_EQ(f.operation.ended(), other.ended);
    f.operation.end(other);

    EXPECT_EQ(f.step.lastCheck(), nullptr) << "the refused check is no run to show";
    f.step.check({server}, true);
    ASSERT_TRUE(f.operation.isRunning());
    const std::shared_ptr<kiv::Run> shown = f.step.lastCheck();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->progressText(), u"Checking servers…"_s) << "the wizard's footer shows the check's line";
    f.operation.cancel();
    ASSERT_TRUE(test::waitUntil([&] { return !f.operation.isRunning(); }));
    EXPECT_EQ(f.step.lastCheck(), shown) << "kept once it has ended";
    ASSERT_TRUE(shown->outcome());
    EXPECT_TRUE(shown->outcome()->cancelled);
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(f.handedOff.size(), 0u);
    EXPECT_FALSE(f.step.isCompatible());
}

} // namespace
} // namespace kiv
