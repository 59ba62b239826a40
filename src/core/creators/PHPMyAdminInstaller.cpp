#include "core/creators/PHPMyAdminInstaller.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/TextTrim.h"
#include "core/packages/transfer/NetworkTransportError.h"
#include "core/packages/transfer/RuntimeHTTPDownload.h"
#include "core/software/PHPRuntimeVersion.h"

namespace kiv {

namespace {

QString unsupportedCatalog()
{
    return QStringLiteral("phpMyAdmin's release catalog did not contain a supported stable download.");
}

bool holds(const PHPRuntimeVersion &version, const QString &piece)
{
    static const QRegularExpression pattern(
        QStringLiteral("\\A(>=|<=|>|<|==|=)([0-9]+(?:\\.[0-9]+){0,2})\\z"));
    const QRegularExpressionMatch match = pattern.match(trimmedHorizontally(piece));
    if (!match.hasMatch()) {
        return false;
    }
    QStringList components = match.captured(2).split(u'.');
    while (components.size() < 3) {
        components << QStringLiteral("0");
    }
    const std::optional<PHPRuntimeVersion> bound = PHPRuntimeVersion::parse(components.join(u'.'));
    if (!bound) {
        return false;
    }
    const QString operation = match.captured(1);
    if (operation == QStringLiteral(">=")) {
        return !(version < *bound);
    }
    if (operation == QStringLiteral("<=")) {
        return !(*bound < version);
    }
    if (operation == QStringLiteral(">")) {
        return *bound < version;
    }
    if (operation == QStringLiteral("<")) {
        return version < *bound;
    }
    return version == *bound;
}

} // namespace

PHPMyAdminProjectOptions PHPMyAdminProjectOptions::make(QString name, QString parentDirectory, QString host,
                                                        std::int64_t port)
{
    if (host == QStringLiteral("localhost")) {
        host = QStringLiteral("127.0.0.1");
    }
    return PHPMyAdminProjectOptions{.name = std::move(name),
                                    .parentDirectory = std::move(parentDirectory),
                                    .host = std::move(host),
                                    .port = port};
}

void PHPMyAdminProjectOptions::validate() const
{
    static const QRegularExpression pattern(QStringLiteral("\\A[a-z0-9][a-z0-9-]{0,62}\\z"));
    if (!pattern.match(name).hasMatch()) {
        throw KIVError(QStringLiteral("Use lowercase letters, numbers and hyphens for the project name."));
    }
    if (!parentDirectory.startsWith(u'/') || !QFileInfo(parentDirectory).isDir()) {
        throw KIVError(QStringLiteral("Choose an existing folder for the project."));
    }
    struct stat status = {};
    if (::lstat(QFile::encodeName(parentDirectory + u'/' + name).constData(), &status) == 0) {
        throw KIVError(QStringLiteral(
            "A file or folder with that name already exists. Existing projects are never replaced."));
    }
    if ((host != QStringLiteral("127.0.0.1") && host != QStringLiteral("::1")) || port < 1 || port > 65535) {
        throw KIVError(
            QStringLiteral("Choose a local MySQL or MariaDB server with a port between 1 and 65535."));
    }
}

QUrl PHPMyAdminInstaller::Release::download(const Hosts &hosts) const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(hosts.files);
    url.setPath(QStringLiteral("/phpMyAdmin/%1/phpMyAdmin-%1-all-languages.zip").arg(version));
    return url;
}

PHPMyAdminInstaller::PHPMyAdminInstaller(Context context, QObject *parent)
    : QObject(parent)
    , m_context(std::move(context))
{}

PHPMyAdminInstaller::~PHPMyAdminInstaller() = default;

QCoro::Task<QByteArray> PHPMyAdminInstaller::fetch(QUrl url, std::int64_t limit,
                                                   CancellationToken cancel) const
{
    const QString host = url.host();
    try {
        QCoro::Task<QByteArray> fetching = fetchOnce(std::move(url), limit, std::move(cancel));
        co_return co_await std::move(fetching);
    } catch (const NetworkTransportError &error) {
        // The network layer's own text ("Host … not found") does not say what was being done.
        throw NetworkTransportError(
            error.code(), QStringLiteral("KIV could not reach %1 to download phpMyAdmin; check the internet "
                                         "connection and try again.")
                              .arg(host));
    }
}

QCoro::Task<QByteArray> PHPMyAdminInstaller::fetchOnce(QUrl url, std::int64_t limit,
                                                       CancellationToken cancel) const
{
    if (m_context.fetch) {
        QCoro::Task<QByteArray> fetching = m_context.fetch(std::move(url), limit, std::move(cancel));
        co_return co_await std::move(fetching);
    }
    RuntimeHTTPDownload::Request request{
        .url = std::move(url),
        .limit = limit,
        .productName = QStringLiteral("phpMyAdmin"),
        .sentences = std::nullopt,
        .configuration = m_context.session,
        .progress = {},
        .acceptsURL = [hosts = m_context.hosts](const QUrl &candidate) { return allowed(hosts, candidate); },
        // The archive's digest is of the bytes as published: nothing may be compressed on the way.
        .headers = {{"User-Agent", "KIV/1"}, {"Accept-Encoding", "identity"}},
    };
    QCoro::Task<QByteArray> downloading =
        RuntimeHTTPDownload::singleAttempt(std::move(request), std::move(cancel));
    co_return co_await std::move(downloading);
}

void PHPMyAdminInstaller::setCreating(bool creating)
{
    if (m_isCreating == creating) {
        return;
    }
    m_isCreating = creating;
    Q_EMIT changed();
}

void PHPMyAdminInstaller::setProgress(const QString &progress)
{
    if (m_progress == progress) {
        return;
    }
    m_progress = progress;
    Q_EMIT changed();
}

bool PHPMyAdminInstaller::allowed(const Hosts &hosts, const QUrl &url)
{
    return url.scheme() == QStringLiteral("https") &&
           (url.host() == hosts.feed || url.host() == hosts.files) && url.userName().isEmpty() &&
           url.password().isEmpty() && (url.port() == -1 || url.port() == 443);
}

PHPMyAdminInstaller::Release PHPMyAdminInstaller::release(const QByteArray &feed)
{
    const nlohmann::json document = nlohmann::json::parse(feed.begin(), feed.end());
    const QString latest = document.at("version").get<QString>();
    std::vector<std::pair<QString, QString>> entries;
    for (const nlohmann::json &entry : document.at("releases").get_ref<const nlohmann::json::array_t &>()) {
        entries.emplace_back(entry.at("version").get<QString>(), entry.at("php_versions").get<QString>());
    }
    static const QRegularExpression stable(QStringLiteral("\\A[0-9]+\\.[0-9]+\\.[0-9]+\\z"));
    if (!stable.match(latest).hasMatch() || latest.size() > 29) {
        throw KIVError(unsupportedCatalog());
    }
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&latest](const auto &entry) { return entry.first == latest; });
    if (found == entries.end() || found->second.size() > 99) {
        throw KIVError(unsupportedCatalog());
    }
    // The feed once published a wrong requirement for this release.
    const QString requirements =
        latest == QStringLiteral("5.2.3") ? QStringLiteral(">=7.2.5,<9.0") : found->second;
    return Release{.version = latest, .phpRequirements = requirements};
}

bool PHPMyAdminInstaller::supportsPHP(const QString &version, const QString &requirements)
{
    const std::optional<PHPRuntimeVersion> parsed = PHPRuntimeVersion::parse(version);
    static const std::optional<PHPRuntimeVersion> floor = PHPRuntimeVersion::parse(QStringLiteral("7.2.5"));
    if (!parsed || parsed->stage != PHPRuntimeVersion::Stage::stable || *parsed < *floor) {
        return false;
    }
    const QStringList pieces = requirements.split(u',');
    if (pieces.isEmpty() || pieces.size() > 6) {
        return false;
    }
    return std::all_of(pieces.begin(), pieces.end(),
                       [&parsed](const QString &piece) { return holds(*parsed, piece); });
}

} // namespace kiv
