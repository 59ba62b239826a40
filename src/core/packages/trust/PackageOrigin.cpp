#include "core/packages/trust/PackageOrigin.h"

#include "core/foundation/KIVError.h"

namespace kiv::PackageOrigin {

bool allows(const QUrl &url, const QUrl &origin, const AllowedPaths &paths)
{
    if (!url.isValid() || url.scheme() != QLatin1StringView("https")) {
        return false;
    }
    if (url.host(QUrl::FullyEncoded) != origin.host(QUrl::FullyEncoded)) {
        return false;
    }
    if (url.port() != -1 && url.port() != 443) {
        return false;
    }
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
        return false;
    }
    // No percent-escapes anywhere: a path is compared as written, never decoded into another one.
    if (url.toString(QUrl::FullyEncoded).contains(u'%')) {
        return false;
    }
    const QString path = url.path(QUrl::FullyEncoded);
    if (path.contains(u'\\')) {
        return false;
    }
    if (path.split(u'/', Qt::SkipEmptyParts).contains(QLatin1StringView(".."))) {
        return false;
    }
    if (paths.exactPaths.contains(path)) {
        return true;
    }
    for (const QString &prefix : paths.pathPrefixes) {
        if (path.startsWith(prefix)) {
            return true;
        }
    }
    return false;
}

QUrl appending(const QUrl &origin, const QString &relativePath)
{
    QUrl url = origin;
    QString path = origin.path(QUrl::FullyEncoded);
    if (!path.endsWith(u'/')) {
        path += u'/';
    }
    url.setPath(path + relativePath, QUrl::StrictMode);
    return url;
}

void requireSigningKey(const QByteArray &publicKey, const QString &productName)
{
    if (publicKey.size() != 32) {
        throw KIVError(
            QStringLiteral("This build of KIV has no package signing key, so it cannot download %1.")
                .arg(productName));
    }
}

} // namespace kiv::PackageOrigin
