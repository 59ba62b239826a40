#pragma once

#include "platform/crypto/Cryptography.h"

namespace kiv {

/// KIV's cryptography on OpenSSL: the code of the module `kiv-openssl.so`, and linked as it is
/// into the privileged helper set-up.
class OpenSslCryptography : public Cryptography
{
public:
    std::unique_ptr<Digest> sha256() const override;
    bool isValidEd25519Signature(QByteArrayView message, QByteArrayView signature,
                                 QByteArrayView publicKey) const override;
    bool startsWithCertificate(QByteArrayView der) const override;
    std::optional<QString> serialNumber(QByteArrayView der) const override;
    bool isValidRoot(QByteArrayView der) const override;
    bool verifiesServer(QByteArrayView serverDer, const QString &hostname,
                        QByteArrayView authorityDer) const override;
    ServerCheck checkSelfAnchoredServer(QByteArrayView der, const QString &name,
                                        bool isAddress) const override;
    AuthorityFile authorityFile(QByteArrayView bytes) const override;
};

} // namespace kiv
