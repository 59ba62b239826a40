#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kiv {

/// The per-user trust store of the desktop's browsers and TLS clients on Linux: the NSS database
/// (`sql:` form) in `~/.pki/nssdb`, driven through Debian's `certutil`. It stands in for the
/// user's keychain and its trust settings: a certificate is stored under a nickname, and its
/// trust flags ("C,," = a trusted authority for TLS servers) say what it may vouch for.
/// This layer spells the tool's command lines and reads its output; the caller runs them.
class NssTrustStore
{
public:
    struct Location
    {
        QString database; ///< the folder holding cert9.db
        QString certutil = QStringLiteral("/usr/bin/certutil");
    };

    struct Command
    {
        QString program;
        QStringList arguments;
    };

    /// The flags of an authority trusted to vouch for TLS servers.
    static inline const QString serverAuthorityTrust = QStringLiteral("C,,");
    /// No trust at all: the certificate stays stored but vouches for nothing.
    static inline const QString noTrust = QStringLiteral(",,");

    /// `<home>/.pki/nssdb`, where Firefox, Chromium and NSS-based tools look.
    static Location userDefault(const QString &home);

    explicit NssTrustStore(Location location);

    const Location &location() const { return m_location; }
    /// Whether the database files exist; a missing database holds nothing.
    bool hasDatabase() const;

    /// An empty database without a password.
    Command createDatabase() const;
    /// Prints the certificate stored under `nickname` as PEM.
    Command showCertificate(const QString &nickname) const;
    /// Prints every nickname with its trust flags.
    Command listCertificates() const;
    Command add(const QString &nickname, const QString &pemFile, const QString &trust) const;
    Command setTrust(const QString &nickname, const QString &trust) const;
    Command remove(const QString &nickname) const;

    /// The DER bytes of the first certificate in `showCertificate`'s output, or none.
    static std::optional<QByteArray> certificateInOutput(const QString &output);
    /// The flags of `nickname` in `listCertificates`' output, or none.
    static std::optional<QString> flagsInListing(const QString &listing, const QString &nickname);
    /// Whether flags make a certificate a trusted root for TLS servers.
    static bool trustsServers(const QString &flags);

private:
    Command command(QStringList arguments) const;

    Location m_location;
};

} // namespace kiv
