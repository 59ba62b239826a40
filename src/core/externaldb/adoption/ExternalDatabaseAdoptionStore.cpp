#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QFile>
#include <QPointer>

#include "core/externaldb/adoption/ExternalDatabaseHandoff.h"
#include "core/externaldb/connections/ExternalDatabaseDiscovery.h"
#include "core/foundation/BoundedFile.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"

namespace kiv {

namespace {

using namespace Qt::StringLiterals;

const QString unreadableFile =
    u"KIV couldn’t read database-adoption.json. Existing databases are still available through Connect "
    u"Existing "
    u"Database in Services. Repair that preferences file before saving adoption choices."_s;
const QString unsavedChoice =
    u"KIV couldn’t save this database adoption choice. Your database servers and data are unchanged."_s;
const QString failedDiscovery =
    u"KIV couldn’t look for existing database servers. You can still connect to one from Services."_s;

bool isFingerprint(const QString &text)
{
    if (text.size() != 64) {
        return false;
    }
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) {
            return false;
        }
    }
    return true;
}

/// The bytes of the file; nothing when there is none. Throws for anything else that is not a
/// regular file of at most the store's size (a link, a folder, a FIFO, an unreadable file).
std::optional<QByteArray> readManifest(const QString &path)
{
    // Nothing there, the usual case before a first adoption, is answered without an exception; a
    // path that cannot even be looked at still fails the read below.
    struct stat status = {};
    if (lstat(QFile::encodeName(path).constData(), &status) != 0 && errno == ENOENT) {
        return std::nullopt;
    }
    try {
        return BoundedFile::read(path, ExternalDatabaseAdoptionStore::largestFile);
    } catch (const std::system_error &error) {
        if (error.code() == std::errc::no_such_file_or_directory) {
            return std::nullopt;
        }
        throw;
    }
}

struct Manifest
{
    std::vector<QString> postponed;
    std::vector<ExternalDatabaseAdoptionReceipt> adoptions;
};

/// Throws for any shape, version or limit the file must not have.
Manifest decodeManifest(const QByteArray &bytes)
{
    const nlohmann::json json = nlohmann::json::parse(bytes.begin(), bytes.end());
    const nlohmann::json &version = json.at("schemaVersion");
    if (!version.is_number_integer() || version.get<std::int64_t>() != 1) {
        throw KIVError(unreadableFile);
    }
    Manifest manifest{json.at("postponed").get<std::vector<QString>>(),
                      json.at("adoptions").get<std::vector<ExternalDatabaseAdoptionReceipt>>()};
    if (manifest.postponed.size() + manifest.adoptions.size() >
        ExternalDatabaseAdoptionStore::largestChoiceCount) {
        throw KIVError(unreadableFile);
    }
    std::set<QString> postponed;
    for (const QString &fingerprint : manifest.postponed) {
        if (!isFingerprint(fingerprint) || !postponed.insert(fingerprint).second) {
            throw KIVError(unreadableFile);
        }
    }
    std::set<QString> adopted;
    for (const ExternalDatabaseAdoptionReceipt &receipt : manifest.adoptions) {
        if (!isFingerprint(receipt.endpointFingerprint) ||
            !adopted.insert(receipt.endpointFingerprint).second) {
            throw KIVError(unreadableFile);
        }
    }
    return manifest;
}

} // namespace

ExternalDatabaseAdoptionStore::ExternalDatabaseAdoptionStore(DataRoot root, Discovery discovery,
                                                             QObject *parent)
    : QObject(parent)
    , m_root(std::move(root))
    , m_discovery(discovery ? std::move(discovery) : standardDiscovery(m_root))
{
    load();
}

ExternalDatabaseAdoptionStore::~ExternalDatabaseAdoptionStore()
{
    if (m_scanCancel) {
        m_scanCancel->cancel();
    }
}

ExternalDatabaseAdoptionStore::Discovery
ExternalDatabaseAdoptionStore::standardDiscovery(const DataRoot &root)
{
    const QString dataRoot = root.path();
    return [dataRoot](std::set<std::int64_t> ports, QStringList roots, CancellationToken cancel) {
        return ExternalDatabaseDiscovery::discover(std::move(ports), std::move(roots),
                                                   ExternalDatabaseDiscovery::Places::standard(dataRoot),
                                                   std::move(cancel));
    };
}

QString ExternalDatabaseAdoptionStore::fingerprint(const ExternalDatabaseConnection &connection)
{
    return ExternalDatabaseHandoff::fingerprint(connection);
}

void ExternalDatabaseAdoptionStore::load()
{
    try {
        const std::optional<QByteArray> bytes =
            readManifest(ExternalDatabaseAdoptionReceipt::storePath(m_root));
        if (!bytes) {
            return;
        }
        Manifest manifest = decodeManifest(*bytes);
        m_postponedFingerprints = std::set<QString>(manifest.postponed.begin(), manifest.postponed.end());
        m_adoptionReceipts = std::move(manifest.adoptions);
    } catch (const std::exception &) {
        // The file stays as it is: the user may still repair it, and no save may replace it.
        m_manifestError = unreadableFile;
        m_lastError = unreadableFile;
    }
}

std::vector<ExternalDatabaseConnection> ExternalDatabaseAdoptionStore::automaticCandidates() const
{
    std::vector<ExternalDatabaseConnection> offered;
    if (m_manifestError) {
        return offered;
    }
    for (const ExternalDatabaseConnection &candidate : m_candidates) {
        const QString print = fingerprint(candidate);
        if (!m_postponedFingerprints.contains(print) && !m_savedFingerprints.contains(print)) {
            offered.push_back(candidate);
        }
    }
    return offered;
}

std::set<QString> ExternalDatabaseAdoptionStore::activeReceiptFingerprints() const
{
    std::set<QString> active;
    for (const ExternalDatabaseAdoptionReceipt &receipt : m_adoptionReceipts) {
        // Before the managed services are known every receipt counts; afterwards a receipt
        // whose service was removed no longer hides its server.
        if (!m_managedServiceIDs || m_managedServiceIDs->contains(receipt.serviceID)) {
            active.insert(receipt.endpointFingerprint);
        }
    }
    return active;
}

void ExternalDatabaseAdoptionStore::refreshCandidates()
{
    const std::set<QString> adopted = activeReceiptFingerprints();
    std::vector<ExternalDatabaseConnection> candidates;
    for (const ExternalDatabaseConnection &connection : m_discovered) {
        const QString print = fingerprint(connection);
        if (!adopted.contains(print) && !m_savedFingerprints.contains(print) &&
            !m_excludedPorts.contains(connection.port)) {
            candidates.push_back(connection);
        }
    }
    if (candidates != m_candidates) {
        m_candidates = std::move(candidates);
        Q_EMIT changed();
    }
}

QCoro::Task<> ExternalDatabaseAdoptionStore::scan(std::set<std::int64_t> excludingPorts,
                                                  std::vector<ExternalDatabaseConnection> savedConnections,
                                                  std::optional<std::set<QUuid>> managedServiceIDs,
                                                  bool force, CancellationToken cancel)
{
    if (force) {
        cancelScan();
        m_hasScanned = false;
    }
    std::set<QString> saved;
    for (const ExternalDatabaseConnection &connection : savedConnections) {
        try {
            connection.validate();
            saved.insert(fingerprint(connection));
        } catch (const KIVError &) {
            // A saved connection that no longer validates cannot hide a server.
        }
    }
    if (saved != m_savedFingerprints) {
        m_savedFingerprints = std::move(saved);
        Q_EMIT changed();
    }
    m_managedServiceIDs = std::move(managedServiceIDs);
    m_excludedPorts = excludingPorts;
    refreshCandidates();
    if (m_hasScanned || m_isScanning || cancel.isCancelled()) {
        co_return;
    }

    const QUuid scanID = QUuid::createUuid();
    const CancellationToken scanCancel;
    m_scanID = scanID;
    m_scanCancel = scanCancel;
    setScanning(true);
    const CancellationToken::Registration forward = cancel.onCancel([scanCancel] { scanCancel.cancel(); });
    QPointer<ExternalDatabaseAdoptionStore> self(this);
    std::optional<std::vector<ExternalDatabaseConnection>> found;
    bool failed = false;
    try {
        QCoro::Task<std::vector<ExternalDatabaseConnection>> discovery =
            m_discovery(excludingPorts, QStringList{m_root.path()}, scanCancel);
        found = co_await std::move(discovery);
    } catch (const CancellationError &) {
        // Cancelled scans change nothing; the scan ID check below sorts out the rest.
    } catch (const std::exception &) {
        failed = !scanCancel.isCancelled();
    }
    if (!self) {
        co_return;
    }
    const bool current = m_scanID == scanID;
    if (current && !cancel.isCancelled() && !scanCancel.isCancelled()) {
        if (found) {
            applyScanResult(*found, excludingPorts);
        } else if (failed) {
            if (!m_discovered.empty()) {
                m_discovered.clear();
            }
            refreshCandidates();
            setLastError(m_manifestError ? m_manifestError : std::optional(failedDiscovery));
        }
    }
    if (m_scanID == scanID) {
        m_scanID.reset();
        m_scanCancel.reset();
        setScanning(false);
    }
}

void ExternalDatabaseAdoptionStore::applyScanResult(const std::vector<ExternalDatabaseConnection> &found,
                                                    const std::set<std::int64_t> &ports)
{
    std::vector<ExternalDatabaseConnection> kept;
    std::set<QString> seen;
    for (const ExternalDatabaseConnection &connection : found) {
        if (kept.size() == largestDiscoveredCount) {
            break;
        }
        try {
            connection.validate();
        } catch (const KIVError &) {
            continue;
        }
        if (ports.contains(connection.port) || !seen.insert(fingerprint(connection)).second) {
            continue;
        }
        kept.push_back(connection);
    }
    m_discovered = std::move(kept);
    m_hasScanned = true;
    refreshCandidates();
    setLastError(m_manifestError);
}

void ExternalDatabaseAdoptionStore::cancelScan()
{
    m_scanID.reset();
    if (m_scanCancel) {
        m_scanCancel->cancel();
        m_scanCancel.reset();
    }
    setScanning(false);
}

void ExternalDatabaseAdoptionStore::postpone(const std::vector<ExternalDatabaseConnection> &connections)
{
    std::set<QString> postponed = m_postponedFingerprints;
    const std::set<QString> adopted = activeReceiptFingerprints();
    for (const ExternalDatabaseConnection &connection : connections) {
        connection.validate();
        const QString print = fingerprint(connection);
        if (!adopted.contains(print)) {
            postponed.insert(print);
        }
    }
    persist(postponed, m_adoptionReceipts);
    if (postponed != m_postponedFingerprints) {
        m_postponedFingerprints = std::move(postponed);
        Q_EMIT changed();
    }
    setLastError(std::nullopt);
}

void ExternalDatabaseAdoptionStore::connected(const ExternalDatabaseConnection &connection)
{
    try {
        connection.validate();
    } catch (const KIVError &) {
        return;
    }
    if (m_savedFingerprints.insert(fingerprint(connection)).second) {
        Q_EMIT changed();
    }
    refreshCandidates();
}

void ExternalDatabaseAdoptionStore::adopted(const ExternalDatabaseConnection &connection,
                                            const QUuid &serviceID)
{
    connection.validate();
    const QString print = fingerprint(connection);
    std::vector<ExternalDatabaseAdoptionReceipt> receipts;
    for (const ExternalDatabaseAdoptionReceipt &receipt : m_adoptionReceipts) {
        if (receipt.endpointFingerprint != print) {
            receipts.push_back(receipt);
        }
    }
    receipts.push_back(ExternalDatabaseAdoptionReceipt{print, serviceID, QDateTime::currentDateTimeUtc()});
    std::set<QString> postponed = m_postponedFingerprints;
    postponed.erase(print);
    persist(postponed, receipts);
    m_adoptionReceipts = std::move(receipts);
    m_postponedFingerprints = std::move(postponed);
    if (m_managedServiceIDs) {
        m_managedServiceIDs->insert(serviceID);
    }
    Q_EMIT changed();
    refreshCandidates();
    setLastError(std::nullopt);
}

void ExternalDatabaseAdoptionStore::persist(const std::set<QString> &postponed,
                                            const std::vector<ExternalDatabaseAdoptionReceipt> &receipts)
{
    try {
        if (m_manifestError) {
            throw KIVError(*m_manifestError); // a broken file is never overwritten
        }
        if (postponed.size() + receipts.size() > largestChoiceCount) {
            throw KIVError(unsavedChoice);
        }
        // std::set keeps the fingerprints in ascending order already.
        const nlohmann::json manifest{{"schemaVersion", 1},
                                      {"postponed", std::vector<QString>(postponed.begin(), postponed.end())},
                                      {"adoptions", receipts}};
        const QByteArray bytes = StoredJson::encode(manifest);
        KIVPaths::ensureDirectory(m_root.path());
        FileCommit::writeAtomically(ExternalDatabaseAdoptionReceipt::storePath(m_root), bytes, 0600);
    } catch (const std::exception &) {
        const QString message = m_manifestError.value_or(unsavedChoice);
        setLastError(message);
        throw KIVError(message);
    }
}

void ExternalDatabaseAdoptionStore::setLastError(std::optional<QString> error)
{
    if (m_lastError != error) {
        m_lastError = std::move(error);
        Q_EMIT changed();
    }
}

void ExternalDatabaseAdoptionStore::setScanning(bool scanning)
{
    if (m_isScanning != scanning) {
        m_isScanning = scanning;
        Q_EMIT changed();
    }
}

} // namespace kiv
