#include "core/externaldb/copy/ExternalDatabaseSourcePreparation.h"

#include <map>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "MemoryVault.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/KIVError.h"
#include "support/EventWait.h"
#include "support/RunWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(ExternalDatabaseSourcePreparation, ATestKeepsWhatTheServerAnsweredOrTheSentenceOfItsRefusal)
{
    QTemporaryDir root;
    std::map<QUuid, QString> passwords;
    bool refuse = false;
    int tested = 0;
    const ExternalDatabaseManager::Checker checker =
        [&tested](ExternalDatabaseConnection, QString password, QString,
                  CancellationToken) -> QCoro::Task<ExternalDatabaseProbe> {
        ++tested;
        if (password != u"right"_s) {
            throw KIVError(u"Access denied for user “root”."_s);
        }
        co_return ExternalDatabaseProbe{u"10.11.6"_s, {u"shop"_s}};
    };
    ExternalDatabaseManager connections(DataRoot(root.path()),
                                        std::make_unique<test::MemoryVault>(passwords, refuse), checker);
    // The system's MariaDB client serves this server: nothing to install first.
    const ExternalDatabaseConnection server =
        ExternalDatabaseConnection::make(QUuid::createUuid(), u"Shop"_s, ServiceKind::mariaDB, u"127.0.0.1"_s,
                                         3307, std::nullopt, u"root"_s, std::nullopt, u"Other"_s);

    struct Case
    {
        const char *label;
        QString password;
        bool cancelled;
        std::optional<QString> version;
        std::optional<QString> failure;
    };
    const Case cases[] = {
        {"answered", u"right"_s, false, u"10.11.6"_s, std::nullopt},
        {"refused", u"wrong"_s, false, std::nullopt, u"Access denied for user “root”."_s},
        {"cancelled", u"right"_s, true, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        CancellationToken cancel;
        ExternalDatabaseSourcePreparation preparation(
            {.services = nullptr, .connections = &connections, .client = {}, .runStep = {}}, server,
            c.password, ExternalDatabaseSourcePreparation::Purpose::test, cancel);
        int finished = 0;
        QObject::connect(&preparation, &ExternalDatabaseSourcePreparation::finished, &preparation,
                         [&finished] { ++finished; });
        if (c.cancelled) {
            cancel.cancel();
        }
        const RunOutcome outcome = test::awaitRun(preparation);
        EXPECT_EQ(finished, 1);
        EXPECT_FALSE(preparation.isInstallingClient());
        EXPECT_EQ(preparation.probe() ? std::optional(preparation.probe()->version) : std::nullopt,
                  c.version);
        EXPECT_EQ(outcome.failure, c.failure);
        EXPECT_EQ(preparation.source(), nullptr);
    }
    EXPECT_GE(tested, 2);
}

} // namespace
} // namespace kiv
