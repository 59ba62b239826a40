#include "core/creators/WordPressInstaller.h"

#include <nlohmann/json.hpp>

#include <QCryptographicHash>
#include <QRegularExpression>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/packages/transfer/RuntimeHTTPDownload.h"

namespace kiv {

namespace {

constexpr std::int64_t largestCatalog = 1'048'576;
constexpr qsizetype largestListing = 29'999;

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
{
}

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

QCoro::Task<QByteArray> WordPressInstaller::fetch(QUrl url, std::int64_t limit, CancellationToken cancel) const
{
    RuntimeHTTPDownload::Request request{
        .url = std::move(url),
        .limit = limit,
        .productName = QStringLiteral("WordPress"),
        .sentences = std::nullopt,
        .configuration = m_context.session,
        .progress = {},
        .acceptsURL = [hosts = m_context.hosts](const QUrl &candidate) { return isTrusted(hosts, candidate); },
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
    if (lines.isEmpty() || lines.size() > largestListing) {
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

QString WordPressInstaller::sha1Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
}

} // namespace kiv
