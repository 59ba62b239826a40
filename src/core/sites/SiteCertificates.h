#pragma once

#include <optional>

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"

namespace kiv {

/// The summary of a site certificate.
struct SiteCertificateInfo
{
    QString subject;
    QString issuer;
    QDateTime validFrom;
    QDateTime expiresAt;
    /// The first Subject Alternative Name extension's DNS names, lower case.
    QStringList dnsNames;
    /// Its IP addresses, as the certificate reader writes them ("0:0:0:0:0:0:0:1").
    QStringList ipAddresses;
    bool isCustom = false;

    bool isExpired() const;
    /// Expired, or expiring within 30 days.
    bool expiresSoon() const;
    /// Whether a name equals a DNS entry, or a "*.x" entry stands for exactly its first label; an IP
    /// address is covered by an equal IP address entry only.
    bool covers(const QString &hostname) const;

    friend bool operator==(const SiteCertificateInfo &, const SiteCertificateInfo &) = default;
};

/// An unencrypted copy of a user's private key in a private staging folder that the caller owns
/// and removes.
struct PreparedSitePrivateKey
{
    QString file;
    QString directory;
    /// Deletes the staging folder. Throws the platform's error.
    void remove() const;
};

/// Stateless operations on a site's certificate and key files. Certificates are read with the
/// system's openssl program; the TLS check takes the leaf as its only anchor and reaches no
/// network. Any thread.
namespace SiteCertificates {

inline constexpr qint64 largestFileSize = 1'048'576;

/// Reads the certificate file into its summary. Throws KIVError.
QCoro::Task<SiteCertificateInfo> inspect(QString certificate, bool isCustom, CancellationToken cancel = {});

/// Checks that the pair can serve every name now: valid dates, matching key, covered names and a
/// TLS server check per name. Returns the summary; throws KIVError for the first failed test.
QCoro::Task<SiteCertificateInfo> validate(QString certificate, QString key, QStringList hostnames,
                                          bool isCustom, CancellationToken cancel = {});

/// Unlocks the user's key with `passphrase` (which travels only through openssl's standard
/// input) into "key.pem" (0600) of a new staging folder below `stagingParent`. Throws KIVError;
/// on failure no staging folder remains.
QCoro::Task<PreparedSitePrivateKey> preparePrivateKey(QString key, QString passphrase, QString stagingParent,
                                                      CancellationToken cancel = {});

/// The name prefix of staging folders of `preparePrivateKey`.
inline const QString keyStagingPrefix = QStringLiteral("KIV certificate import ");

} // namespace SiteCertificates
} // namespace kiv
