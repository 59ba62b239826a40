// Named tunnels of the account: created through the client or imported from their credentials
// file, saved with their routes, started as a sharing group.
#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessResult.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/sharing/TunnelConfiguration.h"
#include "core/sharing/TunnelManager.h"
#include "core/sites/SiteSharingPolicy.h"

namespace kiv {

namespace {

constexpr std::int64_t largestCredentials = 127'999;
constexpr double createTimeout = 60;
constexpr double routeTimeout = 60;

const QString connectFirst = QStringLiteral("Connect your Cloudflare account first.");

void makeOwnerOnly(const QString &path)
{
    if (::chmod(QFile::encodeName(path).constData(), 0600) != 0) {
        throw std::system_error(errno, std::generic_category(), path.toStdString());
    }
}

bool isValidTunnelName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[a-zA-Z0-9][a-zA-Z0-9-]{0,62}\\z"));
    return pattern.match(name).hasMatch();
}

void requireTunnelName(const QString &name)
{
    if (name.trimmed().isEmpty() || name.size() > 120) {
        throw KIVError(QStringLiteral("Give this tunnel a name."));
    }
}

/// The credentials document, or a discarded value when the text is not JSON: the parser's own
/// message quotes the text where it stopped, which may be the tunnel's secret.
nlohmann::json parseCredentials(const QByteArray &bytes)
{
    return nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
}

} // namespace

void TunnelManager::saveNamed()
{
    if (m_namedConfigurationDamaged) {
        throw KIVError(
            QStringLiteral("The saved tunnel configuration is unreadable and has been preserved."));
    }
    KIVPaths::ensureDirectory(cloudflareFolder());
    StoredJson::write(cloudflareFolder() + QStringLiteral("/named-tunnels.json"),
                      nlohmann::json(m_namedTunnels));
}

QCoro::Task<NamedTunnel> TunnelManager::createNamed(QString name, CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_root.path());
    if (!isValidTunnelName(name)) {
        throw KIVError(QStringLiteral("Use a tunnel name with up to 63 letters, numbers, and hyphens."));
    }
    if (!m_accountConnected) {
        throw KIVError(connectFirst);
    }
    if (m_namedConfigurationDamaged) {
        throw KIVError(QStringLiteral("Restore the saved named-tunnels.json file before creating a tunnel."));
    }
    const QString binary = cloudflared();
    const QString folder = KIVPaths::ensureDirectory(cloudflareFolder() + QStringLiteral("/credentials"));
    const QString credentials =
        folder + QLatin1Char('/') + StoredJson::uuid(QUuid::createUuid()) + QStringLiteral(".json");
    QPointer<TunnelManager> self(this);
    try {
        const QStringList arguments{QStringLiteral("tunnel"),
                                    QStringLiteral("--origincert"),
                                    certificatePath(),
                                    QStringLiteral("create"),
                                    QStringLiteral("--credentials-file"),
                                    credentials,
                                    name};
        const ProcessResult result =
            co_await runAccountCommand(binary, arguments, std::nullopt, {}, createTimeout, cancel);
        if (!self) {
            throw KIVError(QStringLiteral("KIV is shutting down."));
        }
        result.requireSuccess();
        const nlohmann::json document = parseCredentials(BoundedFile::read(credentials, largestCredentials));
        const auto id = document.is_object() ? document.find("TunnelID") : document.end();
        if (!document.is_object() || id == document.end() || !id->is_string()) {
            throw KIVError(
                QStringLiteral("Cloudflare created the tunnel but its credentials could not be read. "
                               "Check your Cloudflare dashboard before trying again."));
        }
        const QString tunnelID = QString::fromStdString(id->get<std::string>());
        TunnelConfiguration::validateCredentials(credentials, tunnelID);
        makeOwnerOnly(credentials);
        NamedTunnel created{.id = tunnelID, .name = name, .credentialsPath = credentials, .routes = {}};
        m_namedTunnels.push_back(created);
        Q_EMIT changed();
        saveNamed();
        setLastError(std::nullopt);
        co_return created;
    } catch (const std::exception &error) {
        if (self) {
            setLastError(describeError(error));
        }
        throw;
    }
}

NamedTunnel TunnelManager::importNamed(const QString &name, const QString &credentialsFile)
{
    if (m_namedConfigurationDamaged) {
        throw KIVError(QStringLiteral("Restore the saved tunnel configuration first."));
    }
    const KIVError chooseFile(QStringLiteral("Choose the named tunnel's JSON credentials file."));
    QByteArray bytes;
    // A file whose size cannot be read (missing, not a regular file) or that is too large is not a
    // credentials file of the client.
    try {
        bytes = BoundedFile::read(credentialsFile, largestCredentials);
    } catch (...) {
        throw chooseFile;
    }
    const nlohmann::json document = parseCredentials(bytes);
    const auto id = document.is_object() ? document.find("TunnelID") : document.end();
    if (!document.is_object() || id == document.end() || !id->is_string() ||
        !TunnelConfiguration::isUUIDText(QString::fromStdString(id->get<std::string>()))) {
        throw chooseFile;
    }
    const QString tunnelID = QString::fromStdString(id->get<std::string>()).toLower();
    TunnelConfiguration::validateCredentials(credentialsFile, tunnelID);
    requireTunnelName(name);
    for (const NamedTunnel &saved : m_namedTunnels) {
        if (saved.id.toLower() == tunnelID) {
            return saved;
        }
    }
    const QString folder = KIVPaths::ensureDirectory(cloudflareFolder() + QStringLiteral("/credentials"));
    const QString destination = folder + QLatin1Char('/') + tunnelID + QStringLiteral(".json");
    FileCommit::writeAtomically(destination, BoundedFile::read(credentialsFile, largestCredentials), 0600);
    makeOwnerOnly(destination);
    NamedTunnel imported{.id = tunnelID, .name = name, .credentialsPath = destination, .routes = {}};
    m_namedTunnels.push_back(imported);
    try {
        saveNamed();
    } catch (...) {
        std::erase_if(m_namedTunnels, [&tunnelID](const NamedTunnel &t) { return t.id == tunnelID; });
        QFile::remove(destination);
        throw;
    }
    Q_EMIT changed();
    return imported;
}

QCoro::Task<std::vector<TunnelSession>> TunnelManager::startNamed(std::vector<RouteOrigin> routes,
                                                                  QString tunnelID, QString credentialsFile,
                                                                  CancellationToken cancel)
{
    for (const RouteOrigin &route : routes) {
        if (const std::optional<QString> restriction = SiteSharingPolicy::restriction(route.site)) {
            throw KIVError(*restriction);
        }
    }
    TunnelConfiguration::validateCredentials(credentialsFile, tunnelID);
    QCoro::Task<std::vector<TunnelSession>> started =
        startGroup(std::move(routes), tunnelID, credentialsFile, std::nullopt, cancel);
    co_return co_await std::move(started);
}

QCoro::Task<std::vector<TunnelSession>> TunnelManager::publishNamed(NamedTunnel tunnel,
                                                                    std::vector<TunnelRoute> routes,
                                                                    std::vector<RouteOrigin> origins,
                                                                    bool createDNS, CancellationToken cancel)
{
    saveRoutes(tunnel.id, routes);
    if (createDNS) {
        for (const TunnelRoute &route : routes) {
            co_await routeDNS(route.hostname, tunnel.id, cancel);
        }
    }
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    QCoro::Task<std::vector<TunnelSession>> started =
        startNamed(std::move(origins), tunnel.id, tunnel.credentialsPath, cancel);
    co_return co_await std::move(started);
}

void TunnelManager::validateRoutes(const std::vector<TunnelRoute> &routes)
{
    QSet<QString> hostnames;
    for (const TunnelRoute &route : routes) {
        hostnames.insert(route.hostname);
    }
    if (routes.size() > 100 || static_cast<std::size_t>(hostnames.size()) != routes.size()) {
        throw KIVError(QStringLiteral("Use at most 100 distinct hostnames."));
    }
    for (const TunnelRoute &route : routes) {
        TunnelConfiguration::validateHostname(route.hostname);
    }
}

void TunnelManager::saveRoutes(const QString &tunnelID, const std::vector<TunnelRoute> &routes)
{
    const KIVError chooseTunnel(QStringLiteral("Choose a saved named tunnel with readable configuration."));
    if (m_namedConfigurationDamaged) {
        throw chooseTunnel;
    }
    const auto found =
        std::find_if(m_namedTunnels.begin(), m_namedTunnels.end(),
                     [&tunnelID](const NamedTunnel &t) { return t.id.toLower() == tunnelID.toLower(); });
    if (found == m_namedTunnels.end()) {
        throw chooseTunnel;
    }
    validateRoutes(routes);
    if (m_namedReservations.contains(tunnelID.toLower())) {
        throw KIVError(QStringLiteral("Stop this tunnel before editing its saved routes."));
    }
    const std::size_t index = static_cast<std::size_t>(found - m_namedTunnels.begin());
    std::vector<TunnelRoute> kept = found->routes;
    found->routes = routes;
    Q_EMIT changed();
    try {
        saveNamed();
    } catch (...) {
        m_namedTunnels[index].routes = std::move(kept);
        Q_EMIT changed();
        throw;
    }
}

QCoro::Task<> TunnelManager::routeDNS(QString hostname, QString tunnelID, CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_root.path());
    TunnelConfiguration::validateHostname(hostname);
    if (!TunnelConfiguration::isUUIDText(tunnelID)) {
        throw KIVError(QStringLiteral("Enter a valid tunnel UUID."));
    }
    if (!m_accountConnected) {
        throw KIVError(connectFirst);
    }
    if (m_namedReservations.contains(tunnelID.toLower())) {
        throw KIVError(QStringLiteral("Stop this named tunnel before changing its domain route."));
    }
    QPointer<TunnelManager> self(this);
    try {
        const QString binary = cloudflared();
        const QStringList arguments{QStringLiteral("tunnel"),
                                    QStringLiteral("--origincert"),
                                    certificatePath(),
                                    QStringLiteral("route"),
                                    QStringLiteral("dns"),
                                    QStringLiteral("--overwrite-dns=false"),
                                    tunnelID,
                                    hostname};
        const ProcessResult result =
            co_await runAccountCommand(binary, arguments, std::nullopt, {}, routeTimeout, cancel);
        result.requireSuccess();
        if (self) {
            setLastError(std::nullopt);
        }
    } catch (const std::exception &error) {
        if (self) {
            setLastError(describeError(error));
        }
        throw;
    }
}

} // namespace kiv
