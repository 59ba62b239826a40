#include "core/creators/WordPressInstaller.h"

#include <nlohmann/json.hpp>

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/packages/transfer/RuntimeHTTPDownload.h"

namespace kiv {

namespace {

constexpr std::int64_t largestCatalog = 1'048'576;
constexpr qsizetype largestWordPressListing = 29'999;
/// Several times what any WordPress release unpacks to.
constexpr std::int64_t largestWordPressTotalSize = 256'000'000;

QString unsafePath()
{
    return QStringLiteral("The WordPress archive contains an unsafe path.");
}

bool isTrusted(const WordPressInstaller::Hosts &hosts, const QUrl &url)
{
    const QString host = url.host();
    return url.scheme() == QStringLiteral("https") && !host.isEmpty() &&
           (host == hosts.releaseService || host == hosts.web || host == hosts.downloads) &&
           url.userName().isEmpty() && url.password().isEmpty();
}

} // namespace

WordPressInstaller::WordPressInstaller(Context context, QObject *parent)
    : QObject(parent)
    , m_context(std::move(context))
{}

WordPressInstaller::~WordPressInstaller() = default;

bool WordPressInstaller::allowed(const QUrl &url) const
{
    return isTrusted(m_context.hosts, url);
}

WordPressInstaller::Release WordPressInstaller::releaseFromCatalog(const QByteArray &catalog) const
{
    const nlohmann::json document = nlohmann::json::parse(catalog.begin(), catalog.end());
    std::optional<Release> upgrade;
    // Every offer must be complete, also those after the one taken.
    for (const nlohmann::json &offer : document.at("offers").get_ref<const nlohmann::json::array_t &>()) {
        const QString response = offer.at("response").get<QString>();
        Release release{.version = offer.at("current").get<QString>(),
                        .download = QUrl(offer.at("download").get<QString>(), QUrl::StrictMode)};
        if (!upgrade && response == QStringLiteral("upgrade")) {
            upgrade = release;
        }
    }
    static const QRegularExpression version(QStringLiteral("\\A[0-9]+(?:\\.[0-9]+){1,2}\\z"));
    if (!upgrade || !version.match(upgrade->version).hasMatch() || !upgrade->download.isValid() ||
        !allowed(upgrade->download)) {
        throw KIVError(QStringLiteral("WordPress's release catalog did not contain a stable download."));
    }
    return *upgrade;
}

QCoro::Task<QByteArray> WordPressInstaller::fetch(QUrl url, std::int64_t limit,
                                                  CancellationToken cancel) const
{
    RuntimeHTTPDownload::Request request{
        .url = std::move(url),
        .limit = limit,
        .productName = QStringLiteral("WordPress"),
        .sentences = std::nullopt,
        .configuration = m_context.session,
        .progress = {},
        .acceptsURL = [hosts =
                           m_context.hosts](const QUrl &candidate) { return isTrusted(hosts, candidate); },
    };
    co_return co_await RuntimeHTTPDownload::singleAttempt(std::move(request), std::move(cancel));
}

QCoro::Task<WordPressInstaller::Release> WordPressInstaller::latestRelease(CancellationToken cancel) const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(m_context.hosts.releaseService);
    url.setPath(QStringLiteral("/core/version-check/1.7/"));
    const QByteArray catalog = co_await fetch(url, largestCatalog, std::move(cancel));
    co_return releaseFromCatalog(catalog);
}

void WordPressInstaller::validateArchivePaths(const QString &listing)
{
    const QStringList lines = listing.split(u'\n', Qt::SkipEmptyParts);
    if (lines.isEmpty() || lines.size() > largestWordPressListing) {
        throw KIVError(unsafePath());
    }
    for (const QString &line : lines) {
        const QStringList components = line.split(u'/', Qt::SkipEmptyParts);
        if (!line.startsWith(QStringLiteral("wordpress/")) || components.contains(QStringLiteral("..")) ||
            line.contains(u'\\') || line.contains(u'\r')) {
            throw KIVError(unsafePath());
        }
    }
}

void WordPressInstaller::validateArchiveMembers(const QString &longListing)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    static const QRegularExpression decimal(QStringLiteral("\\A[0-9]{1,18}\\z"));
    std::int64_t total = 0;
    for (const QString &line : longListing.split(u'\n', Qt::SkipEmptyParts)) {
        // Only folders and regular files may be unpacked: a link could reach outside the site.
        if (line[0] != u'd' && line[0] != u'-') {
            throw KIVError(
                QStringLiteral("The WordPress archive contains unexpected links or special files."));
        }
        const QStringList fields = line.split(blanks, Qt::SkipEmptyParts);
        if (fields.size() < 9 || !decimal.match(fields[4]).hasMatch()) {
            throw KIVError(unsafePath());
        }
        const std::int64_t size = fields[4].toLongLong();
        if (size > largestWordPressTotalSize - total) {
            throw KIVError(
                QStringLiteral("The WordPress archive declares more than 256 MB of files, more than any "
                               "WordPress release holds."));
        }
        total += size;
    }
}

QString WordPressInstaller::siteConfiguration(const QString &name, std::int64_t port)
{
    nlohmann::json constants{
        {"DB_NAME", "wordpress"},
        {"DB_USER", "root"},
        {"DB_PASSWORD", ""},
        {"DB_HOST", "127.0.0.1:" + std::to_string(port)},
        {"DB_CHARSET", "utf8mb4"},
        {"DB_COLLATE", ""},
        {"WP_ENVIRONMENT_TYPE", "local"},
        {"WP_DEBUG", true},
        {"WP_DEBUG_DISPLAY", false},
    };
    for (const char *key : {"AUTH_KEY", "SECURE_AUTH_KEY", "LOGGED_IN_KEY", "NONCE_KEY", "AUTH_SALT",
                            "SECURE_AUTH_SALT", "LOGGED_IN_SALT", "NONCE_SALT"}) {
        QByteArray secret(32, '\0');
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(secret.data()), secret.size() / 4);
        constants[key] = secret.toBase64().toStdString();
    }
    const QString encoded = QString::fromLatin1(QByteArray::fromStdString(constants.dump()).toBase64());
    return QStringList{
        QStringLiteral("<?php"),
        QStringLiteral("// Local configuration created by KIV. Database data belongs to this site."),
        QStringLiteral("foreach (json_decode(base64_decode('") + encoded +
            QStringLiteral("'), true) as $key => $value) { define($key, $value); }"),
        QStringLiteral("$kiv_url = 'http://") + name + QStringLiteral(".test';"),
        QStringLiteral(
            "if (isset($_SERVER['HTTP_HOST']) && preg_match('/\\A[a-zA-Z0-9.\\-]+(?::[0-9]{1,5})?\\z/', "
            "$_SERVER['HTTP_HOST'])) {"),
        QStringLiteral("    $kiv_https = (!empty($_SERVER['HTTPS']) && $_SERVER['HTTPS'] !== 'off') || "
                       "(($_SERVER['HTTP_X_FORWARDED_PROTO'] ?? '') === 'https');"),
        QStringLiteral("    $kiv_url = ($kiv_https ? 'https://' : 'http://') . $_SERVER['HTTP_HOST'];"),
        QStringLiteral("}"),
        QStringLiteral("define('WP_HOME', $kiv_url); define('WP_SITEURL', $kiv_url);"),
        QStringLiteral("$table_prefix = 'wp_';"),
        QStringLiteral("if (!defined('ABSPATH')) { define('ABSPATH', __DIR__ . '/'); }"),
        QStringLiteral("require_once ABSPATH . 'wp-settings.php';"),
    }
        .join(u'\n');
}

QString WordPressInstaller::sha1Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
}

} // namespace kiv
