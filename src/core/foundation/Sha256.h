#pragma once

#include <memory>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace kiv {

/// SHA-256 through OpenSSL, which is several times faster here than QCryptographicHash; every
/// digest of downloads and installed files goes through this one type. A one-shot digest of a
/// short text (a path naming a folder, a keyring service or an id, as the launch computes several)
/// goes through Qt's own code instead: the same value, without loading and initialising the TLS
/// library in an app that may never need it.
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

    /// Below this many bytes a one-shot digest does not start OpenSSL.
    static constexpr qsizetype shortInput = 4096;

    /// The raw 32-byte digest of `bytes`.
    static QByteArray digest(QByteArrayView bytes);
    /// The digest as 64 lower-case hexadecimal characters.
    static QString hexDigest(QByteArrayView bytes);

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

} // namespace kiv
