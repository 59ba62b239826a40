#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/foundation/CancellationToken.h"

namespace kiv {

/// Finding the MySQL, MariaDB and PostgreSQL servers that other tools installed or run on this
/// machine, without connecting to any of them: running server processes with their listeners and
/// sockets, the configuration of known installations, and running Docker containers. Nothing here
/// fails loudly; whatever cannot be read is left out.
namespace ExternalDatabaseDiscovery {

/// Where discovery looks; `standard` gives this machine's places, tests point them elsewhere.
struct Places
{
    QString home;
    QString dataRoot; ///< KIV's own data root, whose servers are never offered
    QString proc = QStringLiteral("/proc");
    QStringList homebrewPrefixes;
    QString mamp;
    QString ruruSharedServices;
    QString debianMySQL;            ///< the system's MySQL-family configuration folder ("/etc/mysql")
    QString debianMySQLData;        ///< its data folder ("/var/lib/mysql")
    QString debianPostgres;         ///< the system's PostgreSQL clusters ("/etc/postgresql")
    QString debianPostgresData;     ///< their data ("/var/lib/postgresql")
    QString debianPrograms;         ///< "/usr/sbin", where the MySQL-family server lies
    QString debianPostgresReleases; ///< "/usr/lib/postgresql"
    QStringList dockerClients;
    QStringList dockerSockets; ///< absolute paths, tried in order

    static Places standard(const QString &dataRoot);
};

struct ServerProcess
{
    std::int64_t pid = 0;
    QString executable;
    ServiceKind kind = ServiceKind::mysql;
    friend bool operator==(const ServerProcess &, const ServerProcess &) = default;
};

struct Listener
{
    std::int64_t pid = 0;
    QString host; ///< "127.0.0.1" or "::1"
    std::int64_t port = 0;
    friend bool operator==(const Listener &, const Listener &) = default;
};

struct ProcessFiles
{
    std::optional<QString> directory;
    std::optional<QString> executable; ///< only a recognised database server program
    QStringList sockets;
    friend bool operator==(const ProcessFiles &, const ProcessFiles &) = default;
};

struct ServerOptions
{
    std::optional<std::int64_t> port;
    std::optional<QString> socket;
    std::optional<QString> host;
    bool socketOnly = false;
    friend bool operator==(const ServerOptions &, const ServerOptions &) = default;
};

/// Runs the three sources and returns the candidates: each endpoint once, the system's own
/// servers and `excludingPorts` left out, sorted by owner, name and port.
QCoro::Task<std::vector<ExternalDatabaseConnection>> discover(std::set<std::int64_t> excludingPorts,
                                                              QStringList excludingRoots, Places places,
                                                              CancellationToken cancel = {});

// Running servers, read from the process table and the kernel's socket tables.

/// The database server processes, sorted by process id.
std::vector<ServerProcess> serverProcesses(const QString &proc);
/// The loopback and wildcard TCP listeners of `processes`.
std::vector<Listener> listeners(const QString &proc, const std::set<std::int64_t> &processes);
/// Working folder, program and listening Unix sockets of each of `processes`.
std::map<std::int64_t, ProcessFiles> processFiles(const QString &proc,
                                                  const std::set<std::int64_t> &processes);
std::vector<ExternalDatabaseConnection> processCandidates(const std::vector<ServerProcess> &processes,
                                                          const std::vector<Listener> &listeners,
                                                          const std::map<std::int64_t, ProcessFiles> &files,
                                                          const QStringList &excludingRoots);
QString owner(const QStringList &paths);
bool isExcluded(const QString &path, const QStringList &roots);

// Configured installations.

std::vector<ExternalDatabaseConnection> configuredCandidates(const Places &places);
/// One candidate per usable entry of the other PHP tool's services list (an XML property list).
std::vector<ExternalDatabaseConnection>
ruruCandidates(const QByteArray &bytes, const std::optional<QString> &home, const QString &sharedServices);
std::optional<ExternalDatabaseConnection> postgresConfiguration(const QString &directory,
                                                                const QString &owner);
ExternalDatabaseConnection configuredConnection(ServiceKind kind, const QString &owner,
                                                const ServerOptions &options);
ServerOptions mysqlOptions(const QString &text);
ServerOptions postgresOptions(const QString &text);
QString configurationLine(const QString &line);
QString unquote(const QString &text);
std::optional<QString> localHost(const QString &address);
std::optional<std::int64_t> validPort(const QString &text);
std::optional<QString> cleanLabel(const std::optional<QString> &text);
std::optional<QString> cleanVersion(const std::optional<QString> &text);
std::optional<ServiceKind> engineName(const QString &name);
std::optional<ServiceKind> engine(const QString &executable);
std::optional<QString> versionHint(const QStringList &paths, ServiceKind kind);
bool compatibleVersionHints(const QString &a, const QString &b);
std::optional<QString> databaseDirectory(const QString &folder, ServiceKind kind);
QStringList matchingDirectories(const QString &folder, const QString &prefix, int limit);
std::optional<QByteArray> boundedData(const QString &path, qint64 limit);
/// The same file's text, when it is also valid UTF-8; nothing otherwise. Never throws.
std::optional<QString> boundedText(const QString &path, qint64 limit);

// Docker containers.

QCoro::Task<std::vector<ExternalDatabaseConnection>> dockerCandidates(Places places,
                                                                      CancellationToken cancel);
std::vector<ExternalDatabaseConnection> dockerCandidates(const QString &output);

// Combining the sources.

std::vector<ExternalDatabaseConnection>
enrichLiveCandidates(const std::vector<ExternalDatabaseConnection> &live,
                     const std::vector<ExternalDatabaseConnection> &configured);
std::vector<ExternalDatabaseConnection> unique(const std::vector<ExternalDatabaseConnection> &candidates,
                                               const std::set<std::int64_t> &excludingPorts,
                                               const QStringList &excludingRoots);

} // namespace ExternalDatabaseDiscovery
} // namespace kiv
