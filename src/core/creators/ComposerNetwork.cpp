#include "core/creators/ComposerNetwork.h"

#include <QNetworkProxy>
#include <QSslCertificate>
#include <QSslConfiguration>

#include "core/foundation/DataRoot.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVPaths.h"

namespace kiv::ComposerNetwork {

bool isDiverted(const std::optional<NetworkSessionConfiguration> &session)
{
    return session && session->proxy && session->proxy->type() == QNetworkProxy::HttpProxy &&
           !session->proxy->hostName().isEmpty();
}

EnvironmentMap environment(const std::optional<NetworkSessionConfiguration> &session, const DataRoot &root)
{
    if (!isDiverted(session)) {
        return {};
    }
    const QString folder =
        KIVPaths::ensureDirectory(root.tools() + QStringLiteral("/package-origin-composer"));
    const QString proxy =
        QStringLiteral("http://%1:%2").arg(session->proxy->hostName()).arg(session->proxy->port());
    // Composer honours both spellings; an exception list of the user's would let a request pass
    // the host by.
    EnvironmentMap variables{
        {QStringLiteral("HTTP_PROXY"), proxy},
        {QStringLiteral("http_proxy"), proxy},
        {QStringLiteral("HTTPS_PROXY"), proxy},
        {QStringLiteral("https_proxy"), proxy},
        {QStringLiteral("NO_PROXY"), QString()},
        {QStringLiteral("no_proxy"), QString()},
        {QStringLiteral("COMPOSER_CACHE_DIR"), KIVPaths::ensureDirectory(folder + QStringLiteral("/cache"))},
    };
    if (session->tls && !session->tls->caCertificates().isEmpty()) {
        QByteArray authorities;
        for (const QSslCertificate &certificate : session->tls->caCertificates()) {
            authorities += certificate.toPem();
        }
        const QString file = folder + QStringLiteral("/authorities.pem");
        FileCommit::writeAtomically(file, authorities, 0600);
        variables[QStringLiteral("COMPOSER_CAFILE")] = file;
    }
    return variables;
}

} // namespace kiv::ComposerNetwork
