#include "core/foundation/Sha256.h"

#include <QCryptographicHash>

namespace kiv {

Sha256::Sha256()
    : m_digest(Cryptography::instance().sha256())
{}

Sha256::~Sha256() = default;

void Sha256::add(QByteArrayView bytes)
{
    m_digest->add(bytes);
}

QByteArray Sha256::finish()
{
    return m_digest->finish();
}

QByteArray Sha256::digest(QByteArrayView bytes)
{
    Sha256 hash;
    hash.add(bytes);
    return hash.finish();
}

QString Sha256::hexDigest(QByteArrayView bytes)
{
    return QString::fromLatin1(digest(bytes).toHex());
}

QByteArray Sha256::textDigest(QByteArrayView text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Sha256);
}

} // namespace kiv
