#include "core/externaldb/copy/ExternalDatabaseImportSource.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <set>
#include <vector>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QUuid>
#include <qcoro/qcorotimer.h>

#include "core/externaldb/connections/DatabaseServerRelease.h"
#include "core/externaldb/connections/ExternalDatabaseDiscovery.h"
#include "core/externaldb/copy/ExternalDatabaseCopyPolicy.h"
#include "core/externaldb/copy/ExternalDatabaseRecoveryRecord.h"
#include "core/externaldb/copy/ExternalDatabaseRecoveryServer.h"
#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FolderRemoval.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessExamination.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SystemError.h"
#include "core/services/instances/ServiceDataSafety.h"
#include "core/services/processes/ServiceAccount.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

constexpr qint64 largestVersionFile = 20;

QString resolvedProgram(const QString &path)
{
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? path : resolved;
}

/// The contents of PG_VERSION, when it is a small regular file of UTF-8 text.
std::optional<QString> postgresDataVersion(const QString &data)
{
    const std::optional<QString> text =
        ExternalDatabaseDiscovery::boundedText(data + QStringLiteral("/PG_VERSION"), largestVersionFile);
    return text ? std::optional<QString>(text->trimmed()) : std::nullopt;
}

const ExternalDatabaseRecoverySource &requireRecoverySource(const ExternalDatabaseConnection &connection,
                                                            const QString &refusal)
{
    if (!connection.recoverySource) {
        throw KIVError(refusal);
    }
    return *connection.recoverySource;
}

QCoro::Task<> checkEngine(ExternalDatabaseConnection connection, CancellationToken cancel)
{
    const QString engine = resolvedProgram(connection.recoverySource->executable);
    QCoro::Task<QString> asking = DatabaseServerRelease::of(engine, cancel);
    const QString release = co_await std::move(asking);
    ExternalDatabaseImportSource::validateEngineRelease(release, connection,
                                                        connection.recoverySource->dataDirectory);
}

/// Whether the installation's own server answers: its socket exists, or its TCP port is open.
bool isLive(const ExternalDatabaseConnection &connection)
{
    if (!connection.usesSocket()) {
        return ServiceManager::portIsOpen(static_cast<int>(connection.port));
    }
    QString socket = *connection.socketPath;
    if (connection.kind == ServiceKind::postgresql) {
        socket += QStringLiteral("/.s.PGSQL.") + QString::number(connection.port);
    }
    struct stat status = {};
    return ::lstat(QFile::encodeName(socket).constData(), &status) == 0 && S_ISSOCK(status.st_mode);
}

void removeQuietly(const QString &folder)
{
    removeFolderTree(folder);
}

QString snapshotsFolder(const QString &servicesRoot)
{
    return servicesRoot + QStringLiteral("/database-imports/source-snapshots");
}

/// The copy of the data goes, as large as the original; the recovery log a refusal points the
/// user to stays, and with it the snapshot's folder.
void discardSnapshotData(const QString &snapshot)
{
    removeQuietly(snapshot + QStringLiteral("/data"));
    if (!QFileInfo::exists(snapshot + QStringLiteral("/recovery.log"))) {
        removeQuietly(snapshot);
    }
}

/// Passes on a cancellation as the cancellation error, whatever the failure looked like.
[[noreturn]] void rethrow(std::exception_ptr failure, const CancellationToken &cancel)
{
    if (cancel.isCancelled()) {
        throw CancellationError();
    }
    std::rethrow_exception(failure);
}

} // namespace

ExternalDatabaseImportSource::~ExternalDatabaseImportSource()
{
    if (m_process && !m_stopped && m_process->isRunning()) {
        m_process->interrupt();
    }
}

QString ExternalDatabaseImportSource::operationInfo() const
{
    return m_isRecovered ? QStringLiteral("Reading a private snapshot. The original server stays stopped.")
                         : QStringLiteral("Reading the existing server. KIV will create its own service.");
}

void ExternalDatabaseImportSource::validateRecoveryPaths(const ExternalDatabaseRecoverySource &source,
                                                         ServiceKind kind)
{
    const auto printable = [](const QString &path) {
        return path.startsWith(QLatin1Char('/')) && std::none_of(path.cbegin(), path.cend(), [](QChar c) {
                   return c.category() == QChar::Other_Control;
               });
    };
    const QFileInfo program(source.executable);
    const QString name = program.fileName();
    const bool nameMatches = name == executableName(kind) ||
                             (kind == ServiceKind::postgresql && name == QStringLiteral("postmaster"));
    // "/" counts as one component, so "/a/b/c" has four.
    const qsizetype components =
        standardizedPath(source.dataDirectory).split(QLatin1Char('/'), Qt::SkipEmptyParts).size() + 1;
    if (!printable(source.dataDirectory) || !printable(source.executable) || components <= 3 ||
        !program.isFile() || !program.isExecutable() || !nameMatches) {
        throw KIVError(
            QStringLiteral("The original database engine and data folder could not be verified. Restore "
                           "this installation’s original engine before importing. KIV will not open its "
                           "data with a different binary."));
    }
    const QString marker =
        kind == ServiceKind::postgresql ? QStringLiteral("PG_VERSION") : QStringLiteral("ibdata1");
    struct stat status = {};
    if (::lstat(QFile::encodeName(source.dataDirectory + QLatin1Char('/') + marker).constData(), &status) !=
        0) {
        throw KIVError(QStringLiteral("The detected folder does not contain a supported ") + title(kind) +
                       QStringLiteral(" database. Its files were left untouched."));
    }
}

void ExternalDatabaseImportSource::validateEngineRelease(const QString &release,
                                                         const ExternalDatabaseConnection &connection,
                                                         const QString &data)
{
    ExternalDatabaseCopyPolicy::compatibilityLine(release, connection.kind);
    if (connection.kind == ServiceKind::postgresql) {
        const QString major = release.split(QLatin1Char('.'), Qt::SkipEmptyParts).value(0);
        const std::optional<QString> dataVersion = postgresDataVersion(data);
        if (!dataVersion || *dataVersion != major) {
            throw KIVError(
                QStringLiteral("The original PostgreSQL engine does not match this data directory. KIV "
                               "will not open it with a different major version."));
        }
        return;
    }
    if (!connection.versionHint ||
        connection.versionHint->split(QLatin1Char('.'), Qt::SkipEmptyParts).size() < 3) {
        return;
    }
    if (ExternalDatabaseCopyPolicy::numericVersion(*connection.versionHint) != release) {
        throw KIVError(
            QStringLiteral("The original ") + title(connection.kind) +
            QStringLiteral(" engine no longer matches this installation. Restore its ") +
            *connection.versionHint +
            QStringLiteral(" engine before importing. KIV will not upgrade or modify the original data."));
    }
}

QCoro::Task<> ExternalDatabaseImportSource::validateInstallation(ExternalDatabaseConnection connection,
                                                                 CancellationToken cancel)
{
    connection.validate();
    const ExternalDatabaseRecoverySource &source = requireRecoverySource(
        connection,
        QStringLiteral("KIV could not locate ") + connection.name +
            QStringLiteral("’s data folder and matching engine. Choose Back and Scan Again to refresh "
                           "its installation details."));
    validateRecoveryPaths(source, connection.kind);
    QCoro::Task<> checking = checkEngine(connection, cancel);
    co_await std::move(checking);
}

QCoro::Task<> ExternalDatabaseImportSource::requireStopped(ExternalDatabaseConnection connection,
                                                           CancellationToken cancel)
{
    connection.validate();
    const ExternalDatabaseRecoverySource &source = requireRecoverySource(
        connection,
        QStringLiteral("KIV could not locate ") + connection.name +
            QStringLiteral("’s original data folder and engine. This installation cannot be handed over "
                           "automatically. Use its vendor’s logical backup tools to migrate it."));
    validateRecoveryPaths(source, connection.kind);
    std::exception_ptr failure;
    try {
        QCoro::Task<> inspecting =
            ServiceDataSafety::requireExternalDataNotInUse(source.dataDirectory, cancel);
        co_await std::move(inspecting);
    } catch (const CancellationError &) {
        throw;
    } catch (const KIVError &error) {
        if (!error.message().contains(QStringLiteral("is using this service’s data directory"))) {
            throw;
        }
        throw KIVError(connection.name + QStringLiteral(" is still running. Stop this database service in ") +
                       connection.owner + QStringLiteral(", quit ") + connection.owner +
                       QStringLiteral(", then choose Done, Continue. KIV will keep port ") +
                       QString::number(connection.port) + QLatin1Char('.'));
    }
    if (ServiceManager::portIsOpen(static_cast<int>(connection.port))) {
        throw KIVError(
            QStringLiteral("Port ") + QString::number(connection.port) +
            QStringLiteral(" is still in use. Stop ") + connection.owner +
            QStringLiteral("’s database services, quit that app, and choose Done, Continue again. KIV "
                           "will keep this same port."));
    }
    QCoro::Task<> checking = checkEngine(connection, cancel);
    co_await std::move(checking);
}

std::map<QString, QString> ExternalDatabaseImportSource::snapshotFingerprint(const QString &folder,
                                                                             const CancellationToken &cancel,
                                                                             std::size_t limit)
{
    struct stat status = {};
    if (::lstat(QFile::encodeName(folder).constData(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        !QFileInfo(folder).isReadable()) {
        throw KIVError(QStringLiteral("The database files could not be inspected."));
    }
    std::map<QString, QString> entries;
    QDirIterator iterator(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                          QDirIterator::Subdirectories);
    while (iterator.hasNext()) {
        const QString path = iterator.next();
        cancel.throwIfCancelled();
        if (entries.size() >= limit) {
            throw KIVError(
                QStringLiteral("This installation is too large for an automatic stopped-server import. "
                               "Start it and use a logical copy instead."));
        }
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0 ||
            !(S_ISDIR(status.st_mode) || S_ISREG(status.st_mode))) {
            throw KIVError(
                QStringLiteral("The original database contains linked or external files. Use a logical "
                               "copy from its running server."));
        }
        entries.emplace(path, QStringLiteral("%1:%2:%3:%4:%5:%6:%7")
                                  .arg(static_cast<qulonglong>(status.st_dev))
                                  .arg(static_cast<qulonglong>(status.st_ino))
                                  .arg(static_cast<qlonglong>(status.st_size))
                                  .arg(static_cast<qlonglong>(status.st_mtim.tv_sec))
                                  .arg(static_cast<qlonglong>(status.st_mtim.tv_nsec))
                                  .arg(static_cast<qlonglong>(status.st_ctim.tv_sec))
                                  .arg(static_cast<qlonglong>(status.st_ctim.tv_nsec)));
    }
    return entries;
}

QString ExternalDatabaseImportSource::snapshotDigest(const QString &folder, const CancellationToken &cancel,
                                                     std::size_t limit)
{
    std::vector<QString> lines;
    for (const auto &[path, value] : snapshotFingerprint(folder, cancel, limit)) {
        lines.push_back(path + QChar(u'\0') + value);
    }
    std::sort(lines.begin(), lines.end());
    QStringList joined(lines.begin(), lines.end());
    return Sha256::hexDigest(joined.join(QLatin1Char('\n')).toUtf8());
}

QCoro::Task<QString> ExternalDatabaseImportSource::makeSnapshot(QString source, QString destination,
                                                                CancellationToken cancel)
{
    cancel.throwIfCancelled();
    ServiceDataSafety::validateSnapshotSource(source);
    QCoro::Task<> inspecting = ServiceDataSafety::requireExternalDataNotInUse(source, cancel);
    co_await std::move(inspecting);
    auto digestBefore = [source, cancel] { return snapshotDigest(source, cancel); };
    const QString before = co_await runInBackground(std::move(digestBefore));

    if (::mkdir(QFile::encodeName(destination).constData(), 0700) != 0) {
        throwSystemError(errno != 0 ? errno : EIO, destination);
    }
    std::exception_ptr failure;
    try {
        auto copying = [source, destination, cancel] {
            ServiceDataSafety::copyTree(source, destination + QStringLiteral("/data"));
            cancel.throwIfCancelled();
            ServiceDataSafety::validateSnapshotSource(destination + QStringLiteral("/data"));
        };
        co_await runInBackground(std::move(copying));
        QCoro::Task<> inspectingAgain = ServiceDataSafety::requireExternalDataNotInUse(source, cancel);
        co_await std::move(inspectingAgain);
        auto digestAfter = [source, cancel] { return snapshotDigest(source, cancel); };
        const QString after = co_await runInBackground(std::move(digestAfter));
        if (after != before) {
            throw KIVError(
                QStringLiteral("The original database changed while its snapshot was copied. Stop its "
                               "server and retry. KIV has left the original data untouched."));
        }
        co_return before;
    } catch (...) {
        failure = std::current_exception();
    }
    removeQuietly(destination);
    rethrow(failure, cancel);
}

QCoro::Task<>
ExternalDatabaseImportSource::validateSnapshotStillCurrent(ExternalDatabaseConnection connection,
                                                           CancellationToken cancel)
{
    if (!connection.recoverySource || !connection.recoverySource->snapshotFingerprint) {
        co_return;
    }
    const QString data = connection.recoverySource->dataDirectory;
    const QString expected = *connection.recoverySource->snapshotFingerprint;
    bool current = false;
    try {
        QCoro::Task<> inspecting = ServiceDataSafety::requireExternalDataNotInUse(data, cancel);
        co_await std::move(inspecting);
        auto digest = [data, cancel] { return snapshotDigest(data, cancel); };
        current = co_await runInBackground(std::move(digest)) == expected;
    } catch (const CancellationError &) {
        throw;
    } catch (...) {
        if (cancel.isCancelled()) {
            throw CancellationError();
        }
    }
    if (!current) {
        throw KIVError(
            QStringLiteral("The original database started or changed after its private snapshot was "
                           "prepared. Review this installation again to import its latest data. KIV "
                           "left the original untouched."));
    }
}

namespace {

/// Whether the installation is read through its own running server rather than a snapshot: always
/// when no data folder is on record (the server must then be running), and when a quick look finds
/// a server holding the data folder, which is never snapshotted.
QCoro::Task<bool> readsDirectly(ExternalDatabaseConnection connection, CancellationToken cancel)
{
    const bool live = isLive(connection);
    if (!connection.recoverySource) {
        if (!live) {
            throw KIVError(
                connection.owner + QStringLiteral("’s ") + title(connection.kind) +
                QStringLiteral(" is stopped and its data folder or original engine could not be located. "
                               "Start that server once, then retry. KIV will automatically use a free "
                               "port for its independent copy."));
        }
        co_return true;
    }
    std::exception_ptr stoppedCheck;
    try {
        ExternalDatabaseImportSource::validateRecoveryPaths(*connection.recoverySource, connection.kind);
        QCoro::Task<> inspecting =
            ServiceDataSafety::requireExternalDataNotInUse(connection.recoverySource->dataDirectory, cancel);
        co_await std::move(inspecting);
    } catch (...) {
        stoppedCheck = std::current_exception();
    }
    if (!stoppedCheck) {
        co_return false;
    }
    if (cancel.isCancelled()) {
        throw CancellationError();
    }
    try {
        std::rethrow_exception(stoppedCheck);
    } catch (const CancellationError &) {
        throw;
    } catch (...) {
        // Any other failure: a server holding the data folder is read as it is, when one answers.
    }
    co_return live;
}

/// The running server's probe; with a data folder on record, the server on the port must be the one
/// that serves that folder.
QCoro::Task<ExternalDatabaseProbe> probeRunningServer(ExternalDatabaseConnection connection, QString password,
                                                      ExternalDatabaseClient::Context context,
                                                      CancellationToken cancel)
{
    QCoro::Task<ExternalDatabaseProbe> testing =
        ExternalDatabaseClient::test(connection, password, context, cancel);
    ExternalDatabaseProbe probe = co_await std::move(testing);
    if (connection.recoverySource) {
        QCoro::Task<QString> asking =
            ExternalDatabaseRecoveryServer::servedDataFolder(connection, password, context, cancel);
        const QString served = co_await std::move(asking);
        if (canonicalPath(served) != canonicalPath(connection.recoverySource->dataDirectory)) {
            throw KIVError(
                QStringLiteral("Port ") + QString::number(connection.port) +
                QStringLiteral(" belongs to a different database installation. KIV did not read or "
                               "import its data. Stop the selected installation, then retry its "
                               "private snapshot import."));
        }
    }
    co_return probe;
}

/// The release of a stopped installation's own engine, once its paths check out and no server holds
/// its data folder.
QCoro::Task<QString> stoppedEngineRelease(ExternalDatabaseConnection connection, QString engine,
                                          CancellationToken cancel)
{
    const ExternalDatabaseRecoverySource recovery = *connection.recoverySource;
    ExternalDatabaseImportSource::validateRecoveryPaths(recovery, connection.kind);
    QCoro::Task<> inspecting = ServiceDataSafety::requireExternalDataNotInUse(recovery.dataDirectory, cancel);
    co_await std::move(inspecting);
    QCoro::Task<QString> asking = DatabaseServerRelease::of(engine, cancel);
    const QString release = co_await std::move(asking);
    ExternalDatabaseImportSource::validateEngineRelease(release, connection, recovery.dataDirectory);
    co_return release;
}

struct SnapshotFolders
{
    QString snapshot; ///< not made yet: the copy makes it
    QString sockets;
};

/// A new private place for the snapshot below `servicesRoot`, and a new private socket folder.
SnapshotFolders makeSnapshotFolders(const QString &servicesRoot)
{
    const QString snapshots = snapshotsFolder(servicesRoot);
    KIVPaths::ensureDirectory(snapshots);
    if (::chmod(QFile::encodeName(snapshots).constData(), 0700) != 0) {
        throwSystemError(errno, snapshots);
    }
    const QString snapshot =
        snapshots + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString sockets = QDir::tempPath() + QStringLiteral("/kiv-import-") +
                            QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(8);
    if (::mkdir(QFile::encodeName(sockets).constData(), 0700) != 0) {
        throwSystemError(errno, sockets);
    }

    return {snapshot, sockets};
}

/// Copies the data folder into the snapshot and returns its digest; a failed copy removes the socket
/// folder again.
QCoro::Task<QString> copyIntoSnapshot(QString data, SnapshotFolders folders, CancellationToken cancel)
{
    QString digest;
    std::exception_ptr failure;
    try {
        QCoro::Task<QString> copying =
            ExternalDatabaseImportSource::makeSnapshot(data, folders.snapshot, cancel);
        digest = co_await std::move(copying);
        cancel.throwIfCancelled();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        removeQuietly(folders.sockets);
        rethrow(failure, cancel);
    }
    co_return digest;
}

/// Starts the recovery server on the snapshot `request.root`.
QCoro::Task<ExternalDatabaseRecoveryServer::Started>
startOnSnapshot(ExternalDatabaseRecoveryServer::Request request, CancellationToken cancel)
{
    const QString snapshot = request.root;
    std::optional<ExternalDatabaseRecoveryServer::Started> started;
    std::exception_ptr failure;
    try {
        QCoro::Task<ExternalDatabaseRecoveryServer::Started> starting =
            ExternalDatabaseRecoveryServer::start(std::move(request), cancel);
        started.emplace(co_await std::move(starting));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A refused start, a refused password or a cancellation: each try would otherwise leave
        // another full copy of the installation's data behind.
        discardSnapshotData(snapshot);
        std::rethrow_exception(failure);
    }
    co_return std::move(*started);
}

} // namespace

QCoro::Task<std::unique_ptr<ExternalDatabaseImportSource>>
ExternalDatabaseImportSource::prepare(ExternalDatabaseConnection connection, QString password,
                                      ExternalDatabaseClient::Context context, CancellationToken cancel)
{
    connection.validate();
    cancel.throwIfCancelled();
    QCoro::Task<bool> deciding = readsDirectly(connection, cancel);
    const bool direct = co_await std::move(deciding);
    if (direct) {
        QCoro::Task<ExternalDatabaseProbe> testing =
            probeRunningServer(connection, password, context, cancel);
        ExternalDatabaseProbe probe = co_await std::move(testing);
        std::unique_ptr<ExternalDatabaseImportSource> source(new ExternalDatabaseImportSource());
        source->m_originalConnection = connection;
        source->m_connection = connection;
        source->m_probe = std::move(probe);
        co_return source;
    }

    const QString data = connection.recoverySource->dataDirectory;
    const QString engine = resolvedProgram(connection.recoverySource->executable);
    QCoro::Task<QString> checking = stoppedEngineRelease(connection, engine, cancel);
    const QString release = co_await std::move(checking);
    const SnapshotFolders folders = makeSnapshotFolders(context.servicesRoot);
    QCoro::Task<QString> copying = copyIntoSnapshot(data, folders, cancel);
    const QString digest = co_await std::move(copying);

    ExternalDatabaseRecoveryServer::Request request{connection.kind, folders.snapshot, folders.sockets,
                                                    engine,          release,          digest,
                                                    connection,      password,         context};
    QCoro::Task<ExternalDatabaseRecoveryServer::Started> starting =
        startOnSnapshot(std::move(request), cancel);
    ExternalDatabaseRecoveryServer::Started started = co_await std::move(starting);

    std::unique_ptr<ExternalDatabaseImportSource> source(new ExternalDatabaseImportSource());
    source->m_originalConnection = std::move(connection);
    source->m_connection = std::move(started.connection);
    source->m_probe = std::move(started.probe);
    source->m_isRecovered = true;
    source->m_process = std::move(started.process);
    source->m_snapshot = folders.snapshot;
    source->m_socketDirectory = folders.sockets;
    co_return source;
}

namespace {

constexpr auto leftoverServerGrace = std::chrono::seconds(10);
constexpr auto leftoverServerPoll = std::chrono::milliseconds(50);
const QString serverRecordSuffix = QStringLiteral(".server.json");

/// A snapshot folder's name as `makeSnapshotFolders` gives it: an upper-case UUID.
bool isSnapshotFolderName(const QString &name)
{
    const QUuid id = QUuid::fromString(name);
    return !id.isNull() && id.toString(QUuid::WithoutBraces).toUpper() == name;
}

/// The type of the entry at `path` itself, a link not followed; 0 when there is none.
mode_t entryTypeAt(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? (status.st_mode & S_IFMT) : 0;
}

/// Whether `record` names a server KIV started on `snapshot`: the recorded process, still
/// running the recorded program as KIV's user or the service account, on the snapshot's data.
bool isOwnRecordedServer(const ExternalDatabaseRecoveryRecord &record, const QString &snapshot)
{
    std::vector<uid_t> users{::geteuid()};
    if (::geteuid() == 0) {
        if (const std::optional<ServiceAccount::Identity> account =
                ServiceAccount::find(ServiceAccount::name)) {
            users.push_back(account->uid);
        }
    }
    return ProcessExamination::matches(
        record.process,
        {.programs = {record.program}, .users = users, .folders = {snapshot + QStringLiteral("/data")}});
}

bool anyServerProcessAlive(const std::vector<OwnedCommandChildren::Identity> &processes)
{
    return std::any_of(processes.begin(), processes.end(),
                       [](const OwnedCommandChildren::Identity &process) { return process.isAlive(); });
}

/// Asks the server to shut down, kills it and what it started after the grace, and waits for the
/// end; false when it did not end. Its snapshot is thrown away, so nothing is lost by the kill.
QCoro::Task<bool> endRecordedServer(OwnedCommandChildren::Identity server)
{
    using Clock = std::chrono::steady_clock;
    std::vector<OwnedCommandChildren::Identity> processes = OwnedCommandChildren::snapshot(server.pid);
    processes.insert(processes.begin(), server);
    server.signalIfAlive(SIGTERM);
    for (const auto asked = Clock::now(); server.isAlive() && Clock::now() - asked < leftoverServerGrace;) {
        co_await QCoro::sleepFor(leftoverServerPoll);
    }
    for (const OwnedCommandChildren::Identity &process : processes) {
        process.signalIfAlive(SIGKILL);
    }
    for (const auto killed = Clock::now();
         anyServerProcessAlive(processes) && Clock::now() - killed < leftoverServerGrace;) {
        co_await QCoro::sleepFor(leftoverServerPoll);
    }
    co_return !anyServerProcessAlive(processes);
}

} // namespace

QCoro::Task<std::vector<std::int32_t>>
ExternalDatabaseImportSource::sweepLeftoverSnapshots(QString servicesRoot)
{
    std::vector<std::int32_t> ended;
    const QDir snapshots(snapshotsFolder(servicesRoot));
    const QStringList names =
        snapshots.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    std::set<QString> kept;
    // The servers first: a recorded server that a killed KIV left still reads its snapshot.
    for (const QString &name : names) {
        const QString record = snapshots.filePath(name);
        if (!name.endsWith(serverRecordSuffix) ||
            !isSnapshotFolderName(name.chopped(serverRecordSuffix.size())) ||
            entryTypeAt(record) != S_IFREG) {
            continue;
        }
        const QString snapshot = record.chopped(serverRecordSuffix.size());
        if (const std::optional<ExternalDatabaseRecoveryRecord> server =
                ExternalDatabaseRecoveryRecord::read(snapshot);
            server && isOwnRecordedServer(*server, snapshot)) {
            QCoro::Task<bool> ending = endRecordedServer(server->process);
            const bool stopped = co_await std::move(ending);
            if (!stopped) {
                kept.insert(snapshot); // for the next launch to try again
                continue;
            }
            ended.push_back(server->process.pid);
        }
        ExternalDatabaseRecoveryRecord::remove(snapshot);
    }
    for (const QString &name : names) {
        const QString snapshot = snapshots.filePath(name);
        if (!isSnapshotFolderName(name) || entryTypeAt(snapshot) != S_IFDIR || kept.contains(snapshot)) {
            continue;
        }
        const QString data = snapshot + QStringLiteral("/data");
        if (QFileInfo(data).isDir()) {
            bool inUse = false;
            try {
                // A server no record names (another program's) may read this copy.
                QCoro::Task<> inspecting = ServiceDataSafety::requireExternalDataNotInUse(data);
                co_await std::move(inspecting);
            } catch (...) {
                inUse = true;
            }
            if (inUse) {
                continue;
            }
        }
        discardSnapshotData(snapshot);
    }
    co_return ended;
}

QCoro::Task<> ExternalDatabaseImportSource::stop()
{
    if (m_process) {
        const ExternalDatabaseRecoveryProcess process = *m_process;
        QCoro::Task<> stopping = ExternalDatabaseRecoveryServer::stopProcess(process);
        co_await std::move(stopping);
    }
    m_stopped = true;
    if (m_snapshot) {
        ExternalDatabaseRecoveryRecord::remove(*m_snapshot);
    }
    if (m_socketDirectory) {
        removeQuietly(*m_socketDirectory);
    }
    if (m_snapshot) {
        removeQuietly(*m_snapshot);
    }
}

} // namespace kiv
