#include "core/externaldb/copy/ExternalDatabaseCopyManager.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <exception>
#include <limits>

#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include "core/externaldb/copy/ExternalDatabaseAccountHandoff.h"
#include "core/externaldb/copy/ExternalDatabaseCopyPolicy.h"
#include "core/externaldb/copy/ExternalDatabaseCopySource.h"
#include "core/externaldb/copy/ExternalDatabaseImportSource.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/PerceivedText.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

constexpr int lowestPort = 1024;
constexpr int highestPort = 65534;
constexpr std::int64_t smallestSpaceNeed = 256'000'000;

/// Bytes the user may still write on the volume holding `folder`; none when unknown.
std::optional<std::int64_t> availableSpace(const QString &folder)
{
    struct statvfs volume = {};
    if (::statvfs(QFile::encodeName(folder).constData(), &volume) != 0 || volume.f_frsize == 0) {
        return std::nullopt;
    }
    const unsigned long long bytes =
        static_cast<unsigned long long>(volume.f_bavail) * static_cast<unsigned long long>(volume.f_frsize);
    return static_cast<std::int64_t>(std::min<unsigned long long>(
        bytes, static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())));
}

QStringList reviewWarnings(int wantedPort, int chosenPort, bool preserveSourcePort, ServiceKind kind)
{
    QStringList warnings;
    if (chosenPort != wantedPort) {
        const QString wanted = QString::number(wantedPort);
        warnings << u"Port "_s + wanted + u" is in use. KIV will use "_s + QString::number(chosenPort) +
                        u" for its independent service. You can move it to "_s + wanted +
                        u" after the original server stops."_s;
    }
    warnings << (preserveSourcePort
                     ? u"Keep the original services stopped until importing finishes. KIV will "
                       u"start its own services on the same ports."_s
                     : u"Pause applications, queue workers, scheduled jobs, and schema changes "
                       u"until copying finishes. KIV keeps the source server running."_s);
    warnings
        << u"KIV retains a private logical backup for recovery. The original databases are left in place."_s;
    if (kind != ServiceKind::postgresql) {
        warnings << u"Scheduled events are copied with the destination event scheduler disabled."_s;
    }
    return warnings;
}

QString accountPolicy(bool preserveExistingConnections, ServiceKind kind)
{
    if (preserveExistingConnections) {
        return u"Existing database accounts and passwords are preserved. Your applications can keep using "
               u"their "
               u"existing database credentials. KIV keeps a separate local administrator for management."_s;
    }
    if (kind == ServiceKind::postgresql) {
        return u"Database ownership and permissions are preserved using roles that cannot sign in. Passwords "
               u"and "
               u"server-wide privileges are not copied. Connect to the copy with KIV’s local account."_s;
    }
    return u"Database, table, and column permissions are preserved using locked accounts. Passwords, role "
           u"membership, and server-wide privileges are not copied. Connect to the copy with KIV’s local "
           u"root "
           u"account."_s;
}

} // namespace

ExternalDatabaseCopyManager::ExternalDatabaseCopyManager(ServiceManager *services,
                                                         PrebuiltServiceDownload::Configuration configuration,
                                                         ExternalDatabaseClient::SearchPlaces places,
                                                         QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_configuration(std::move(configuration))
    , m_places(std::move(places))
{
    Q_ASSERT(m_services && "the copy manager needs the service registry");
}

ExternalDatabaseCopyManager::~ExternalDatabaseCopyManager() = default;

void ExternalDatabaseCopyManager::setBusy(bool busy)
{
    if (m_isBusy != busy) {
        m_isBusy = busy;
        Q_EMIT stateChanged();
    }
}

void ExternalDatabaseCopyManager::setOperation(const QString &operation)
{
    if (m_operation != operation) {
        m_operation = operation;
        Q_EMIT stateChanged();
    }
}

void ExternalDatabaseCopyManager::setProgress(std::optional<double> progress)
{
    if (m_progress != progress) {
        m_progress = progress;
        Q_EMIT stateChanged();
    }
}

void ExternalDatabaseCopyManager::setRecoveryDirectory(std::optional<QString> folder)
{
    if (m_recoveryDirectory != folder) {
        m_recoveryDirectory = std::move(folder);
        Q_EMIT stateChanged();
    }
}

void ExternalDatabaseCopyManager::close()
{
    setBusy(false);
    setOperation({});
    setProgress(std::nullopt);
}

ExternalDatabaseClient::Context ExternalDatabaseCopyManager::clientContext() const
{
    return ExternalDatabaseClient::Context{m_services->root().path(), m_configuration, m_places};
}

bool ExternalDatabaseCopyManager::isPortRegistered(int port) const
{
    for (const ServiceInstance &instance : m_services->instances()) {
        if (instance.port == port || instance.secondaryPort == port) {
            return true;
        }
    }
    return false;
}

bool ExternalDatabaseCopyManager::isNameRegistered(const QString &name) const
{
    const std::vector<ServiceInstance> &instances = m_services->instances();
    return std::any_of(instances.begin(), instances.end(),
                       [&name](const ServiceInstance &instance) { return instance.name == name; });
}

QString ExternalDatabaseCopyManager::availableDestinationName(const QString &preferred,
                                                              const std::set<QString> &excludingNames) const
{
    const QString base = preferred.trimmed();
    QString candidate = base;
    for (int number = 2; isNameRegistered(candidate) || excludingNames.contains(candidate); ++number) {
        candidate = base + u' ' + QString::number(number);
    }
    return candidate;
}

int ExternalDatabaseCopyManager::availableDestinationPort(int preferred,
                                                          const std::set<int> &excludingPorts) const
{
    if (preferred < lowestPort || preferred > highestPort) {
        throw KIVError(u"Choose a database port from 1024 to 65534."_s);
    }
    for (int candidate = preferred; candidate <= highestPort; ++candidate) {
        if (excludingPorts.contains(candidate) || isPortRegistered(candidate)) {
            continue;
        }
        // A socket that cannot even be made counts as free: the start reports the real problem.
        if (!ServiceManager::portIsOpen(candidate)) {
            return candidate;
        }
    }
    throw KIVError(u"No available database port was found. Stop an unused service and retry."_s);
}

void ExternalDatabaseCopyManager::validateHandoffPort(int port, const std::set<int> &reservedPorts) const
{
    if (port < lowestPort || port > highestPort || reservedPorts.contains(port) || isPortRegistered(port) ||
        ServiceManager::portIsOpen(port)) {
        throw KIVError(u"Port "_s + QString::number(port) +
                       u" is still in use. Stop the original database services and quit their app, then "
                       u"continue. KIV will keep this installation’s existing port."_s);
    }
}

void ExternalDatabaseCopyManager::validateDestination(const QString &name, int port) const
{
    if (isNameRegistered(name.trimmed())) {
        throw KIVError(u"A KIV service already has this name. Choose another name for the new service."_s);
    }
    if (name.trimmed().isEmpty() || PerceivedText::length(name) > 80 || port < lowestPort ||
        port > highestPort || isPortRegistered(port) || ServiceManager::portIsOpen(port)) {
        throw KIVError(u"Choose a name and an unused port for the new KIV service."_s);
    }
}

void ExternalDatabaseCopyManager::requireDiskSpace(std::int64_t estimatedBytes,
                                                   std::optional<std::int64_t> available)
{
    if (!available) {
        return;
    }
    const bool overflows = estimatedBytes > std::numeric_limits<std::int64_t>::max() / 3;
    if (overflows || *available < std::max(estimatedBytes * 3, smallestSpaceNeed)) {
        throw KIVError(
            u"There isn’t enough free space for the backup and restored databases. Free at least three "
            u"times the selected database size, then try again."_s);
    }
}

QCoro::Task<ExternalDatabaseCopyReview>
ExternalDatabaseCopyManager::review(ExternalDatabaseConnection connection, QString password,
                                    QStringList databases, QString destinationName, int port,
                                    std::set<int> reservedPorts, bool preserveSourcePort,
                                    bool preserveExistingConnections, CancellationToken cancel)
{
    // Up to the busy flag nothing suspends, so no other review or copy can slip in between.
    if (m_isBusy) {
        throw KIVError(u"Wait for the current database copy to finish."_s);
    }
    int firstPort = port;
    if (preserveSourcePort) {
        validateHandoffPort(port, reservedPorts);
    } else {
        firstPort = availableDestinationPort(port, reservedPorts);
    }
    validateDestination(destinationName, firstPort);
    QStringList names = ExternalDatabaseCopyPolicy::validateDatabases(databases, connection.kind);
    setBusy(true);
    setOperation(u"Checking databases and compatibility…"_s);
    setProgress(std::nullopt);

    QPointer<ExternalDatabaseCopyManager> self(this);
    std::exception_ptr failure;
    std::optional<ExternalDatabaseCopyReview> result;
    try {
        QCoro::Task<ExternalDatabaseCopyReview> reviewing =
            runReview(std::move(connection), std::move(password), std::move(names),
                      std::move(destinationName), port, firstPort, std::move(reservedPorts),
                      preserveSourcePort, preserveExistingConnections, std::move(cancel));
        result.emplace(co_await std::move(reviewing));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        throw CancellationError();
    }
    close();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::move(*result);
}

QCoro::Task<ExternalDatabaseCopyReview>
ExternalDatabaseCopyManager::runReview(ExternalDatabaseConnection connection, QString password,
                                       QStringList databases, QString destinationName, int port,
                                       int firstPort, std::set<int> reservedPorts, bool preserveSourcePort,
                                       bool preserveExistingConnections, CancellationToken cancel)
{
    QPointer<ExternalDatabaseCopyManager> self(this);
    const auto stillHere = [&self] {
        if (!self) {
            throw CancellationError();
        }
    };
    QCoro::Task<> snapshotCheck =
        ExternalDatabaseImportSource::validateSnapshotStillCurrent(connection, cancel);
    co_await std::move(snapshotCheck);
    stillHere();
    const ExternalDatabaseClient::Context context = clientContext();
    QCoro::Task<ExternalDatabaseProbe> signIn =
        ExternalDatabaseClient::test(connection, password, context, cancel);
    const ExternalDatabaseProbe probe = co_await std::move(signIn);
    stillHere();
    for (const QString &name : databases) {
        if (!probe.databases.contains(name)) {
            throw KIVError(u"A selected database is no longer available. Test the connection and select its "
                           u"databases again."_s);
        }
    }
    const QString line = ExternalDatabaseCopyPolicy::compatibilityLine(probe.version, connection.kind);
    ExternalDatabaseConnection source = connection;
    source.versionHint = line;

    QCoro::Task<ExternalDatabaseCopyMetadata> inspecting =
        source.kind == ServiceKind::postgresql
            ? ExternalDatabaseCopySource::inspectPostgres(source, password, databases, context, cancel)
            : ExternalDatabaseCopySource::inspectMySQL(source, password, databases, context, cancel);
    ExternalDatabaseCopyMetadata metadata = co_await std::move(inspecting);
    stillHere();
    // The run proves the copy by these counts; a relation that cannot be counted is refused now,
    // before anything is made.
    QCoro::Task<std::vector<ExternalDatabaseCopyTable>> counting =
        ExternalDatabaseCopySource::inventory(source, password, databases, context, cancel);
    co_await std::move(counting);
    stillHere();
    std::optional<QString> accountFingerprint;
    if (preserveExistingConnections) {
        QCoro::Task<ExternalDatabaseAccountHandoff> reading = ExternalDatabaseAccountHandoff::inspect(
            source, password, context, std::nullopt, std::nullopt, cancel);
        const ExternalDatabaseAccountHandoff accounts = co_await std::move(reading);
        stillHere();
        accountFingerprint = accounts.fingerprint();
    }
    cancel.throwIfCancelled();

    // Time has passed since the first choice: the port may have been taken meanwhile.
    int destinationPort = port;
    if (preserveSourcePort) {
        validateHandoffPort(port, reservedPorts);
    } else {
        destinationPort = availableDestinationPort(firstPort, reservedPorts);
    }
    validateDestination(destinationName, destinationPort);
    requireDiskSpace(metadata.estimatedBytes,
                     availableSpace(QFileInfo(m_services->root().path()).absolutePath()));

    ExternalDatabaseCopyReview review;
    review.id = QUuid::createUuid();
    review.sourceConnection = std::move(source);
    review.sourceVersion = probe.version;
    review.destinationVersion = line;
    review.destinationName = destinationName.trimmed();
    review.destinationPort = destinationPort;
    review.preferredPort = port;
    review.preservesSourcePort = preserveSourcePort;
    review.preserveExistingConnections = preserveExistingConnections;
    review.databases = std::move(databases);
    review.estimatedBytes = metadata.estimatedBytes;
    review.warnings = reviewWarnings(port, destinationPort, preserveSourcePort, review.sourceConnection.kind);
    review.accountPolicy = accountPolicy(preserveExistingConnections, review.sourceConnection.kind);
    review.requiresPausedWriters = true;
    review.identity = metadata.identity;
    review.sourceMetadata = std::move(metadata);
    review.accountFingerprint = std::move(accountFingerprint);
    co_return review;
}

} // namespace kiv
