#include "core/externaldb/connections/ExternalDatabaseDiscovery.h"

#include <sys/stat.h>

#include <algorithm>

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QUuid>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"

namespace kiv::ExternalDatabaseDiscovery {

using namespace Qt::StringLiterals;

namespace {

constexpr std::size_t largestServerProcesses = 64;

/// The standard output of a short informational run; empty text on any failure.
QCoro::Task<QString> command(QString program, QStringList arguments, std::int64_t limit,
                             CancellationToken cancel)
{
    if (cancel.isCancelled()) {
        co_return QString();
    }
    try {
        ProcessRunner::Request request{.executable = program,
                                       .arguments = arguments,
                                       .directory = std::nullopt,
                                       .environment = {},
                                       .removingEnvironment = {},
                                       .timeout = 4,
                                       .outputLimit = limit,
                                       .standardInput = std::nullopt,
                                       .onOutput = {}};
        QCoro::Task<ProcessResult> running = ProcessRunner::run(std::move(request), cancel);
        const ProcessResult result = co_await std::move(running);
        co_return result.stdout;
    } catch (...) {
        co_return QString();
    }
}

QString endpointKey(const ExternalDatabaseConnection &candidate)
{
    const bool postgres = candidate.kind == ServiceKind::postgresql;
    QString key = postgres ? u"postgres:"_s : u"mysql:"_s;
    if (candidate.socketPath) {
        key += u"socket:"_s + standardizedPath(*candidate.socketPath);
        if (postgres) {
            key += u':' + QString::number(candidate.port);
        }
        return key;
    }
    return key + u"tcp:"_s + candidate.host + u':' + QString::number(candidate.port);
}

bool isSocket(const QString &path)
{
    struct stat status = {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISSOCK(status.st_mode);
}

/// The running servers, read from the process table and the socket tables; blocking.
std::vector<ExternalDatabaseConnection> liveCandidates(const QString &proc, const QStringList &roots,
                                                       const CancellationToken &cancel)
{
    std::vector<ServerProcess> processes = serverProcesses(proc);
    if (processes.size() > largestServerProcesses) {
        processes.resize(largestServerProcesses);
    }
    if (processes.empty() || cancel.isCancelled()) {
        return {};
    }
    std::set<std::int64_t> ids;
    for (const ServerProcess &process : processes) {
        ids.insert(process.pid);
    }
    return processCandidates(processes, listeners(proc, ids), processFiles(proc, ids), roots);
}

} // namespace

Places Places::standard(const QString &dataRoot)
{
    const QString home = QDir::homePath();
    return Places{
        .home = home,
        .dataRoot = dataRoot,
        .proc = u"/proc"_s,
        .homebrewPrefixes = {u"/opt/homebrew"_s, u"/usr/local"_s},
        .mamp = u"/Applications/MAMP"_s,
        .ruruSharedServices = u"/Users/Shared/Ruru/services"_s,
        .debianMySQL = u"/etc/mysql"_s,
        .debianMySQLData = u"/var/lib/mysql"_s,
        .debianPostgres = u"/etc/postgresql"_s,
        .debianPostgresData = u"/var/lib/postgresql"_s,
        .debianPrograms = u"/usr/sbin"_s,
        .debianPostgresReleases = u"/usr/lib/postgresql"_s,
        .dockerClients = {u"/Applications/Docker.app/Contents/Resources/bin/docker"_s,
                          u"/usr/local/bin/docker"_s, u"/opt/homebrew/bin/docker"_s, u"/usr/bin/docker"_s},
        .dockerSockets = {u"/var/run/docker.sock"_s, home + u"/.docker/run/docker.sock"_s,
                          home + u"/.colima/default/docker.sock"_s, home + u"/.docker/desktop/docker.sock"_s},
    };
}

QCoro::Task<std::vector<ExternalDatabaseConnection>> discover(std::set<std::int64_t> excludingPorts,
                                                              QStringList excludingRoots, Places places,
                                                              CancellationToken cancel)
{
    QStringList roots = excludingRoots;
    // KIV's own servers and the sibling product's are never offered, whichever data folder is in use.
    roots << places.dataRoot << places.home + u"/.local/share/KIV"_s
          << places.home + u"/.local/share/Marlo"_s;
    QCoro::Task<std::vector<ExternalDatabaseConnection>> docker = dockerCandidates(places, cancel);
    auto scan = [places, roots, cancel] {
        std::pair<std::vector<ExternalDatabaseConnection>, std::vector<ExternalDatabaseConnection>> found;
        found.first = configuredCandidates(places);
        found.second = liveCandidates(places.proc, roots, cancel);
        return found;
    };
    QCoro::Task<std::pair<std::vector<ExternalDatabaseConnection>, std::vector<ExternalDatabaseConnection>>>
        scanning = runInBackground(std::move(scan));
    const auto [configured, live] = co_await std::move(scanning);
    std::vector<ExternalDatabaseConnection> containers = co_await std::move(docker);
    if (cancel.isCancelled()) {
        co_return std::vector<ExternalDatabaseConnection>{};
    }
    std::vector<ExternalDatabaseConnection> all = enrichLiveCandidates(live, configured);
    all.insert(all.end(), containers.begin(), containers.end());
    all.insert(all.end(), configured.begin(), configured.end());
    co_return unique(all, excludingPorts, roots);
}

std::vector<ExternalDatabaseConnection>
enrichLiveCandidates(const std::vector<ExternalDatabaseConnection> &live,
                     const std::vector<ExternalDatabaseConnection> &configured)
{
    std::vector<ExternalDatabaseConnection> result;
    for (ExternalDatabaseConnection candidate : live) {
        std::vector<const ExternalDatabaseConnection *> matches;
        for (const ExternalDatabaseConnection &entry : configured) {
            const bool sameData = !candidate.recoverySource || !entry.recoverySource ||
                                  canonicalPath(candidate.recoverySource->dataDirectory) ==
                                      canonicalPath(entry.recoverySource->dataDirectory);
            if (entry.kind == candidate.kind && entry.port == candidate.port &&
                entry.owner == candidate.owner && sameData) {
                matches.push_back(&entry);
            }
        }
        if (matches.size() == 1) {
            candidate.name = matches.front()->name;
            if (!candidate.versionHint) {
                candidate.versionHint = matches.front()->versionHint;
            }
            if (!candidate.recoverySource) {
                candidate.recoverySource = matches.front()->recoverySource;
            }
        }
        result.push_back(std::move(candidate));
    }
    return result;
}

std::vector<ExternalDatabaseConnection> unique(const std::vector<ExternalDatabaseConnection> &candidates,
                                               const std::set<std::int64_t> &excludingPorts,
                                               const QStringList &excludingRoots)
{
    std::vector<ExternalDatabaseConnection> kept;
    std::set<QString> seen;
    for (const ExternalDatabaseConnection &candidate : candidates) {
        if (excludingPorts.contains(candidate.port)) {
            continue;
        }
        if (candidate.socketPath && isExcluded(*candidate.socketPath, excludingRoots)) {
            continue;
        }
        if (seen.insert(endpointKey(candidate)).second) {
            kept.push_back(candidate);
        }
    }
    QCollator collator;
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const ExternalDatabaseConnection &a, const ExternalDatabaseConnection &b) {
                         if (a.owner != b.owner) {
                             return collator.compare(a.owner, b.owner) < 0;
                         }
                         if (a.name != b.name) {
                             return collator.compare(a.name, b.name) < 0;
                         }
                         return a.port < b.port;
                     });
    return kept;
}

QCoro::Task<std::vector<ExternalDatabaseConnection>> dockerCandidates(Places places, CancellationToken cancel)
{
    const auto client = std::find_if(places.dockerClients.begin(), places.dockerClients.end(),
                                     [](const QString &path) { return KIVPaths::isExecutableFile(path); });
    if (client == places.dockerClients.end()) {
        co_return std::vector<ExternalDatabaseConnection>{};
    }
    const auto socket = std::find_if(places.dockerSockets.begin(), places.dockerSockets.end(), isSocket);
    if (socket == places.dockerSockets.end()) {
        co_return std::vector<ExternalDatabaseConnection>{};
    }
    const QStringList arguments = {u"--host"_s, u"unix://"_s + *socket, u"ps"_s, u"--format"_s,
                                   u"{{.Image}}\t{{.Names}}\t{{.Ports}}"_s};
    QCoro::Task<QString> running = command(*client, arguments, 128'000, cancel);
    const QString output = co_await std::move(running);
    co_return dockerCandidates(output);
}

std::vector<ExternalDatabaseConnection> dockerCandidates(const QString &output)
{
    std::vector<ExternalDatabaseConnection> result;
    const QStringList lines = output.split(u'\n', Qt::SkipEmptyParts).mid(0, 128);
    for (const QString &line : lines) {
        const qsizetype firstTab = line.indexOf(u'\t');
        const qsizetype secondTab = firstTab < 0 ? -1 : line.indexOf(u'\t', firstTab + 1);
        if (secondTab < 0) {
            continue;
        }
        const QString image = line.left(firstTab);
        const QString names = line.mid(firstTab + 1, secondTab - firstTab - 1);
        const QString ports = line.mid(secondTab + 1);
        const QStringList imagePieces = image.split(u'/', Qt::SkipEmptyParts);
        const QString last = imagePieces.isEmpty() ? QString() : imagePieces.back();
        const qsizetype colon = last.indexOf(u':', 1);
        QStringList nameAndTag =
            colon > 0 ? QStringList{last.left(colon), last.mid(colon + 1)} : QStringList{last};
        nameAndTag.removeAll(QString());
        if (nameAndTag.isEmpty()) {
            continue;
        }
        const std::optional<ServiceKind> kind = engineName(nameAndTag.front());
        if (!kind) {
            continue;
        }
        const std::optional<QString> version =
            nameAndTag.size() == 2 ? cleanVersion(nameAndTag[1]) : std::nullopt;
        const QString containerPort = *kind == ServiceKind::postgresql ? u"5432/tcp"_s : u"3306/tcp"_s;
        std::vector<std::pair<QString, std::int64_t>> pairs;
        for (const QString &entry : ports.split(u',', Qt::SkipEmptyParts)) {
            const QStringList pieces = entry.trimmed().split(u"->"_s);
            if (pieces.size() != 2 || pieces[1] != containerPort) {
                continue;
            }
            const qsizetype portColon = pieces[0].lastIndexOf(u':');
            const std::optional<std::int64_t> port = validPort(pieces[0].mid(portColon + 1));
            QString address = portColon < 0 ? QString() : pieces[0].left(portColon);
            while (address.startsWith(u'[')) {
                address.remove(0, 1);
            }
            while (address.endsWith(u']')) {
                address.chop(1);
            }
            const std::optional<QString> host = portColon < 0 ? std::nullopt : localHost(address);
            if (port && host) {
                pairs.emplace_back(*host, *port);
            }
        }
        std::stable_sort(pairs.begin(), pairs.end(), [](const auto &a, const auto &b) {
            return a.first == u"127.0.0.1"_s && b.first != u"127.0.0.1"_s;
        });
        std::set<std::int64_t> used;
        for (const auto &[host, port] : pairs) {
            if (!used.insert(port).second) {
                continue;
            }
            const bool postgres = *kind == ServiceKind::postgresql;
            result.push_back(ExternalDatabaseConnection{
                .id = QUuid::createUuid(),
                .name = cleanLabel(names).value_or(title(*kind)),
                .kind = *kind,
                .host = host,
                .port = port,
                .socketPath = std::nullopt,
                .username = postgres ? currentLoginName() : u"root"_s,
                .database = postgres ? u"postgres"_s : QString(),
                .owner = u"Docker"_s,
                .versionHint = version,
                .recoverySource = std::nullopt,
            });
        }
    }
    return result;
}

} // namespace kiv::ExternalDatabaseDiscovery
