#pragma once

#include <QByteArray>
#include <QString>

namespace kiv {

/// Puts a new certificate and key in place so that a server never finds a certificate beside a
/// key that does not belong to it: both are written completely first (beside them, as
/// `<name>.next`), so a full disk changes nothing; then the key is switched with the old one kept
/// aside, and the old key comes back when the certificate cannot follow. The key is written
/// 0600, the certificate 0644. A failed write is said for the file being replaced ("KIV could not
/// save key.pem: the disk is full."). Blocking; throws the platform's error.
void commitCertificatePair(const QString &certificatePath, const QString &keyPath,
                           const QByteArray &certificate, const QByteArray &key);

} // namespace kiv
