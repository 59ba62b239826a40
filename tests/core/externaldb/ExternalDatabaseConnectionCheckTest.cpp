#include "core/externaldb/connections/ExternalDatabaseConnectionCheck.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "MemoryVault.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "support/RunWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// A saved connection whose password the vault holds unless `password` is none, and a checker
/// that lets "right" in, counts its tests and pulls the check's cancellation when asked to.
class ConnectionCheckFixture : public ::testing::Test
{
protected:
    ExternalDatabaseConnection saved(std::optional<QString> password)
    {
        m_manager = std::make_unique<ExternalDatabaseManager>(
            DataRoot(m_root.path()), std::make_unique<test::MemoryVault>(m_store, m_refuse),
            [this](ExternalDatabaseConnection, QString given, QString,
                   CancellationToken) -> QCoro::Task<ExternalDatabaseProbe> {
                ++m_tests;
                if (m_cancelDuringTest) {
                    m_cancel.cancel();
                }
                if (given != u"right"_s) {
                    throw KIVError(u"Access denied for shop with "_s + given + u"."_s);
                }
                co_return ExternalDatabaseProbe{u"10.11.6"_s, {u"shop"_s, u"blog"_s}};
            });
        const ExternalDatabaseConnection connection = ExternalDatabaseConnection::make(
            QUuid::createUuid(), u"Shop"_s, ServiceKind::mariaDB, u"127.0.0.1"_s, 3307, std::nullopt,
            std::nullopt, std::nullopt, u"Local"_s);
        syncWait(m_manager->save(connection, password, password.has_value()));
        return connection;
    }

    QTemporaryDir m_root;
    std::map<QUuid, QString> m_store;
    bool m_refuse = false;
    std::unique_ptr<ExternalDatabaseManager> m_manager;
    CancellationToken m_cancel;
    bool m_cancelDuringTest = false;
    int m_tests = 0;
};

TEST_F(ConnectionCheckFixture, SignsInWithTheSavedPasswordAndKeepsWhatTheTestFound)
{
    const ExternalDatabaseConnection connection = saved(u"right"_s);
    ExternalDatabaseConnectionCheck run(m_manager.get(), connection, m_cancel);
    int progressed = 0;
    int finished = 0;
    QObject::connect(&run, &ExternalDatabaseConnectionCheck::progressChanged, [&progressed, &run] {
        if (run.password() && !run.outcome()) {
            ++progressed;
        }
    });
    QObject::connect(&run, &ExternalDatabaseConnectionCheck::finished, [&finished] { ++finished; });
    const RunOutcome outcome = test::awaitRun(run);
    test::awaitRun(run);
    test::awaitWithin(run.wait());
    EXPECT_EQ(run.password(), u"right"_s);
    ASSERT_TRUE(run.probe().has_value());
    EXPECT_EQ(run.probe()->databases, (QStringList{u"shop"_s, u"blog"_s}));
    EXPECT_EQ(outcome.failure, std::nullopt);
    EXPECT_FALSE(run.needsPassword());
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_TRUE(run.isFinished());
    EXPECT_EQ(progressed, 1) << "the password was read once";
    EXPECT_EQ(finished, 1) << "a second run does nothing";
    EXPECT_EQ(m_tests, 1);
    EXPECT_EQ(m_manager->session(connection)->second, u"right"_s) << "the manager keeps the working sign-in";
}

TEST_F(ConnectionCheckFixture, WithoutAKnownPasswordAsksForOneAndTestsNothing)
{
    ExternalDatabaseConnectionCheck run(m_manager.get(), saved(std::nullopt), m_cancel);
    int progressed = 0;
    QObject::connect(&run, &ExternalDatabaseConnectionCheck::progressChanged,
                     [&progressed, &run] { progressed += run.password() ? 1 : 0; });
    const RunOutcome outcome = test::awaitRun(run);
    EXPECT_TRUE(run.needsPassword());
    EXPECT_EQ(run.password(), std::nullopt);
    EXPECT_EQ(run.probe(), std::nullopt);
    EXPECT_EQ(outcome.failure, std::nullopt);
    EXPECT_TRUE(run.isFinished());
    EXPECT_EQ(progressed, 0);
    EXPECT_EQ(m_tests, 0);
}

TEST_F(ConnectionCheckFixture, AFailedTestSaysWhyWithoutThePasswordAndACancelledOneSaysNothing)
{
    struct Case
    {
        const char *label;
        QString password;
        bool cancelDuringTest;
        std::optional<QString> failure;
    };
    const Case cases[] = {
        {"a refused password", u"wrong"_s, false, u"Access denied for shop with [redacted]."_s},
        {"a result after the cancellation is dropped", u"right"_s, true, std::nullopt},
        {"a failure while cancelling counts as the cancellation", u"wrong"_s, true, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        m_cancel = CancellationToken();
        m_cancelDuringTest = c.cancelDuringTest;
        ExternalDatabaseConnectionCheck run(m_manager.get(), saved(c.password), m_cancel);
        const RunOutcome outcome = test::awaitRun(run);
        EXPECT_EQ(run.password(), c.password) << "read before the test";
        EXPECT_EQ(run.probe(), std::nullopt);
        EXPECT_EQ(outcome.failure, c.failure);
        EXPECT_EQ(outcome.cancelled, c.cancelDuringTest);
        EXPECT_TRUE(run.isFinished());
    }
}

} // namespace
} // namespace kiv
