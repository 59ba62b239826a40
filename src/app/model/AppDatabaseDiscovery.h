#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"

namespace kiv {

class BackgroundTask;
struct DatabaseOffer;
class ExternalDatabaseAdoptionStore;
struct ExternalDatabaseConnection;
class ExternalDatabaseManager;
class OperationRunner;
class ServiceManager;

/// Database servers of other local tools: the background scan after a refresh, rescans on
/// request, the connect-database sheet's state and the once-per-launch offer to bring the servers
/// found into KIV. Owned by the app's model, which outlives it.
class AppDatabaseDiscovery final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppDatabaseDiscovery)
public:
    AppDatabaseDiscovery(OperationRunner &runner, ServiceManager &services,
                         ExternalDatabaseManager &connections, ExternalDatabaseAdoptionStore &adoption);
    ~AppDatabaseDiscovery() override;

    /// Looks for servers again now, without the app's own services and the saved connections;
    /// returns when that scan has finished. Never throws.
    QCoro::Task<> refreshDatabaseCandidates(bool force, CancellationToken cancel = {});
    /// Starts the background scan unless one runs.
    void discoverExistingDatabases();
    /// Shut-down: the scan is cancelled, then waited for.
    void cancel();
    QCoro::Task<> wait();

    /// The connect-database sheet, the offer it shows and whether the main window may show one.
    const DatabaseOffer &databaseOffer() const { return *m_offer; }
    bool canOfferDatabaseAdoption() const;
    /// Opens the sheet with the servers found, once per launch, when the window is ready for it;
    /// the model asks again at each of its changes (a closed sheet or error may let it appear).
    void offerDatabaseAdoptionIfNeeded();
    /// Opens the sheet with the servers found worth offering, if the window is still ready for it.
    void offerDatabaseAdoption(std::vector<ExternalDatabaseConnection> candidates);
    /// The sheet was dismissed: the offered servers are not offered again automatically.
    void finishDatabaseOffer();
    void setShowConnectDatabase(bool shown);
    /// The connection the sheet starts with, and whether it opens to import that server.
    void setDatabaseConnectionDraft(std::optional<ExternalDatabaseConnection> draft);
    void setDatabaseConnectionForAdoption(bool forAdoption);
    /// The shell: the app is active and its main window visible without a dialog over it.
    void setMainWindowReady(bool ready);

Q_SIGNALS:
    /// The sheet's state or the offer changed.
    void changed();

private:
    QCoro::Task<> scanForDatabases(bool force, CancellationToken cancel);

    OperationRunner &m_runner;
    ServiceManager &m_services;
    ExternalDatabaseManager &m_connections;
    ExternalDatabaseAdoptionStore &m_adoption;
    std::unique_ptr<DatabaseOffer> m_offer;
    std::unique_ptr<BackgroundTask> m_discoveryTask;
};

} // namespace kiv
