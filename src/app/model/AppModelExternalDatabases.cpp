// Database servers of other local tools: the background scan after a refresh, rescans on request,
// and the once-per-launch offer to bring the servers found into KIV.
#include <QPointer>

#include "app/model/AppModel.h"
#include "app/model/BackgroundTask.h"
#include "app/model/DatabaseOffer.h"
#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"
#include "core/externaldb/adoption/ExternalDatabaseOfferPolicy.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/foundation/BackgroundWork.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

void AppModel::createDatabaseAdoption()
{
    m_databaseOffer = std::make_unique<DatabaseOffer>();
    m_databaseDiscoveryTask = std::make_unique<BackgroundTask>();
    m_databaseAdoption = std::make_unique<ExternalDatabaseAdoptionStore>(m_settings.root);
    // New candidates, or a closed sheet or error, may let the offer appear.
    connect(m_databaseAdoption.get(), &ExternalDatabaseAdoptionStore::changed, this,
            [this] { offerDatabaseAdoptionIfNeeded(); });
    connect(this, &AppModel::changed, this, [this] { offerDatabaseAdoptionIfNeeded(); });
}

QCoro::Task<> AppModel::scanForDatabases(bool force, CancellationToken cancel)
{
    // The app's own services and the servers already saved are never offered.
    std::set<std::int64_t> ports;
    std::set<QUuid> managed;
    for (const ServiceInstance &instance : m_services->instances()) {
        for (const int port : instance.ports()) {
            ports.insert(port);
        }
        managed.insert(instance.id);
    }
    std::vector<ExternalDatabaseConnection> saved = m_externalDatabases->connections();
    co_await m_databaseAdoption->scan(std::move(ports), std::move(saved), std::move(managed), force,
                                      std::move(cancel));
}

void AppModel::discoverExistingDatabases()
{
    if (m_isShuttingDown) {
        return;
    }
    m_databaseDiscoveryTask->startIfIdle(
        [this](CancellationToken cancel) { return scanForDatabases(false, cancel); });
}

QCoro::Task<> AppModel::refreshDatabaseCandidates(bool force, CancellationToken cancel)
{
    if (m_isShuttingDown || cancel.isCancelled()) {
        co_return;
    }
    co_await scanForDatabases(force, std::move(cancel));
}

bool AppModel::canOfferDatabaseAdoption() const
{
    // The other sheets and confirmations of the main window count through `mainWindowReady`:
    // the shell reports the window as not ready while any dialog is over it.
    return m_didLoad && !m_isRefreshing && !m_isShuttingDown && !error() &&
           !m_databaseOffer->automaticOffer && !m_databaseOffer->showConnectDatabase;
}

void AppModel::offerDatabaseAdoptionIfNeeded()
{
    DatabaseOffer &offer = *m_databaseOffer;
    if (!canOfferDatabaseAdoption() || offer.didOffer || !offer.mainWindowReady) {
        return;
    }
    std::vector<ExternalDatabaseConnection> candidates = m_databaseAdoption->automaticCandidates();
    if (candidates.empty() || offer.isWeighingOffer) {
        return; // a later scan may still find servers to offer in this launch
    }
    // A server installed with a system package and never used is not worth interrupting for:
    // only servers that run or hold the user's databases open the sheet by themselves.
    offer.isWeighingOffer = true;
    auto weighing = [candidates = std::move(candidates)]() mutable {
        return ExternalDatabaseOfferPolicy::worthOffering(std::move(candidates));
    };
    QCoro::connect(
        runInBackground(std::move(weighing)), this,
        [this](std::vector<ExternalDatabaseConnection> worth) { offerDatabaseAdoption(std::move(worth)); });
}

void AppModel::offerDatabaseAdoption(std::vector<ExternalDatabaseConnection> candidates)
{
    DatabaseOffer &offer = *m_databaseOffer;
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

void AppModel::finishDatabaseOffer()
{
    DatabaseOffer &offer = *m_databaseOffer;
    offer.didOffer = true;
    if (offer.automaticOffer) {
        const std::vector<ExternalDatabaseConnection> offered = std::move(*offer.automaticOffer);
        offer.automaticOffer.reset();
        if (!offered.empty()) {
            try {
                m_databaseAdoption->postpone(offered);
            } catch (const std::exception &error) {
                // The servers may simply be offered again at the next launch.
                record(QStringLiteral("Database discovery preference: ") + QString::fromUtf8(error.what()),
                       true);
            }
        }
    }
    offer.connectionDraft.reset();
    offer.forAdoption = false;
    Q_EMIT changed();
}

void AppModel::setShowConnectDatabase(bool shown)
{
    if (m_databaseOffer->showConnectDatabase != shown) {
        m_databaseOffer->showConnectDatabase = shown;
        Q_EMIT changed();
    }
}

void AppModel::setDatabaseConnectionDraft(std::optional<ExternalDatabaseConnection> draft)
{
    if (m_databaseOffer->connectionDraft != draft) {
        m_databaseOffer->connectionDraft = std::move(draft);
        Q_EMIT changed();
    }
}

void AppModel::setDatabaseConnectionForAdoption(bool forAdoption)
{
    if (m_databaseOffer->forAdoption != forAdoption) {
        m_databaseOffer->forAdoption = forAdoption;
        Q_EMIT changed();
    }
}

void AppModel::setMainWindowReady(bool ready)
{
    if (m_databaseOffer->mainWindowReady != ready) {
        m_databaseOffer->mainWindowReady = ready;
        Q_EMIT changed();
    }
}

const DatabaseOffer &AppModel::databaseOffer() const
{
    return *m_databaseOffer;
}

} // namespace kiv
