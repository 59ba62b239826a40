#include "app/model/AppDatabaseDiscovery.h"

#include "app/model/BackgroundTask.h"
#include "app/model/DatabaseOffer.h"
#include "app/model/OperationRunner.h"
#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"
#include "core/externaldb/adoption/ExternalDatabaseOfferPolicy.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/foundation/BackgroundWork.h"
#include "core/services/registry/ServiceManager.h"

#include <QPointer>

namespace kiv {

namespace {

/// Weighs the servers found off the main thread, then offers those worth it.
QCoro::Task<> weighDatabaseOffer(AppDatabaseDiscovery *discovery,
                                 std::vector<ExternalDatabaseConnection> candidates)
{
    QPointer<AppDatabaseDiscovery> self(discovery);
    auto weighing = [candidates = std::move(candidates)]() mutable {
        return ExternalDatabaseOfferPolicy::worthOffering(std::move(candidates));
    };
    std::vector<ExternalDatabaseConnection> worth = co_await runInBackground(std::move(weighing));
    if (self) {
        self->offerDatabaseAdoption(std::move(worth));
    }
}

} // namespace

AppDatabaseDiscovery::AppDatabaseDiscovery(OperationRunner &runner, ServiceManager &services,
                                           ExternalDatabaseManager &connections,
                                           ExternalDatabaseAdoptionStore &adoption)
    : m_runner(runner)
    , m_services(services)
    , m_connections(connections)
    , m_adoption(adoption)
    , m_offer(std::make_unique<DatabaseOffer>())
    , m_discoveryTask(std::make_unique<BackgroundTask>())
{
    // New candidates, or a closed sheet or error, may let the offer appear.
    connect(&m_adoption, &ExternalDatabaseAdoptionStore::changed, this,
            [this] { offerDatabaseAdoptionIfNeeded(); });
}

AppDatabaseDiscovery::~AppDatabaseDiscovery() = default;

void AppDatabaseDiscovery::cancel()
{
    m_discoveryTask->cancel();
    m_adoption.cancelScan();
}

QCoro::Task<> AppDatabaseDiscovery::wait()
{
    return m_discoveryTask->wait();
}

QCoro::Task<> AppDatabaseDiscovery::scanForDatabases(bool force, CancellationToken cancel)
{
    // The app's own services and the servers already saved are never offered.
    std::set<std::int64_t> ports;
    std::set<QUuid> managed;
    for (const ServiceInstance &instance : m_services.instances()) {
        for (const int port : instance.ports()) {
            ports.insert(port);
        }
        managed.insert(instance.id);
    }
    std::vector<ExternalDatabaseConnection> saved = m_connections.connections();
    co_await m_adoption.scan(std::move(ports), std::move(saved), std::move(managed), force,
                             std::move(cancel));
}

void AppDatabaseDiscovery::discoverExistingDatabases()
{
    if (m_runner.isShuttingDown()) {
        return;
    }
    m_discoveryTask->startIfIdle(
        [this](CancellationToken cancel) { return scanForDatabases(false, cancel); });
}

QCoro::Task<> AppDatabaseDiscovery::refreshDatabaseCandidates(bool force, CancellationToken cancel)
{
    if (m_runner.isShuttingDown() || cancel.isCancelled()) {
        co_return;
    }
    co_await scanForDatabases(force, std::move(cancel));
}

bool AppDatabaseDiscovery::canOfferDatabaseAdoption() const
{
    // The other sheets and confirmations of the main window count through `mainWindowReady`:
    // the shell reports the window as not ready while any dialog is over it.
    return m_runner.didLoad() && !m_runner.isRefreshing() && !m_runner.isShuttingDown() &&
           !m_runner.error() && !m_offer->automaticOffer && !m_offer->showConnectDatabase;
}

void AppDatabaseDiscovery::offerDatabaseAdoptionIfNeeded()
{
    DatabaseOffer &offer = *m_offer;
    if (!canOfferDatabaseAdoption() || offer.didOffer || !offer.mainWindowReady) {
        return;
    }
    std::vector<ExternalDatabaseConnection> candidates = m_adoption.automaticCandidates();
    if (candidates.empty() || offer.isWeighingOffer) {
        return; // a later scan may still find servers to offer in this launch
    }
    // A server installed with a system package and never used is not worth interrupting for:
    // only servers that run or hold the user's databases open the sheet by themselves.
    offer.isWeighingOffer = true;
    m_runner.launch(this, weighDatabaseOffer(this, std::move(candidates)));
}

void AppDatabaseDiscovery::offerDatabaseAdoption(std::vector<ExternalDatabaseConnection> candidates)
{
    DatabaseOffer &offer = *m_offer;
    offer.isWeighingOffer = false;
    if (candidates.empty() || !canOfferDatabaseAdoption() || offer.didOffer || !offer.mainWindowReady) {
        return;
    }
    offer.automaticOffer = std::move(candidates);
    offer.didOffer = true;
    offer.connectionDraft.reset();
    offer.forAdoption = false;
    offer.showConnectDatabase = true;
    Q_EMIT changed();
}

void AppDatabaseDiscovery::finishDatabaseOffer()
{
    DatabaseOffer &offer = *m_offer;
    offer.didOffer = true;
    if (offer.automaticOffer) {
        const std::vector<ExternalDatabaseConnection> offered = std::move(*offer.automaticOffer);
        offer.automaticOffer.reset();
        if (!offered.empty()) {
            try {
                m_adoption.postpone(offered);
            } catch (const std::exception &error) {
                // The servers may simply be offered again at the next launch.
                m_runner.record(QStringLiteral("Database discovery preference: ") +
                                    QString::fromUtf8(error.what()),
                                true);
            }
        }
    }
    offer.connectionDraft.reset();
    offer.forAdoption = false;
    Q_EMIT changed();
}

void AppDatabaseDiscovery::setShowConnectDatabase(bool shown)
{
    if (m_offer->showConnectDatabase != shown) {
        m_offer->showConnectDatabase = shown;
        Q_EMIT changed();
    }
}

void AppDatabaseDiscovery::setDatabaseConnectionDraft(std::optional<ExternalDatabaseConnection> draft)
{
    if (m_offer->connectionDraft != draft) {
        m_offer->connectionDraft = std::move(draft);
        Q_EMIT changed();
    }
}

void AppDatabaseDiscovery::setDatabaseConnectionForAdoption(bool forAdoption)
{
    if (m_offer->forAdoption != forAdoption) {
        m_offer->forAdoption = forAdoption;
        Q_EMIT changed();
    }
}

void AppDatabaseDiscovery::setMainWindowReady(bool ready)
{
    if (m_offer->mainWindowReady != ready) {
        m_offer->mainWindowReady = ready;
        Q_EMIT changed();
    }
}

} // namespace kiv
