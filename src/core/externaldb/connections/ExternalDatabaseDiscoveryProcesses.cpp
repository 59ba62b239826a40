#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include "core/externaldb/connections/ExternalDatabaseDiscovery.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SocketTable.h"

namespace kiv::ExternalDatabaseDiscovery {

using namespace Qt::StringLiterals;

namespace {

constexpr std::size_t largestUnixTable = 4'000'000;

QString readLink(const QString &path)
{
    QByteArray target(4'096, Qt::Uninitialized);
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), target.data(), target.size());
    if (length <= 0 || length >= target.size()) {
        return {};
    }
    target.truncate(length);
    return QFile::decodeName(target);
}

/// The program a process runs: its executable link, else the first word of its command line.
QString processProgram(const QString &folder)
{
    QString program = readLink(folder + u"/exe"_s);
    if (program.endsWith(u" (deleted)"_s)) {
        program.chop(10);
    }
    if (!program.isEmpty()) {
        return program;
    }
    QFile commandLine(folder + u"/cmdline"_s);
    if (!commandLine.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray bytes = commandLine.read(4'096);
    return QFile::decodeName(bytes.left(bytes.indexOf('\0') < 0 ? bytes.size() : bytes.indexOf('\0')));
}

/// Listening Unix sockets by inode, from the kernel's table of them.
std::map<ino_t, QString> listeningUnixSockets(const QString &proc)
{
    std::map<ino_t, QString> sockets;
    QFile table(proc + u"/net/unix"_s);
    if (!table.open(QIODevice::ReadOnly)) {
        return sockets;
    }
    // Num RefCount Protocol Flags Type St Inode Path; the path may hold spaces.
    static const QRegularExpression row(
        u"^\\s*\\S+\\s+\\S+\\s+\\S+\\s+([0-9A-Fa-f]+)\\s+\\S+\\s+\\S+\\s+(\\d+) (/.*)$"_s);
    constexpr unsigned acceptingConnections = 0x10000;
    const QString text = QString::fromUtf8(table.read(largestUnixTable));
    for (const QString &line : text.split(u'\n')) {
        const QRegularExpressionMatch match = row.match(line);
        if (!match.hasMatch() || (match.captured(1).toUInt(nullptr, 16) & acceptingConnections) == 0) {
            continue;
        }
        sockets[static_cast<ino_t>(match.captured(2).toULongLong())] = match.captured(3);
    }
    return sockets;
}

std::optional<QString> loopbackHost(const SocketTable::TcpListener &listener)
{
    const auto &address = listener.address;
    if (listener.family == AF_INET) {
        if (address[0] == htonl(INADDR_LOOPBACK) || address[0] == htonl(INADDR_ANY)) {
            return u"127.0.0.1"_s;
        }
        return std::nullopt;
    }
    const bool unspecified = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
    const bool loopback = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == htonl(1);
    if (unspecified || loopback) {
        return u"::1"_s;
    }
    return std::nullopt;
}

} // namespace

std::vector<ServerProcess> serverProcesses(const QString &proc)
{
    std::vector<ServerProcess> processes;
    const QStringList entries = QDir(proc).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const std::int64_t pid = entry.toLongLong(&numeric);
        if (!numeric || pid <= 0) {
            continue;
        }
        const QString program = processProgram(proc + u'/' + entry);
        if (const std::optional<ServiceKind> kind = engine(program)) {
            processes.push_back(ServerProcess{pid, program, *kind});
        }
    }
    std::stable_sort(processes.begin(), processes.end(),
                     [](const ServerProcess &a, const ServerProcess &b) { return a.pid < b.pid; });
    return processes;
}

std::vector<Listener> listeners(const QString &proc, const std::set<std::int64_t> &processes)
{
    std::map<ino_t, std::int64_t> owners;
    for (const std::int64_t pid : processes) {
        for (const ino_t inode : SocketTable::openSockets(static_cast<pid_t>(pid), proc.toStdString())) {
            owners.emplace(inode, pid);
        }
    }
    std::vector<Listener> result;
    for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
        const auto sockets = SocketTable::tcpListeners(family);
        if (!sockets) {
            continue;
        }
        for (const SocketTable::TcpListener &socket : *sockets) {
            const auto owner = owners.find(socket.inode);
            const std::optional<QString> host = loopbackHost(socket);
            if (owner != owners.end() && host && socket.port > 0) {
                result.push_back(Listener{owner->second, *host, socket.port});
            }
        }
    }
    return result;
}

std::map<std::int64_t, ProcessFiles> processFiles(const QString &proc,
                                                  const std::set<std::int64_t> &processes)
{
    const std::map<ino_t, QString> unixSockets = listeningUnixSockets(proc);
    std::map<std::int64_t, ProcessFiles> result;
    for (const std::int64_t pid : processes) {
        const QString folder = proc + u'/' + QString::number(pid);
        ProcessFiles files;
        if (const QString directory = readLink(folder + u"/cwd"_s); !directory.isEmpty()) {
            files.directory = directory;
        }
        if (QString program = readLink(folder + u"/exe"_s); engine(program)) {
            files.executable = program;
        }
        for (const ino_t inode : SocketTable::openSockets(static_cast<pid_t>(pid), proc.toStdString())) {
            const auto found = unixSockets.find(inode);
            if (found != unixSockets.end() && found->second.startsWith(u'/') &&
                found->second.size() <= 1'023 && !found->second.contains(QChar(0)) &&
                !files.sockets.contains(found->second)) {
                files.sockets << found->second;
            }
        }
        if (files.directory || files.executable || !files.sockets.isEmpty()) {
            result[pid] = files;
        }
    }
    return result;
}

QString owner(const QStringList &paths)
{
    static const std::pair<const char16_t *, const char16_t *> fragments[] = {
        {u"/ruru/", u"Ruru"},
        {u"/ruru.app/", u"Ruru"},
        {u"/postgres.app/", u"Postgres.app"},
        {u"/application support/postgres/", u"Postgres.app"},
        {u"/mamp/", u"MAMP"},
        {u"/mamp pro/", u"MAMP"},
        {u"/appsolute/", u"MAMP"},
    };
    for (const QString &path : paths) {
        const QString lower = path.toLower();
        for (const auto &[fragment, label] : fragments) {
            if (lower.contains(QStringView(fragment))) {
                return QString::fromUtf16(label);
            }
        }
    }
    for (const QString &path : paths) {
        if (path.startsWith(u"/opt/homebrew/"_s) || path.startsWith(u"/usr/local/Cellar/"_s) ||
            path.startsWith(u"/usr/local/opt/"_s)) {
            return u"Homebrew"_s;
        }
    }
    return u"Local"_s;
}

bool isExcluded(const QString &path, const QStringList &roots)
{
    const QString canonical = canonicalPath(standardizedPath(path));
    for (const QString &root : roots) {
        const QString base = canonicalPath(standardizedPath(root));
        // The root "/" holds only itself: everything would lie inside it otherwise.
        if (canonical == base || (base != u"/"_s && canonical.startsWith(base + u'/'))) {
            return true;
        }
    }
    return false;
}

namespace {

/// Where the server's data and program are, for recovering its databases when it cannot answer.
std::optional<ExternalDatabaseRecoverySource> recoverySource(const ProcessFiles &record,
                                                             const ServerProcess &process, ServiceKind kind)
{
    if (!record.directory) {
        return std::nullopt;
    }
    const std::optional<QString> data = databaseDirectory(*record.directory, kind);
    if (!data) {
        return std::nullopt;
    }
    for (const std::optional<QString> &program : {record.executable, std::optional(process.executable)}) {
        if (program && KIVPaths::isExecutableFile(*program)) {
            return ExternalDatabaseRecoverySource{*data, *program, std::nullopt};
        }
    }
    return std::nullopt;
}

/// The process's listeners by port, 127.0.0.1 first on each, without MySQL's X protocol port.
std::vector<Listener> ownListeners(const std::vector<Listener> &allListeners, std::int64_t pid, bool postgres)
{
    std::vector<Listener> own;
    for (const Listener &listener : allListeners) {
        if (listener.pid == pid && (postgres || listener.port != 33060)) {
            own.push_back(listener);
        }
    }
    std::stable_sort(own.begin(), own.end(), [](const Listener &a, const Listener &b) {
        if (a.port != b.port) {
            return a.port < b.port;
        }
        return a.host == u"127.0.0.1"_s && b.host != u"127.0.0.1"_s;
    });
    return own;
}

} // namespace

std::vector<ExternalDatabaseConnection> processCandidates(const std::vector<ServerProcess> &processes,
                                                          const std::vector<Listener> &allListeners,
                                                          const std::map<std::int64_t, ProcessFiles> &files,
                                                          const QStringList &excludingRoots)
{
    std::vector<ExternalDatabaseConnection> result;
    for (const ServerProcess &process : processes) {
        const auto found = files.find(process.pid);
        const ProcessFiles record = found != files.end() ? found->second : ProcessFiles{};
        QStringList paths;
        if (record.directory) {
            paths << *record.directory;
        }
        if (record.executable) {
            paths << *record.executable;
        }
        paths << process.executable;
        if (std::any_of(paths.begin(), paths.end(),
                        [&](const QString &path) { return isExcluded(path, excludingRoots); })) {
            continue;
        }
        const ServiceKind kind =
            record.executable && engine(*record.executable) ? *engine(*record.executable) : process.kind;
        const QString label = owner(paths);
        const bool postgres = kind == ServiceKind::postgresql;
        const QString username = postgres && label != u"Ruru"_s ? currentLoginName() : u"root"_s;
        const QString database = postgres ? u"postgres"_s : QString();
        const std::optional<QString> hint = versionHint(paths, kind);
        const std::optional<ExternalDatabaseRecoverySource> recovery = recoverySource(record, process, kind);
        const auto candidate = [&](const QString &host, std::int64_t port, std::optional<QString> socket) {
            return ExternalDatabaseConnection{.id = QUuid::createUuid(),
                                              .name = label + u' ' + title(kind),
                                              .kind = kind,
                                              .host = host,
                                              .port = port,
                                              .socketPath = std::move(socket),
                                              .username = username,
                                              .database = database,
                                              .owner = label,
                                              .versionHint = hint,
                                              .recoverySource = recovery};
        };
        const std::vector<Listener> own = ownListeners(allListeners, process.pid, postgres);
        if (!own.empty()) {
            std::set<std::int64_t> ports;
            for (const Listener &listener : own) {
                if (ports.insert(listener.port).second) {
                    result.push_back(candidate(listener.host, listener.port, std::nullopt));
                }
            }
            continue;
        }
        for (const QString &socket : record.sockets) {
            if (isExcluded(socket, excludingRoots)) {
                continue;
            }
            const QString name = lastPathComponent(socket);
            if (!postgres) {
                if (!name.toLower().contains(u"mysqlx"_s)) {
                    result.push_back(candidate(u"127.0.0.1"_s, 3306, socket));
                }
                continue;
            }
            if (name.startsWith(u".s.PGSQL."_s)) {
                if (const std::optional<std::int64_t> port = validPort(name.mid(9))) {
                    result.push_back(candidate(u"127.0.0.1"_s, *port, parentPath(socket)));
                }
            }
        }
    }
    return result;
}

} // namespace kiv::ExternalDatabaseDiscovery
