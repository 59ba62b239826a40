#pragma once

#include <memory>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "platform/crypto/Cryptography.h"

namespace kiv {

/// SHA-256 through OpenSSL, which is several times faster here than QCryptographicHash; every
/// digest of downloads and installed files goes through this one type. OpenSSL is in the
/// cryptography module, opened by the first digest: making one throws ModuleUnavailable when the
/// module cannot be opened.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void add(QByteArrayView bytes);
    /// The digest of everything added; the object is spent afterwards.
    QByteArray finish();

    /// The raw 32-byte digest of `bytes`.
    static QByteArray digest(QByteArrayView bytes);
    /// The digest as 64 lower-case hexadecimal characters.
    static QString hexDigest(QByteArrayView bytes);
    /// The raw digest of a short text that names something (a path for a folder, a keyring
    /// service or an id), through Qt's own code: the same value, and the launch, which names
    /// several, does not load and initialise OpenSSL for them. Several times slower per byte, so
    /// never for file contents.
    static QByteArray textDigest(QByteArrayView text);

private:
    std::unique_ptr<Cryptography::Digest> m_digest;
};

} // namespace kiv
