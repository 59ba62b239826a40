#include "core/externaldb/copy/ExternalDatabaseRecoveryServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <set>
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <qcoro/qcorotimer.h>

#include "core/externaldb/connections/ExternalDatabaseDiscovery.h"
#include "core/externaldb/copy/ExternalDatabaseCopySource.h"
#include "core/externaldb/copy/ExternalDatabaseRecoveryRecord.h"
#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FolderRemoval.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SpawnSettings.h"
#include "core/foundation/SystemError.h"
#include "core/services/processes/PostgresRuntimeEnvironment.h"
#include "core/services/processes/ServiceAccount.h"
#include "core/services/processes/ServiceAccountAccess.h"

namespace kiv {

using namespace std::chrono_literals;

ExternalDatabaseRecoveryProcess::ExternalDatabaseRecoveryProcess(OwnedCommandChildren::Identity launcher,
                                                                 int shutdownSignal)
    : m_launcher(launcher)
    , m_shutdownSignal(shutdownSignal)
{}

int ExternalDatabaseRecoveryProcess::shutdownSignal(ServiceKind kind)
{
    return kind == ServiceKind::postgresql ? SIGINT : SIGTERM;
}

bool ExternalDatabaseRecoveryProcess::isRunning() const
{
    if (m_launcher.isAlive()) {
        return true;
    }
    reapIfEnded();
    return false;
}

void ExternalDatabaseRecoveryProcess::reapIfEnded() const
{
    // Only while the number still names our ended launcher: once reaped it may name a newcomer,
    // maybe another child of ours whose end is not ours to collect.
    const std::optional<OwnedCommandChildren::ProcessEntry> entry =
        OwnedCommandChildren::processEntry(m_launcher.pid);
    if (entry && entry->identity == m_launcher && entry->isZombie()) {
        ::waitpid(m_launcher.pid, nullptr, WNOHANG);
    }
}

bool ExternalDatabaseRecoveryProcess::owns(std::int64_t pid) const
{
    if (pid == m_launcher.pid) {
        return isRunning();
    }
    for (const OwnedCommandChildren::Identity &child : OwnedCommandChildren::snapshot(m_launcher.pid)) {
        if (child.pid == pid) {
            return true;
        }
    }
    return false;
}

std::optional<OwnedCommandChildren::Identity> ExternalDatabaseRecoveryProcess::server() const
{
    try {
        // The server is a child of the sandbox's reaper, which is the launcher's child.
        const std::vector<OwnedCommandChildren::ProcessEntry> table = OwnedCommandChildren::processTable();
        std::set<std::int32_t> reapers;
        for (const OwnedCommandChildren::ProcessEntry &entry : table) {
            if (entry.parentPid == m_launcher.pid && !entry.isZombie() && entry.identity.isAlive()) {
                reapers.insert(entry.identity.pid);
            }
        }
        for (const OwnedCommandChildren::ProcessEntry &entry : table) {
            if (reapers.contains(entry.parentPid) && !entry.isZombie()) {
                return entry.identity;
            }
        }
    } catch (const std::exception &) {
        // An unreadable process table shows no server.
    }
    return std::nullopt;
}

void ExternalDatabaseRecoveryProcess::interrupt() const
{
    const std::optional<OwnedCommandChildren::Identity> program = server();
    if (!program || !program->signalIfAlive(m_shutdownSignal)) {
        // No server yet: ending the launcher ends the sandbox and whatever it was starting.
        m_launcher.signalIfAlive(SIGINT);
    }
}

namespace ExternalDatabaseRecoveryServer {

namespace {

constexpr std::int64_t largestConfiguration = 128'000;
constexpr auto readinessDeadline = 45s;
constexpr auto attemptPause = 200ms;
constexpr auto interruptGrace = 10s;
// The private port is only probed free; a server that lost it to another program gets another.
constexpr int portAttempts = 3;

bool isMySQLFamily(ServiceKind kind)
{
    return kind == ServiceKind::mysql || kind == ServiceKind::mariaDB;
}

void writePrivate(const QString &path, const QByteArray &bytes)
{
    FileCommit::writeAtomically(path, bytes, 0600);
}

void removeIfPresent(const QString &path)
{
    struct stat status = {};
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &status) != 0) {
        return;
    }
    if (::unlink(native.constData()) != 0) {
        throwSystemError(errno, path);
    }
}

void removeFolderQuietly(const QString &folder)
{
    removeFolderTree(folder);
}

/// The lower_case_table_names setting of the snapshot's own "my.cnf", when it sets one whole line.
std::optional<QString> lowerCaseTableNames(const QString &data)
{
    const std::optional<QString> text =
        ExternalDatabaseDiscovery::boundedText(data + QStringLiteral("/my.cnf"), largestConfiguration);
    if (!text) {
        return std::nullopt;
    }
    static const QRegularExpression setting(QStringLiteral("^\\s*lower_case_table_names\\s*=\\s*[012]\\s*$"),
                                            QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = setting.match(*text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const QString found = match.captured(0).trimmed();
    return found.right(1);
}

QStringList mysqlArguments(ServiceKind kind, const QString &data, const QString &root, const QString &sockets,
                           std::optional<int> privatePort, const std::optional<QString> &release)
{
    QStringList arguments{QStringLiteral("--no-defaults"),
                          QStringLiteral("--datadir=") + data,
                          QStringLiteral("--socket=") + sockets + QStringLiteral("/mysql.sock"),
                          QStringLiteral("--pid-file=") + root + QStringLiteral("/server.pid"),
                          QStringLiteral("--log-error=") + root + QStringLiteral("/server.log"),
                          QStringLiteral("--tmpdir=") + root,
                          QStringLiteral("--skip-log-bin"),
                          QStringLiteral("--skip-slave-start"),
                          QStringLiteral("--event-scheduler=OFF")};
    if (privatePort) {
        arguments << QStringLiteral("--bind-address=127.0.0.1")
                  << QStringLiteral("--port=%1").arg(*privatePort);
    } else {
        arguments << QStringLiteral("--skip-networking");
    }
    if (kind == ServiceKind::mysql) {
        arguments << QStringLiteral("--mysqlx=OFF") << QStringLiteral("--persisted-globals-load=OFF");
        if (release && release->startsWith(QStringLiteral("8.4."))) {
            arguments << QStringLiteral("--mysql-native-password=ON");
        }
    }
    if (const std::optional<QString> value = lowerCaseTableNames(data)) {
        arguments << QStringLiteral("--lower-case-table-names=") + *value;
    }
    return arguments;
}

QStringList postgresArguments(const QString &data, const QString &root, const QString &sockets)
{
    for (const char *signal : {"standby.signal", "recovery.signal"}) {
        if (QFileInfo::exists(data + QLatin1Char('/') + QLatin1String(signal))) {
            throw KIVError(
                QStringLiteral("This PostgreSQL installation is a replica or is restoring a backup. Start "
                               "it and use a logical copy when recovery finishes."));
        }
    }
    // What the installation's last server left behind would stop ours, or point it elsewhere.
    for (const char *leftOver : {"postmaster.pid", "postmaster.opts", "postgresql.auto.conf"}) {
        removeIfPresent(data + QLatin1Char('/') + QLatin1String(leftOver));
    }
    const QString hba = root + QStringLiteral("/pg_hba.conf");
    const QString configuration = root + QStringLiteral("/postgresql.conf");
    writePrivate(hba, QByteArrayLiteral("local all all trust\n"));
    writePrivate(configuration, QByteArrayLiteral("listen_addresses = ''\n"
                                                  "shared_preload_libraries = ''\n"
                                                  "archive_mode = off\n"
                                                  "autovacuum = off\n"));
    return {QStringLiteral("-D"), data,
            QStringLiteral("-c"), QStringLiteral("config_file=") + configuration,
            QStringLiteral("-c"), QStringLiteral("hba_file=") + hba,
            QStringLiteral("-c"), QStringLiteral("unix_socket_directories=") + sockets,
            QStringLiteral("-c"), QStringLiteral("unix_socket_permissions=0700"),
            QStringLiteral("-c"), QStringLiteral("port=5432")};
}

QString realPathOr(const QString &path)
{
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? path : resolved;
}

/// A pause that ends early, with the cancellation error, when the operation is cancelled.
QCoro::Task<> pause(std::chrono::milliseconds duration, CancellationToken cancel)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        cancel.throwIfCancelled();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        co_await QCoro::sleepFor(std::clamp(left, 1ms, 50ms));
    }
    cancel.throwIfCancelled();
}

/// Starts the sandbox launcher as a child of the app itself, in a session of its own, its output
/// and errors appended to `log`. Not detached: the launcher ends the server when its parent ends,
/// and a detached launch's parent is a short-lived intermediate process, whose end killed a
/// starting server whenever it came after the launcher had begun watching it (a busy machine).
pid_t spawnLauncher(const QStringList &arguments, const QString &directory, const EnvironmentMap &environment,
                    const QString &log)
{
    const QByteArray program = QFile::encodeName(ProcessSandbox::launcher());
    std::vector<QByteArray> argumentTexts{program};
    for (const QString &argument : arguments) {
        argumentTexts.push_back(argument.toLocal8Bit());
    }
    std::vector<QByteArray> environmentTexts = environmentEntries(environment);
    const std::vector<char *> argv = nullTerminatedPointers(argumentTexts);
    const std::vector<char *> envp = nullTerminatedPointers(environmentTexts);
    const QByteArray logPath = QFile::encodeName(log);
    const QByteArray folder = QFile::encodeName(directory);

    // A session of its own, so a terminal's Ctrl-C for the app does not reach the server.
    SpawnSettings settings(POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&settings.actions, STDOUT_FILENO, logPath.constData(),
                                     O_WRONLY | O_APPEND | O_CREAT, 0600);
    posix_spawn_file_actions_adddup2(&settings.actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&settings.actions, folder.constData());
    posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, program.constData(), &settings.actions, &settings.attributes,
                                  argv.data(), envp.data());
    if (error != 0) {
        throwSystemError(error, ProcessSandbox::launcher());
    }
    return pid;
}

/// Gives the snapshot and the socket folder to `account`, which runs the server, and lets it reach
/// them and its program. Blocking: walks the snapshot.
void handOverToAccount(const Request &request, const ServiceAccount::Identity &account)
{
    for (const QString &folder : {request.root, request.sockets}) {
        ServiceAccountAccess::handOver(folder, account);
        ServiceAccountAccess::allowPassage(folder, account);
    }
    ServiceAccountAccess::allowPassage(request.engine, account);
}

/// The program the sandbox runs and its arguments: the server itself, or, for one that refuses
/// root while KIV runs as root, the same server as `account`, the way KIV's own services run.
ServiceAccount::Command serverCommand(const Request &request, QStringList arguments,
                                      const std::optional<ServiceAccount::Identity> &account,
                                      const EnvironmentMap &adding)
{
    if (!account) {
        return {.executable = request.engine, .arguments = std::move(arguments), .environment = {}};
    }
    if (isMySQLFamily(request.kind)) {
        // The private copy gives up root by the server's own option, which clears its
        // parent-death signal; the sandbox's process namespace, which ends with KIV, keeps it
        // tied to KIV's life.
        QStringList serverArguments =
            ServiceAccount::serverArguments(request.kind, std::move(arguments), request.sockets);
        serverArguments << QStringLiteral("--user=") + account->name;
        return {.executable = request.engine, .arguments = std::move(serverArguments), .environment = {}};
    }
    // The sandbox's own /dev/shm is root's: the account keeps its shared memory in the snapshot.
    arguments << QStringLiteral("-c") << QStringLiteral("dynamic_shared_memory_type=mmap");
    return ServiceAccount::runAs(
        *account, {.executable = request.engine, .arguments = std::move(arguments), .environment = adding});
}

std::unique_ptr<ExternalDatabaseRecoveryProcess>
launch(const Request &request, const QStringList &serverArguments,
       const std::optional<ServiceAccount::Identity> &account, const QString &log, bool privateNetwork)
{
    const QString data = request.root + QStringLiteral("/data");
    if (!ProcessSandbox::isAvailable()) {
        throw KIVError(
            QStringLiteral("Linux could not isolate the database recovery process. This installation "
                           "needs a manual migration using its vendor’s backup tools. KIV has left the "
                           "original data untouched."));
    }
    const QString original =
        request.connection.recoverySource ? request.connection.recoverySource->dataDirectory : QString();
    const ProcessSandbox::Profile profile =
        recoverySandbox(request.root, request.sockets, original, privateNetwork);

    // The server must not pick up a data folder, a password, a configuration or a preloaded
    // library from KIV's own environment.
    const std::set<QString> removing{
        QStringLiteral("PGDATA"),       QStringLiteral("PGHOST"),         QStringLiteral("PGPORT"),
        QStringLiteral("PGPASSWORD"),   QStringLiteral("PGOPTIONS"),      QStringLiteral("MYSQL_HOME"),
        QStringLiteral("MARIADB_HOME"), QStringLiteral("MYSQL_PWD"),      QStringLiteral("LD_PRELOAD"),
        QStringLiteral("LD_AUDIT"),     QStringLiteral("LD_LIBRARY_PATH")};
    const EnvironmentMap adding = request.kind == ServiceKind::postgresql
                                      ? PostgresRuntimeEnvironment::forExecutable(request.engine)
                                      : EnvironmentMap{};
    const ServiceAccount::Command command = serverCommand(request, serverArguments, account, adding);
    const pid_t pid =
        spawnLauncher(ProcessSandbox::arguments(profile, data, command.executable, command.arguments), data,
                      adjustedEnvironment(KIVPaths::processEnvironment(), adding, removing), log);
    const std::optional<OwnedCommandChildren::ProcessEntry> entry = OwnedCommandChildren::processEntry(pid);
    // A launcher that is already gone keeps its number only; it then never reads as running.
    OwnedCommandChildren::Identity identity{pid, -1, 0};
    if (entry) {
        identity = entry->identity;
    }
    return std::make_unique<ExternalDatabaseRecoveryProcess>(
        identity, ExternalDatabaseRecoveryProcess::shutdownSignal(request.kind));
}

QByteArray noteText(const Request &request)
{
    const QString original =
        request.connection.recoverySource ? request.connection.recoverySource->dataDirectory : QString();
    const QString text = QStringLiteral("KIV private source snapshot\n") + QStringLiteral("Engine: ") +
                         title(request.kind) + QLatin1Char(' ') + request.release + QLatin1Char('\n') +
                         QStringLiteral("Source: ") + original + QLatin1Char('\n') +
                         QStringLiteral("Original engine: ") + request.engine + QLatin1Char('\n') +
                         QStringLiteral("Original data is never opened by the recovery server.\n");
    return text.toUtf8();
}

/// The server's own TCP listener on the private port, read from the kernel's socket tables.
bool listensOnOwnPort(const ExternalDatabaseRecoveryProcess &process, int port)
{
    std::set<std::int64_t> processes{process.launcher().pid};
    for (const OwnedCommandChildren::Identity &child :
         OwnedCommandChildren::snapshot(process.launcher().pid)) {
        processes.insert(child.pid);
    }
    for (const ExternalDatabaseDiscovery::Listener &listener :
         ExternalDatabaseDiscovery::listeners(QStringLiteral("/proc"), processes)) {
        if (listener.port == port && process.owns(listener.pid)) {
            return true;
        }
    }
    return false;
}

QCoro::Task<ExternalDatabaseProbe> attempt(ExternalDatabaseRecoveryProcess process,
                                           ExternalDatabaseConnection connection,
                                           std::optional<int> privatePort, QString data, QString password,
                                           ExternalDatabaseClient::Context context, CancellationToken cancel)
{
    cancel.throwIfCancelled();
    if (privatePort && !(process.isRunning() && listensOnOwnPort(process, *privatePort))) {
        throw KIVError(QStringLiteral("Waiting for the private recovery server’s own listener."));
    }
    QCoro::Task<ExternalDatabaseProbe> testing =
        ExternalDatabaseClient::test(connection, password, context, cancel);
    ExternalDatabaseProbe probe = co_await std::move(testing);
    QCoro::Task<QString> asking = servedDataFolder(connection, password, context, cancel);
    const QString served = co_await std::move(asking);
    if (!process.isRunning() || canonicalPath(served) != canonicalPath(data)) {
        throw KIVError(
            QStringLiteral("The private recovery connection does not belong to the expected snapshot. "
                           "KIV did not import any data."));
    }
    cancel.throwIfCancelled();
    co_return probe;
}

/// Records the server beside its snapshot once it runs; false while it has not appeared yet.
bool recordServer(const ExternalDatabaseRecoveryProcess &process, const Request &request)
{
    const std::optional<OwnedCommandChildren::Identity> server = process.server();
    if (!server) {
        return false;
    }
    try {
        ExternalDatabaseRecoveryRecord::write(request.root, {.process = *server, .program = request.engine});
    } catch (const std::exception &) {
        // Without its record the server is still tied to KIV's life; only a leftover of a crash
        // in the moment before it was tied would go unrecognised.
    }
    return true;
}

QCoro::Task<ExternalDatabaseProbe> waitUntilReady(ExternalDatabaseRecoveryProcess process,
                                                  ExternalDatabaseConnection connection,
                                                  std::optional<int> privatePort, Request request,
                                                  CancellationToken cancel)
{
    const auto deadline = std::chrono::steady_clock::now() + readinessDeadline;
    const QString data = request.root + QStringLiteral("/data");
    std::exception_ptr remembered;
    bool recorded = false;
    while (process.isRunning() && std::chrono::steady_clock::now() < deadline) {
        std::exception_ptr failure;
        try {
            recorded = recorded || recordServer(process, request);
            QCoro::Task<ExternalDatabaseProbe> trying =
                attempt(process, connection, privatePort, data, request.password, request.context, cancel);
            ExternalDatabaseProbe probe = co_await std::move(trying);
            if (!recorded) {
                recordServer(process, request);
            }
            co_return probe;
        } catch (const CancellationError &) {
            throw;
        } catch (const KIVError &error) {
            // A refused password does not get better by asking again.
            if (error.message().contains(QStringLiteral("sign in"))) {
                throw;
            }
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (cancel.isCancelled()) {
            throw CancellationError();
        }
        remembered = failure;
        QCoro::Task<> pausing = pause(attemptPause, cancel);
        co_await std::move(pausing);
    }
    if (process.isRunning() && remembered) {
        std::rethrow_exception(remembered);
    }
    throw KIVError(
        QStringLiteral("KIV could not read a private snapshot of ") + request.connection.owner +
        QStringLiteral("’s ") + title(request.kind) +
        QStringLiteral(" using its original engine. Your original data is unchanged. Inspect the retained "
                       "import recovery log, or use the vendor’s backup tools for a manual migration."));
}

/// Whether the server's own log (MySQL and MariaDB), from `offset` on, says it could not bind its
/// TCP port.
bool refusedItsPort(const QString &log, qint64 offset)
{
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset)) {
        return false;
    }
    return file.read(largestConfiguration).contains("Bind on TCP/IP port");
}

/// One launch of the server, on `privatePort` when it has one. None when the server ended because
/// another program took that port first, unless this was the last attempt.
QCoro::Task<std::optional<Started>> startOnce(Request request, std::optional<int> privatePort,
                                              bool firstAttempt, bool lastAttempt, CancellationToken cancel)
{
    const QString data = request.root + QStringLiteral("/data");
    const QString log = request.root + QStringLiteral("/recovery.log");
    std::unique_ptr<ExternalDatabaseRecoveryProcess> process;
    ExternalDatabaseConnection connection;
    // The server writes its own errors to a log of its own beside the launcher's.
    const QString serverLog = request.root + QStringLiteral("/server.log");
    qint64 serverLogStart = 0;
    try {
        const QStringList arguments = recoveryArguments(request.kind, data, request.root, request.sockets,
                                                        privatePort, request.release);
        if (firstAttempt) {
            writePrivate(log, {});
        }
        // As root, a server that refuses root runs as the service account, as KIV's own services
        // do; a missing account is said in one sentence naming the fix.
        const std::optional<ServiceAccount::Identity> account = ServiceAccount::required(request.kind);
        if (account) {
            auto preparing = [request, identity = *account] { handOverToAccount(request, identity); };
            co_await runInBackground(std::move(preparing));
        }
        serverLogStart = QFileInfo(serverLog).size();
        process = launch(request, arguments, account, log, !privatePort);
        connection = recoveryConnection(request.connection, request.sockets, privatePort, request.release,
                                        request.digest);
    } catch (...) {
        removeFolderQuietly(request.sockets);
        throw;
    }

    std::exception_ptr failure;
    try {
        writePrivate(request.root + QStringLiteral("/recovery.txt"), noteText(request));
        QCoro::Task<ExternalDatabaseProbe> waiting =
            waitUntilReady(*process, connection, privatePort, request, cancel);
        ExternalDatabaseProbe probe = co_await std::move(waiting);
        co_return Started{std::move(connection), std::move(process), std::move(probe)};
    } catch (...) {
        failure = std::current_exception();
    }
    QCoro::Task<> stopping = stopProcess(*process);
    co_await std::move(stopping);
    ExternalDatabaseRecoveryRecord::remove(request.root);
    if (privatePort && !lastAttempt && !cancel.isCancelled() && refusedItsPort(serverLog, serverLogStart)) {
        co_return std::nullopt;
    }
    removeFolderQuietly(request.sockets);
    std::rethrow_exception(failure);
}

} // namespace

int allocateLoopbackPort()
{
    const KIVError refusal(QStringLiteral("A private database recovery port could not be allocated."));
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        throw refusal;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    const bool bound =
        ::bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0 &&
        ::getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    ::close(descriptor);
    if (!bound) {
        throw refusal;
    }
    return ntohs(address.sin_port);
}

QStringList recoveryArguments(ServiceKind kind, const QString &data, const QString &root,
                              const QString &sockets, std::optional<int> privatePort,
                              const std::optional<QString> &verifiedEngineRelease)
{
    if (kind == ServiceKind::postgresql) {
        return postgresArguments(data, root, sockets);
    }
    return mysqlArguments(kind, data, root, sockets, privatePort, verifiedEngineRelease);
}

ProcessSandbox::Profile recoverySandbox(const QString &snapshot, const QString &sockets,
                                        const QString &original, bool privateNetwork)
{
    ProcessSandbox::Profile profile;
    profile.writable = {realPathOr(snapshot), realPathOr(sockets)};
    if (!original.isEmpty()) {
        profile.hidden = {realPathOr(original)};
    }
    profile.privateNetwork = privateNetwork;
    return profile;
}

ExternalDatabaseConnection recoveryConnection(const ExternalDatabaseConnection &connection,
                                              const QString &sockets, std::optional<int> privatePort,
                                              const QString &release, const QString &digest)
{
    ExternalDatabaseConnection recovery = connection;
    if (connection.kind == ServiceKind::postgresql) {
        recovery.socketPath = sockets;
    } else if (!privatePort) {
        recovery.socketPath = sockets + QStringLiteral("/mysql.sock");
    } else {
        recovery.socketPath.reset();
    }
    recovery.host = QStringLiteral("127.0.0.1");
    recovery.port = privatePort ? *privatePort : defaultPort(connection.kind);
    recovery.versionHint = release;
    if (recovery.recoverySource) {
        recovery.recoverySource->snapshotFingerprint = digest;
    }
    return recovery;
}

QCoro::Task<QString> servedDataFolder(ExternalDatabaseConnection connection, QString password,
                                      ExternalDatabaseClient::Context context, CancellationToken cancel)
{
    const QString sql = connection.kind == ServiceKind::postgresql ? QStringLiteral("SHOW data_directory")
                                                                   : QStringLiteral("SELECT @@datadir");
    // A source-side statement: its failure names no server text.
    QCoro::Task<QString> asking = ExternalDatabaseCopySource::query(
        sql, std::nullopt, std::move(connection), std::move(password), std::move(context), cancel);
    co_return co_await std::move(asking);
}

QCoro::Task<Started> start(Request request, CancellationToken cancel)
{
    const bool needsPort = isMySQLFamily(request.kind) && !request.connection.usesSocket();
    for (int attempt = 1;; ++attempt) {
        std::optional<int> privatePort;
        if (needsPort) {
            try {
                privatePort = request.portSource ? request.portSource() : allocateLoopbackPort();
            } catch (...) {
                removeFolderQuietly(request.sockets);
                throw;
            }
        }
        QCoro::Task<std::optional<Started>> starting =
            startOnce(request, privatePort, attempt == 1, attempt == portAttempts, cancel);
        std::optional<Started> started = co_await std::move(starting);
        if (started) {
            co_return std::move(*started);
        }
    }
}

QCoro::Task<> stopProcess(ExternalDatabaseRecoveryProcess process)
{
    if (!process.isRunning()) {
        co_return;
    }
    const std::vector<OwnedCommandChildren::Identity> descendants =
        OwnedCommandChildren::snapshot(process.launcher().pid);
    process.interrupt();
    const auto interrupted = std::chrono::steady_clock::now();
    while (process.isRunning() && std::chrono::steady_clock::now() - interrupted < interruptGrace) {
        co_await QCoro::sleepFor(50ms);
    }
    if (process.isRunning()) {
        for (auto child = descendants.rbegin(); child != descendants.rend(); ++child) {
            if (child->isAlive()) {
                child->signalIfAlive(SIGKILL);
            }
        }
        process.launcher().signalIfAlive(SIGKILL);
    }
    const OwnedCommandChildren::Identity launcher = process.launcher();
    auto ending = [launcher, descendants] {
        // A killed process ends soon, but not at once on a busy machine, and each of the server's
        // processes must be gone before the stop counts as done; the bound only guards against a
        // process stuck in the kernel.
        const auto giveUp = std::chrono::steady_clock::now() + 30s;
        const auto anyAlive = [&] {
            return launcher.isAlive() ||
                   std::any_of(descendants.begin(), descendants.end(),
                               [](const OwnedCommandChildren::Identity &child) { return child.isAlive(); });
        };
        while (anyAlive() && std::chrono::steady_clock::now() < giveUp) {
            ::usleep(10'000);
        }
    };
    co_await runInBackground(std::move(ending));
    process.reapIfEnded();
}

} // namespace ExternalDatabaseRecoveryServer
} // namespace kiv
