#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "core/externaldb/adoption/ExternalDatabaseAdoptionReceipt.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"

namespace kiv {

/// The database servers of other local tools that discovery found and that are neither managed
/// by KIV nor saved as connections (the candidates), and the user's choices about them: the
/// servers not to offer again (postponed) and the adoption receipts. Only the choices are kept, in
/// `<root>/database-adoption.json`, of which this store is the only writer. Main thread only.
class ExternalDatabaseAdoptionStore final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ExternalDatabaseAdoptionStore)

public:
    /// Finds servers outside the excluded ports and folders; may suspend, honours `cancel`.
    using Discovery = std::function<QCoro::Task<std::vector<ExternalDatabaseConnection>>(
        std::set<std::int64_t> excludingPorts, QStringList excludingRoots, CancellationToken cancel)>;

    static constexpr std::int64_t largestFile = 1'000'000;
    static constexpr std::size_t largestChoiceCount = 2000;
    static constexpr std::size_t largestDiscoveredCount = 500;

    /// Reads the file before returning; a bad one blocks every save (`lastError` tells).
    explicit ExternalDatabaseAdoptionStore(DataRoot root, Discovery discovery = {},
                                           QObject *parent = nullptr);
    ~ExternalDatabaseAdoptionStore() override;

    /// The machine's own discovery: processes, configured installations and containers.
    static Discovery standardDiscovery(const DataRoot &root);
    /// The endpoint fingerprint by which one server is recognised across scans and connections.
    static QString fingerprint(const ExternalDatabaseConnection &connection);

    const std::vector<ExternalDatabaseConnection> &candidates() const { return m_candidates; }
    bool isScanning() const { return m_isScanning; }
    const std::optional<QString> &lastError() const { return m_lastError; }
    const std::vector<ExternalDatabaseAdoptionReceipt> &adoptionReceipts() const
    {
        return m_adoptionReceipts;
    }
    const DataRoot &root() const { return m_root; }
    /// The candidates that may be offered without the user asking: none while the file is broken,
    /// and none that is postponed or saved.
    std::vector<ExternalDatabaseConnection> automaticCandidates() const;

    /// Takes the new exclusions and filters the held results with them at once, then runs
    /// discovery unless it already succeeded (and `force` is off) or a scan runs. Returns when the
    /// scan it started has finished, or at once. Never throws; failures show in `lastError`.
    QCoro::Task<> scan(std::set<std::int64_t> excludingPorts,
                       std::vector<ExternalDatabaseConnection> savedConnections,
                       std::optional<std::set<QUuid>> managedServiceIDs, bool force,
                       CancellationToken cancel = {});
    /// Stops the running scan, whose results are then dropped.
    void cancelScan();
    /// Stops offering the servers automatically. Throws a connection's validation error before
    /// anything is saved, or KIVError when the choice cannot be saved.
    void postpone(const std::vector<ExternalDatabaseConnection> &connections);
    /// The server was saved as a connection: no longer a candidate. Ignores an invalid connection.
    void connected(const ExternalDatabaseConnection &connection);
    /// The server's databases now live in the managed service `serviceID`. Throws like `postpone`.
    void adopted(const ExternalDatabaseConnection &connection, const QUuid &serviceID);

Q_SIGNALS:
    /// Any of the candidates, the scanning flag, the error, the receipts, the postponed or saved
    /// servers changed (and so perhaps `automaticCandidates`).
    void changed();

private:
    void load();
    void refreshCandidates();
    std::set<QString> activeReceiptFingerprints() const;
    void persist(const std::set<QString> &postponed,
                 const std::vector<ExternalDatabaseAdoptionReceipt> &receipts);
    void applyScanResult(const std::vector<ExternalDatabaseConnection> &found,
                         const std::set<std::int64_t> &ports);
    void setLastError(std::optional<QString> error);
    void setScanning(bool scanning);

    DataRoot m_root;
    Discovery m_discovery;
    std::vector<ExternalDatabaseConnection> m_candidates;
    bool m_isScanning = false;
    std::optional<QString> m_lastError;
    std::vector<ExternalDatabaseAdoptionReceipt> m_adoptionReceipts;
    /// Cancels the running discovery; a new one for every scan.
    std::optional<CancellationToken> m_scanCancel;
    std::optional<QUuid> m_scanID;
    bool m_hasScanned = false;
    std::vector<ExternalDatabaseConnection> m_discovered;
    std::set<QString> m_postponedFingerprints;
    std::set<QString> m_savedFingerprints;
    std::optional<QString> m_manifestError;
    std::optional<std::set<QUuid>> m_managedServiceIDs;
    std::set<std::int64_t> m_excludedPorts;
};

} // namespace kiv
