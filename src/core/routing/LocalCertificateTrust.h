#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "platform/trust/NssTrustStore.h"
#include "platform/trust/SystemTrustStore.h"

namespace kiv {

/// Trust of KIV's local certificate authority `<root>/certificates/authority/rootCA.pem` (made
/// by mkcert) in the user's trust store, so that browsers accept `https://blog.test` without a
/// warning. Only the public certificate is read here; its private key is never touched.
namespace LocalCertificateTrust {

/// The label the authority is stored under; the store's nickname adds its serial number, so an
/// authority made anew never collides with an older one.
inline const QString label = QStringLiteral("KIV Local Certificate Authority");

/// The authority certificate as read from its PEM file.
struct Authority
{
    QByteArray der;
    QString serialNumber; ///< upper-case hexadecimal

    /// `label` and the serial number: the nickname in the trust store.
    QString nickname() const;
};

QString authorityPath(const DataRoot &root);

/// The first PEM certificate block of a file's bytes (smaller than 100,000 bytes, UTF-8).
/// Throws KIVError "KIV's local certificate authority is invalid. Create a new local
/// certificate first." for anything else, and ModuleUnavailable when the cryptography module
/// cannot be opened.
Authority certificate(QByteArrayView pem);

/// Whether the authority is stored, trusted for TLS servers and currently valid; false on any
/// failure.
QCoro::Task<bool> isTrusted(DataRoot root, NssTrustStore store, CancellationToken cancel);

/// Stores and trusts the authority, then waits (up to about 2 s) until the store confirms it.
/// Throws the file error, KIVError or CancellationError. A failure keeps what was done.
QCoro::Task<> ensureTrusted(DataRoot root, NssTrustStore store, CancellationToken cancel);

/// Takes the trust away and removes the stored certificate; nothing to do without an authority.
QCoro::Task<> removeUserTrust(DataRoot root, NssTrustStore store, CancellationToken cancel);

/// Adds the authority to the machine-wide store as well, for command-line clients. Only on the
/// user's request: the store's one command asks for an administrator once. Throws KIVError with
/// the set-up program's sentence, the file error, or CancellationError.
QCoro::Task<> trustSystemWide(DataRoot root, SystemTrustStore store, CancellationToken cancel);
/// Takes the authority out of the machine-wide store through the store's one command; nothing
/// to do when it is not there.
QCoro::Task<> removeSystemTrust(SystemTrustStore store, CancellationToken cancel);

/// Whether the server certificate `serverPem` is valid for `hostname` under the one authority
/// `authorityPem`, now. Never throws: garbage gives false.
bool verifiesServerCertificate(QByteArrayView serverPem, const QString &hostname,
                               QByteArrayView authorityPem);

/// The same under the local authority, and only while the user's store trusts it.
QCoro::Task<bool> verifiesServerCertificate(DataRoot root, NssTrustStore store, QByteArray serverPem,
                                            QString hostname, CancellationToken cancel);

} // namespace LocalCertificateTrust
} // namespace kiv
