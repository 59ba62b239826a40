#include "core/phpbuild/PHPBuildHosts.h"

#include <QUrl>

namespace kiv {

PHPBuildHosts PHPBuildHosts::upstream()
{
    return {
        .phpWebsite = QStringLiteral("www.php.net"),
        .phpDomain = QStringLiteral("php.net"),
        .phpPreviews = QStringLiteral("downloads.php.net"),
        .peclHost = QStringLiteral("pecl.php.net"),
        .xdebugHost = QStringLiteral("xdebug.org"),
        .gnuHost = QStringLiteral("ftp.gnu.org"),
        .codeHost = QStringLiteral("github.com"),
        .codeSnapshots = QStringLiteral("codeload.github.com"),
        .other = {QStringLiteral("museum.php.net"), QStringLiteral("api.github.com"),
                  QStringLiteral("objects.githubusercontent.com"),
                  QStringLiteral("release-assets.githubusercontent.com"),
                  QStringLiteral("raw.githubusercontent.com"), QStringLiteral("libzip.org"),
                  QStringLiteral("ftp.postgresql.org"), QStringLiteral("download.savannah.gnu.org"),
                  QStringLiteral("download-mirror.savannah.gnu.org"), QStringLiteral("imagemagick.org"),
                  QStringLiteral("www.openldap.org"), QStringLiteral("www.unixodbc.org"),
                  // Debian's source archive: the pins this machine builds from
                  QStringLiteral("deb.debian.org")},
    };
}

std::set<QString> PHPBuildHosts::all() const
{
    std::set<QString> hosts = other;
    for (const QString &host :
         {phpWebsite, phpDomain, phpPreviews, peclHost, xdebugHost, gnuHost, codeHost, codeSnapshots}) {
        if (!host.isEmpty()) {
            hosts.insert(host);
        }
    }
    return hosts;
}

bool PHPBuildHosts::allows(const QUrl &url) const
{
    if (url.scheme() != QLatin1String("https") || !url.userName().isEmpty() || !url.password().isEmpty() ||
        (url.port() != -1 && url.port() != 443)) {
        return false;
    }
    const QString host = url.host(QUrl::FullyEncoded);
    return !host.isEmpty() && all().contains(host);
}

} // namespace kiv
