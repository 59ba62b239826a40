#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace kiv {

/// The origin rule every signed package download shares: only https on the package host's own
/// name and the default port, no credentials, query, fragment or percent-escape, no backslash or
/// ".." in the path, and only the catalogue's own paths. Each catalogue names its paths.
namespace PackageOrigin {

struct AllowedPaths
{
    QStringList exactPaths;   ///< whole paths, such as "/manifest.json"
    QStringList pathPrefixes; ///< such as "/releases/php/"
};

bool allows(const QUrl &url, const QUrl &origin, const AllowedPaths &paths);

/// `origin` with `relativePath` appended (a trailing "/" of the origin's path is not doubled).
/// The result may still be refused by `allows`.
QUrl appending(const QUrl &origin, const QString &relativePath);

/// Refuses every download of `productName` when the build carries no usable signing key: no
/// catalogue could ever be believed, so nothing is fetched.
void requireSigningKey(const QByteArray &publicKey, const QString &productName);

} // namespace PackageOrigin
} // namespace kiv
