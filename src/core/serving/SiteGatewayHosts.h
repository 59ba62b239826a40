#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kiv {

/// The host check of a site's own gateway documents (the PHP front, the proxy of a proxy site,
/// the HTTPS proxy): the same names as `SiteAcceptedHosts`, for a gateway that cannot be told
/// about a new share while it runs. The public names of running shares are therefore kept as
/// empty files named after them in a folder of the site, which the gateway looks up per request.
namespace SiteGatewayHosts {

/// `document` (a gateway JSON document) with a first route in every HTTP server that answers
/// 421 Misdirected Request unless the request's Host is one of `ownNames`, a loopback name, or
/// the name of a file in `sharedNamesFolder`.
QByteArray guarded(const QByteArray &document, const QStringList &ownNames, const QString &sharedNamesFolder);

/// Makes `folder` hold exactly one empty file per name of `names` (lower-case host names; any
/// other text is left out). Throws the file system's error.
void writeSharedNames(const QString &folder, const QStringList &names);

} // namespace SiteGatewayHosts
} // namespace kiv
