#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>

namespace kiv {

/// Where the account API answers: the standard endpoint, or the alternative ("fed") one.
struct CloudflareEndpoints
{
    QString standardHost = QStringLiteral("api.cloudflare.com");
    QString fedHost = QStringLiteral("api.fed.cloudflare.com");
    int port = -1; ///< -1: the scheme's own port
};

/// What the tunnel client's account certificate says about the account: the authorized zone, the
/// account, the API token and its endpoint. The token only ever goes into the look-up request's
/// authorization header; it is never stored, logged or shown.
struct CloudflareAccountCertificate
{
    QString zoneID;      ///< 32 hexadecimal digits, lower case
    QString accountID;   ///< 32 hexadecimal digits, lower case
    QString fingerprint; ///< SHA-256 of the whole file, lower-case hexadecimal
    QString token;
    QString endpoint; ///< "" or "fed"

    /// Parses the certificate file's bytes. Throws CloudflareDomainError (certificate or
    /// unsupportedEndpoint).
    static CloudflareAccountCertificate fromData(const QByteArray &data);
    /// Reads and parses the file at `path`. Throws CloudflareDomainError.
    static CloudflareAccountCertificate read(const QString &path);

    /// The zone look-up request of this certificate.
    QNetworkRequest zoneRequest(const CloudflareEndpoints &endpoints) const;
};

} // namespace kiv
