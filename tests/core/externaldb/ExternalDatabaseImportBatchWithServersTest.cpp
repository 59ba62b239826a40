// Import batches from Debian's PostgreSQL 15, started outside KIV, into managed instances started
// from a signed engine package. PostgreSQL refuses to run as root, so these tests run as nobody.
#include "core/externaldb/copy/ExternalDatabaseImportBatch.h"

#include <map>

#include <gtest/gtest.h>

#include "MemoryVault.h"
#include "PackagedPostgresRegistry.h"
#include "RealDatabaseServers.h"
#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/externaldb/copy/ExternalDatabaseCopyManager.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/registry/ServiceManager.h"
#include "support/EventWait.h"
#include "support/LoopbackPorts.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// Another tool's PostgreSQL with a database "shop" of three rows owned by "shop", saved as a
/// connection, and the managers of a temporary data root whose engines come from a signed package
/// on loopback.
class BatchScene : public test::PackagedPostgresRegistry
{
public:
    BatchScene()
    {
        if (!m_source.isReady() ||
            !m_source.run(u"CREATE TABLE items (name text); INSERT INTO items VALUES ('a'), ('b'), ('c'); "
                          u"ALTER TABLE items OWNER TO shop"_s,
                          u"shop"_s)) {
            ADD_FAILURE() << "the source server did not start";
            return;
        }
        connections = std::make_unique<ExternalDatabaseManager>(
            DataRoot(dataRoot()), std::make_unique<test::MemoryVault>(m_passwords, m_refuse), nullptr);
        adoption = std::make_unique<ExternalDatabaseAdoptionStore>(DataRoot(dataRoot()));
        original = ExternalDatabaseConnection::make(QUuid::createUuid(), u"Other Postgres"_s,
                                                    ServiceKind::postgresql, u"127.0.0.1"_s, m_source.port(),
                                                    std::nullopt, u"shop"_s, u"shop"_s, u"Other"_s);
        test::awaitWithin(connections->save(original, test::awkwardPassword(), false));
        m_ready = true;
    }

    bool isReady() const { return m_ready; }
    /// A reviewed copy of "shop" to a free port of its own.
    ExternalDatabaseCopyReview review(const QString &name)
    {
        ExternalDatabaseCopyManager copies(services.get(), configuration());
        return test::awaitWithin(copies.review(original, test::awkwardPassword(), {u"shop"_s}, name,
                                               test::freeLoopbackPort(), {}, false, false),
                                 std::chrono::minutes(5));
    }
    /// A batch over the scene's managers whose copies run through `runStep`.
    ExternalDatabaseImportBatch::Context context(StepRunner runStep = {})
    {
        return {.services = services.get(),
                .adoption = adoption.get(),
                .connections = connections.get(),
                .packages = configuration(),
                .runStep = std::move(runStep)};
    }

private:
    test::RealPostgres m_source;
    std::map<QUuid, QString> m_passwords;
    bool m_refuse = false;
    bool m_ready = false;

public:
    std::unique_ptr<ExternalDatabaseManager> connections;
    std::unique_ptr<ExternalDatabaseAdoptionStore> adoption;
    ExternalDatabaseConnection original;
};

/// The batch's signals as the wizard sees them.
struct Watched
{
    explicit Watched(ExternalDatabaseImportBatch &batch)
    {
        QObject::connect(&batch, &ExternalDatabaseImportBatch::itemFinished,
                         [this](const QUuid &id) { ended.push_back(id); });
        QObject::connect(&batch, &ExternalDatabaseImportBatch::finished, [this] { ++finished; });
    }
    std::vector<QUuid> ended;
    int finished = 0;
};

TEST(ExternalDatabaseImportBatchWithServers, ImportsEachServerInTurnGoesOnPastAFailureAndSettlesTheImport)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    BatchScene scene;
    ASSERT_TRUE(scene.isReady());
    const ExternalDatabaseImportBatch::Item refused{QUuid::createUuid(), scene.original, u"wrong"_s,
                                                    scene.review(u"Refused Postgres"_s), nullptr};
    const ExternalDatabaseImportBatch::Item accepted{QUuid::createUuid(), scene.original,
                                                     test::awkwardPassword(),
                                                     scene.review(u"Imported Postgres"_s), nullptr};
    int steps = 0;
    const auto counting = [&steps](RunStep step, CancellationToken cancel) {
        ++steps;
        return step(std::move(cancel));
    };
    ExternalDatabaseImportBatch batch(scene.context(counting), {refused, accepted}, true);
    Watched watched(batch);
    std::vector<QString> copying;
    QObject::connect(&batch, &ExternalDatabaseImportBatch::progressChanged, [&] {
        if (batch.activeCopy() && !batch.activeCopy()->operation().isEmpty() &&
            (copying.empty() || copying.back() != batch.activeCopy()->operation())) {
            copying.push_back(batch.activeCopy()->operation());
        }
    });

    test::awaitWithin(batch.run(), std::chrono::minutes(10));
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(watched.ended, (std::vector<QUuid>{refused.id, accepted.id}));
    EXPECT_EQ(watched.finished, 1);
    EXPECT_TRUE(batch.isFinished());
    EXPECT_FALSE(batch.activeItem());
    EXPECT_EQ(batch.activeCopy(), nullptr);
    EXPECT_FALSE(copying.empty()) << "the copy's progress came through the batch";

    const ExternalDatabaseImportBatch::Outcome &failed = batch.outcomes().at(refused.id);
    EXPECT_FALSE(failed.imported);
    ASSERT_TRUE(failed.error);
    EXPECT_FALSE(failed.error->contains(u"wrong"_s)) << "the password stays out of the sentence";
    const ExternalDatabaseImportBatch::Outcome &imported = batch.outcomes().at(accepted.id);
    ASSERT_TRUE(imported.imported) << imported.error.value_or(QString()).toStdString();
    EXPECT_FALSE(imported.error) << imported.error->toStdString();
    ASSERT_EQ(scene.services->instances().size(), 1u) << "the failed copy left no service behind";
    EXPECT_EQ(scene.services->instances()[0].id, imported.imported->id);
    EXPECT_EQ(imported.imported->port, accepted.review.destinationPort);
    EXPECT_TRUE(scene.services->status(imported.imported->id).isRunning());
    // Settled: the receipt stops discovery offering the server, and the connection it replaces is gone.
    ASSERT_EQ(scene.adoption->adoptionReceipts().size(), 1u);
    EXPECT_EQ(scene.adoption->adoptionReceipts()[0].serviceID, imported.imported->id);
    EXPECT_TRUE(scene.connections->connections().empty());

    // A batch runs once.
    test::awaitWithin(batch.run());
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(watched.finished, 1);
}

TEST(ExternalDatabaseImportBatchWithServers, ACancelledCopyEndsTheBatchWithNothingLeftBehind)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    BatchScene scene;
    ASSERT_TRUE(scene.isReady());
    const ExternalDatabaseImportBatch::Item first{QUuid::createUuid(), scene.original,
                                                  test::awkwardPassword(), scene.review(u"First Postgres"_s),
                                                  nullptr};
    const ExternalDatabaseImportBatch::Item second{QUuid::createUuid(), scene.original,
                                                   test::awkwardPassword(),
                                                   scene.review(u"Second Postgres"_s), nullptr};
    ExternalDatabaseImportBatch batch(scene.context(), {first, second}, true);
    Watched watched(batch);
    ServiceManager *services = scene.services.get();
    // Cancelled once the new service exists, the latest point a cancellation still undoes.
    const test::TriggerWhen cancelling([services] { return !services->instances().empty(); },
                                       [&batch] { batch.cancel(); });

    test::awaitWithin(batch.run(), std::chrono::minutes(10));
    EXPECT_TRUE(cancelling.fired());
    EXPECT_EQ(watched.ended, std::vector<QUuid>{first.id});
    EXPECT_EQ(watched.finished, 1);
    EXPECT_EQ(batch.outcomes().at(first.id).error,
              u"Import cancelled. Your original databases are unchanged."_s);
    EXPECT_EQ(batch.outcomes().count(second.id), 0u) << "the next server was never started";
    EXPECT_TRUE(scene.services->instances().empty());
    EXPECT_TRUE(scene.adoption->adoptionReceipts().empty());
    EXPECT_EQ(scene.connections->connections().size(), 1u);
}

TEST(ExternalDatabaseImportBatch, AServerWhoseCopyTheRunnerRefusesFailsAndOnlyACancellationEndsTheBatch)
{
    test::TemporaryDataRoot root;
    test::FakeEngines engines;
    ServiceManager services(ServiceManager::Context{
        .root = DataRoot(root.path()), .engines = &engines, .ports = test::servicePortsOfItsOwn()});
    const ExternalDatabaseImportBatch::Item first{QUuid::createUuid(), {}, {}, {}, nullptr};
    const ExternalDatabaseImportBatch::Item second{QUuid::createUuid(), {}, {}, {}, nullptr};
    const QString elsewhere = u"The other app holds the data folder."_s;
    struct Case
    {
        const char *label;
        bool shuttingDown;
        std::map<QUuid, QString> errors;
    };
    const Case cases[] = {
        {"refused", false, {{first.id, elsewhere}, {second.id, elsewhere}}},
        // The app's runner refuses with a cancellation of its own while it shuts down.
        {"shutting down", true, {{first.id, u"Import cancelled. Your original databases are unchanged."_s}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const bool shuttingDown = c.shuttingDown;
        const StepRunner refusing = [shuttingDown, &elsewhere](RunStep, CancellationToken) -> QCoro::Task<> {
            if (shuttingDown) {
                throw CancellationError();
            }
            throw KIVError(elsewhere);
        };
        ExternalDatabaseImportBatch batch({.services = &services,
                                           .adoption = nullptr,
                                           .connections = nullptr,
                                           .packages = {},
                                           .runStep = refusing},
                                          {first, second}, true);
        Watched watched(batch);
        test::awaitWithin(batch.run());
        EXPECT_EQ(watched.finished, 1);
        std::map<QUuid, QString> errors;
        for (const auto &[id, outcome] : batch.outcomes()) {
            EXPECT_FALSE(outcome.imported);
            errors[id] = outcome.error.value_or(QString());
        }
        EXPECT_EQ(errors, c.errors);
    }
}

} // namespace
} // namespace kiv
