#include "core/packages/trust/PackageSource.h"

#include "BuildSettings.h"

namespace kiv {

PackageSource PackageSource::fromBuildSettings()
{
    const QByteArray keyText = QByteArray(BuildSettings::signingPublicKey);
    QByteArray key;
    if (keyText.size() == 44) {
        QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
            keyText, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
        if (decoded && decoded.decoded.size() == 32) {
            key = std::move(decoded.decoded);
        }
    }
    QUrl origin(QString::fromUtf8(BuildSettings::packageOrigin), QUrl::StrictMode);
    if (origin.path().isEmpty()) {
        origin.setPath(QStringLiteral("/"));
    }
    return PackageSource{.origin = origin, .publicKey = key};
}

} // namespace kiv
