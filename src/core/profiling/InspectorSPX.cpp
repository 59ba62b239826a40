#include "core/profiling/InspectorSPX.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QUrlQuery>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"
#include "core/sites/Site.h"
#include "core/software/RuntimeProject.h"

namespace kiv {

namespace {

/// A key file larger than this is not a key.
constexpr std::int64_t largestKeyFile = 128;

QString siteFolder(const DataRoot &root, const QUuid &site)
{
    return root.file(QStringLiteral("profiling/spx/sites/") + StoredJson::uuid(site));
}

bool isInside(const QString &path, const QString &folder)
{
    return path.startsWith(folder + u'/');
}

} // namespace

QString InspectorSPX::dataDirectory(const DataRoot &root, const QUuid &site)
{
    return siteFolder(root, site) + QStringLiteral("/data");
}

QString InspectorSPX::key(const DataRoot &root, const QUuid &site)
{
    const QString folder = siteFolder(root, site);
    KIVPaths::ensureDirectory(folder);
    const QString path = folder + QStringLiteral("/key");
    if (QFileInfo(path).exists() || QFileInfo(path).isSymLink()) {
        const QString stored = QString::fromUtf8(RuntimeProject::read(path, largestKeyFile));
        static const QRegularExpression pattern(QStringLiteral("\\A[a-f0-9]{64}\\z"));
        if (!pattern.match(stored).hasMatch()) {
            throw KIVError(QStringLiteral("This site's private SPX key is invalid."));
        }
        return stored;
    }
    // Two random UUIDs give 64 hexadecimal digits from the system's random source.
    const QString made =
        (QUuid::createUuid().toString(QUuid::Id128) + QUuid::createUuid().toString(QUuid::Id128)).toLower();
    FileCommit::writeAtomically(path, made.toUtf8(), 0600);
    return made;
}

QStringList InspectorSPX::webArguments(const DataRoot &root, const QUuid &site, const QString &extensionPath)
{
    const QString extension = canonicalPath(extensionPath);
    const QString extensions = canonicalPath(root.file(QStringLiteral("profiling/spx/extensions")));
    if (!isInside(extension, extensions) || QFileInfo(extension).fileName() != QLatin1String("spx.so") ||
        !QFileInfo(extension).isFile()) {
        throw KIVError(QStringLiteral("Use an SPX extension installed or imported into KIV."));
    }
    const QString extensionFolder = QFileInfo(extension).path();
    const QString assets = extensionFolder + QStringLiteral("/web-ui");
    const QString resolvedAssets = canonicalPath(assets);
    if (!isInside(resolvedAssets, extensionFolder) ||
        !QFileInfo(resolvedAssets + QStringLiteral("/index.html")).isFile()) {
        throw KIVError(QStringLiteral("The SPX dashboard assets are missing or were moved. Reinstall SPX."));
    }
    const QString data = dataDirectory(root, site);
    KIVPaths::ensureDirectory(data);
    const QString siteKey = key(root, site);

    QStringList arguments;
    for (const QString &setting :
         {QStringLiteral("extension=") + extension, QStringLiteral("spx.data_dir=") + data,
          QStringLiteral("spx.http_enabled=1"), QStringLiteral("spx.http_key=") + siteKey,
          QStringLiteral("spx.http_ip_whitelist=127.0.0.1"), QStringLiteral("spx.http_ip_var=REMOTE_ADDR"),
          QStringLiteral("spx.http_ui_assets_dir=") + assets, QStringLiteral("zlib.output_compression=0")}) {
        arguments << QStringLiteral("-d") << setting;
    }
    return arguments;
}

QUrl InspectorSPX::captureURL(const Site &site) const
{
    QUrl url(site.localURL());
    url.setHost(QStringLiteral("127.0.0.1"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("SPX_ENABLED"), QStringLiteral("1"));
    query.addQueryItem(QStringLiteral("SPX_KEY"), key(m_root, site.id));
    url.setQuery(query);
    return url;
}

} // namespace kiv
