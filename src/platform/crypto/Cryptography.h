#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>

namespace kiv {

/// The cryptography KIV does in its own process: SHA-256 of file contents, Ed25519 signatures and
/// the certificate checks. Its implementation (on OpenSSL) lives in the module `kiv-openssl.so`,
/// which a program opens when it first needs it, or is linked into the program itself (the
/// privileged helper set-up). Certificates are passed as DER. The implementation keeps no state
/// between calls and may be used from any thread; it returns what it found and never throws
/// (allocation aside): the callers word the sentences.
class Cryptography
{
public:
    /// A running SHA-256, fed piece by piece.
    class Digest
    {
    public:
        virtual ~Digest() = default;
        virtual void add(QByteArrayView bytes) = 0;
        /// The 32-byte digest of everything added; the object is spent afterwards.
        virtual QByteArray finish() = 0;
    };

    /// The outcome of checking a certificate for a TLS server name.
    struct ServerCheck
    {
        enum class Outcome
        {
            valid,
            unchecked, ///< the check itself could not be set up
            invalid,
        };
        Outcome outcome = Outcome::unchecked;
        QString reason; ///< of `invalid`: the verifier's words; empty when it gave none
    };

    /// What a file handed in as a certificate authority holds.
    struct AuthorityFile
    {
        enum class Outcome
        {
            authority,  ///< one certificate authority and nothing else; `pem` holds it
            unreadable, ///< the bytes could not be read at all
            severalCertificates,
            noCertificate, ///< none, or one that does not decode
            otherBlocks,   ///< another PEM block beside the certificate
            noAuthority,   ///< a certificate, but of no certificate authority
            unwritable,    ///< the certificate could not be written out again
        };
        Outcome outcome = Outcome::unreadable;
        QByteArray pem; ///< the certificate written anew as PEM
    };

    virtual ~Cryptography() = default;

    virtual std::unique_ptr<Digest> sha256() const = 0;

    /// Whether `signature` is a valid Ed25519 signature of `message` by the raw 32-byte
    /// `publicKey`; false for a key that cannot be used.
    virtual bool isValidEd25519Signature(QByteArrayView message, QByteArrayView signature,
                                         QByteArrayView publicKey) const = 0;

    /// Whether `der` starts with a certificate (bytes after it are not looked at).
    virtual bool startsWithCertificate(QByteArrayView der) const = 0;
    /// The serial number of the certificate `der` is exactly, in upper-case hexadecimal; nothing
    /// when it is no certificate or has trailing bytes.
    virtual std::optional<QString> serialNumber(QByteArrayView der) const = 0;
    /// Whether the certificate `der` (exactly) alone evaluates as a valid root now: self-signed,
    /// in date, usable as an authority.
    virtual bool isValidRoot(QByteArrayView der) const = 0;
    /// Whether the server certificate `serverDer` is valid for TLS at `hostname` now under the one
    /// authority `authorityDer` (both exactly one certificate); false for an empty name.
    virtual bool verifiesServer(QByteArrayView serverDer, const QString &hostname,
                                QByteArrayView authorityDer) const = 0;
    /// The TLS server check of the certificate `der` starts with, anchored at itself, for one
    /// name: a host name, or an IP address when `isAddress`.
    virtual ServerCheck checkSelfAnchoredServer(QByteArrayView der, const QString &name,
                                                bool isAddress) const = 0;
    /// The PEM blocks of `bytes` judged as a file that must hold one certificate authority.
    virtual AuthorityFile authorityFile(QByteArrayView bytes) const = 0;

    /// The implementation this program uses: the linked one, else the module's, opened on first
    /// use. Throws ModuleUnavailable with one sentence naming the module when it cannot be opened.
    static const Cryptography &instance();
    /// Makes this program use `implementation` (which outlives every use) and never the module.
    static void link(const Cryptography &implementation);
};

} // namespace kiv

#define KIV_CRYPTOGRAPHY_IID "org.kiv.Cryptography/1"
Q_DECLARE_INTERFACE(kiv::Cryptography, KIV_CRYPTOGRAPHY_IID)
