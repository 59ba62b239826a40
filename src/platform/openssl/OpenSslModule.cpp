// The cryptography module: a program opens it when it first hashes a file, checks a signature or a
// certificate, so one that does none of these never maps OpenSSL.
#include <QObject>
#include <QtPlugin>

#include "platform/openssl/OpenSslCryptography.h"

namespace kiv {

class OpenSslModule final : public QObject, public OpenSslCryptography
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KIV_CRYPTOGRAPHY_IID)
    Q_INTERFACES(kiv::Cryptography)
};

} // namespace kiv

#include "OpenSslModule.moc"
