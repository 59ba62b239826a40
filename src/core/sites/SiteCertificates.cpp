#include "core/sites/SiteCertificates.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QUuid>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FolderRemoval.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SystemError.h"
#include "platform/crypto/Cryptography.h"

namespace kiv {

namespace {

const QString openssl = QStringLiteral("/usr/bin/openssl");
constexpr double opensslTimeout = 10;
constexpr std::int64_t opensslOutputLimit = 2'000'000;
/// Unlocking prints nothing useful: the key goes to a file.
constexpr std::int64_t unlockOutputLimit = 1'000;
constexpr qint64 expiringSoonSeconds = 2'592'000;
constexpr qsizetype largestPassphraseBytes = 4'096;

QString fileBoundMessage()
{
    return QStringLiteral("Choose a readable certificate or key file smaller than 1 MB.");
}

/// A regular file of 1 byte to 1 MB, or the bound's sentence.
void validateFile(const QString &path)
{
    struct stat status = {};
    if (path.isEmpty() || stat(QFile::encodeName(path).constData(), &status) != 0 ||
        !S_ISREG(status.st_mode) || status.st_size <= 0 ||
        status.st_size > SiteCertificates::largestFileSize) {
        throw KIVError(fileBoundMessage());
    }
}

/// The first certificate of a PEM file, as DER.
QByteArray leafCertificate(const QString &path)
{
    validateFile(path);
    const QByteArray bytes =
        BoundedFile::read(QFileInfo(path).canonicalFilePath(), SiteCertificates::largestFileSize);
    const QString invalid = QStringLiteral(
        "Choose a valid PEM certificate or PEM certificate chain, with the site's certificate first.");
    const QString text = QString::fromUtf8(bytes);
    if (text.toUtf8() != bytes) {
        throw KIVError(invalid);
    }
    const QString begin = QStringLiteral("-----BEGIN CERTIFICATE-----");
    const qsizetype start = text.indexOf(begin);
    const qsizetype end = start < 0 ? -1 : text.indexOf(QStringLiteral("-----END CERTIFICATE-----"), start);
    if (end < 0) {
        throw KIVError(invalid);
    }
    QByteArray base64 = text.mid(start + begin.size(), end - start - begin.size()).toLatin1();
    base64.replace('\n', "").replace('\r', "").replace(' ', "").replace('\t', "");
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty()) {
        throw KIVError(invalid);
    }
    if (!Cryptography::instance().startsWithCertificate(decoded.decoded)) {
        throw KIVError(invalid);
    }
    return decoded.decoded;
}

QCoro::Task<ProcessResult> runOpenssl(QStringList arguments, EnvironmentMap environment,
                                      CancellationToken cancel)
{
    ProcessRunner::Request request;
    request.executable = openssl;
    request.arguments = std::move(arguments);
    request.environment = std::move(environment);
    request.timeout = opensslTimeout;
    request.outputLimit = opensslOutputLimit;
    co_return (co_await ProcessRunner::run(std::move(request), cancel)).requireSuccess();
}

std::optional<QString> field(const QStringList &lines, const QString &prefix)
{
    for (const QString &line : lines) {
        if (line.startsWith(prefix)) {
            return line.mid(prefix.size()).trimmed();
        }
    }
    return std::nullopt;
}

/// "Dec  7 04:45:54 2026 GMT", as openssl prints certificate dates.
std::optional<QDateTime> certificateDate(const std::optional<QString> &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^([A-Z][a-z]{2}) +(\\d{1,2}) (\\d{2}):(\\d{2}):(\\d{2}) (\\d{4}) GMT$"));
    static const QStringList months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QRegularExpressionMatch match = text ? pattern.match(*text) : QRegularExpressionMatch();
    if (!match.hasMatch() || !months.contains(match.captured(1))) {
        return std::nullopt;
    }
    const QDate date(match.captured(6).toInt(), static_cast<int>(months.indexOf(match.captured(1))) + 1,
                     match.captured(2).toInt());
    const QTime time(match.captured(3).toInt(), match.captured(4).toInt(), match.captured(5).toInt());
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    return QDateTime(date, time, Qt::UTC);
}

/// The first Subject Alternative Name extension's entries of one kind ("DNS:", "IP Address:"),
/// lower case.
QStringList subjectAlternativeNames(const QStringList &lines, const QString &kind)
{
    QStringList names;
    for (qsizetype index = 0; index < lines.size(); ++index) {
        if (!lines[index].trimmed().startsWith(QStringLiteral("X509v3 Subject Alternative Name:"))) {
            continue;
        }
        if (index + 1 < lines.size()) {
            for (const QString &piece : lines[index + 1].trimmed().split(QStringLiteral(", "))) {
                if (piece.startsWith(kind)) {
                    names.append(piece.mid(kind.size()).toLower());
                }
            }
        }
        break; // only the first extension block counts
    }
    return names;
}

/// The TLS server check of the leaf alone, anchored at itself, for one name.
void checkTLSServer(const QByteArray &leaf, const QString &hostname)
{
    const Cryptography::ServerCheck check =
        Cryptography::instance().checkSelfAnchoredServer(leaf, hostname, !QHostAddress(hostname).isNull());
    switch (check.outcome) {
    case Cryptography::ServerCheck::Outcome::valid:
        return;
    case Cryptography::ServerCheck::Outcome::unchecked:
        throw KIVError(
            QStringLiteral("The certificate could not be checked for \u2018%1\u2019.").arg(hostname));
    case Cryptography::ServerCheck::Outcome::invalid:
        break;
    }
    const QString reason =
        check.reason.isEmpty() ? QStringLiteral("Certificate validation failed") : check.reason;
    throw KIVError(
        QStringLiteral("The certificate is not valid for TLS at \u2018%1\u2019: %2").arg(hostname, reason));
}

qsizetype labelCount(const QString &name)
{
    return name.split(QLatin1Char('.'), Qt::SkipEmptyParts).size();
}

} // namespace

bool SiteCertificateInfo::isExpired() const
{
    return expiresAt <= QDateTime::currentDateTimeUtc();
}

bool SiteCertificateInfo::expiresSoon() const
{
    return QDateTime::currentDateTimeUtc().secsTo(expiresAt) < expiringSoonSeconds;
}

bool SiteCertificateInfo::covers(const QString &hostname) const
{
    const QString host = hostname.toLower();
    const QHostAddress address(host);
    if (!address.isNull()) {
        return std::any_of(ipAddresses.begin(), ipAddresses.end(),
                           [&](const QString &entry) { return QHostAddress(entry).isEqual(address); });
    }
    for (const QString &entry : dnsNames) {
        const QString name = entry.toLower();
        if (name == host) {
            return true;
        }
        if (name.startsWith(QStringLiteral("*.")) && host.endsWith(name.mid(1)) &&
            labelCount(host) == labelCount(name)) {
            return true;
        }
    }
    return false;
}

void PreparedSitePrivateKey::remove() const
{
    if (!removeFolderTree(directory)) {
        throw KIVError(QStringLiteral("The staging folder %1 could not be removed.").arg(directory));
    }
}

namespace SiteCertificates {

QCoro::Task<SiteCertificateInfo> inspect(QString certificate, bool isCustom, CancellationToken cancel)
{
    leafCertificate(certificate);
    const QStringList arguments{
        QStringLiteral("x509"),   QStringLiteral("-in"),      certificate,
        QStringLiteral("-noout"), QStringLiteral("-subject"), QStringLiteral("-issuer"),
        QStringLiteral("-dates"), QStringLiteral("-text")};
    const EnvironmentMap environment{{QStringLiteral("LC_ALL"), QStringLiteral("C")}};
    const ProcessResult result = co_await runOpenssl(arguments, environment, cancel);
    static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n\\x{2028}\\x{2029}\\x0B\\x0C\\x85]"));
    const QStringList lines = result.stdout.split(lineBreaks);
    const std::optional<QDateTime> validFrom = certificateDate(field(lines, QStringLiteral("notBefore=")));
    const std::optional<QDateTime> expiresAt = certificateDate(field(lines, QStringLiteral("notAfter=")));
    if (!validFrom || !expiresAt) {
        throw KIVError(QStringLiteral("The certificate validity dates could not be read."));
    }
    SiteCertificateInfo info;
    info.subject = field(lines, QStringLiteral("subject=")).value_or(QStringLiteral("Certificate"));
    info.issuer = field(lines, QStringLiteral("issuer=")).value_or(QStringLiteral("Unknown issuer"));
    info.validFrom = *validFrom;
    info.expiresAt = *expiresAt;
    info.dnsNames = subjectAlternativeNames(lines, QStringLiteral("DNS:"));
    info.ipAddresses = subjectAlternativeNames(lines, QStringLiteral("IP Address:"));
    info.isCustom = isCustom;
    co_return info;
}

QCoro::Task<SiteCertificateInfo> validate(QString certificate, QString key, QStringList hostnames,
                                          bool isCustom, CancellationToken cancel)
{
    validateFile(key);
    const SiteCertificateInfo info = co_await inspect(certificate, isCustom, cancel);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (info.validFrom > now || info.expiresAt <= now) {
        throw KIVError(QStringLiteral(
            "This certificate is expired or is not yet valid. Import a currently valid certificate."));
    }
    const QStringList certificateKey{QStringLiteral("x509"), QStringLiteral("-in"), certificate,
                                     QStringLiteral("-pubkey"), QStringLiteral("-noout")};
    const QString certificatePublic = (co_await runOpenssl(certificateKey, {}, cancel)).stdout.trimmed();
    QString keyPublic;
    try {
        // An empty passphrase makes an encrypted key fail at once instead of waiting for input.
        const QStringList keyArguments{
            QStringLiteral("pkey"),    QStringLiteral("-in"),     key,
            QStringLiteral("-pubout"), QStringLiteral("-passin"), QStringLiteral("pass:")};
        keyPublic = (co_await runOpenssl(keyArguments, {}, cancel)).stdout.trimmed();
    } catch (const std::exception &) {
        throw KIVError(QStringLiteral("The private key could not be read. Select an unencrypted PEM private "
                                      "key matching this certificate."));
    }
    if (keyPublic != certificatePublic) {
        throw KIVError(QStringLiteral("The private key does not match this certificate."));
    }
    const QByteArray leaf = leafCertificate(certificate);
    const std::set<QString> names(hostnames.begin(), hostnames.end());
    for (const QString &hostname : names) {
        if (!info.covers(hostname)) {
            throw KIVError(
                QStringLiteral("The certificate does not cover \u2018%1\u2019. Its Subject Alternative "
                               "Names must include every site hostname and alias.")
                    .arg(hostname));
        }
        checkTLSServer(leaf, hostname);
    }
    co_return info;
}

QCoro::Task<PreparedSitePrivateKey> preparePrivateKey(QString key, QString passphrase, QString stagingParent,
                                                      CancellationToken cancel)
{
    cancel.throwIfCancelled();
    QByteArray input = passphrase.toUtf8();
    if (passphrase.contains(QLatin1Char('\n')) || passphrase.contains(QLatin1Char('\r')) ||
        passphrase.contains(QChar(0)) || input.size() > largestPassphraseBytes) {
        input.fill('\0');
        throw KIVError(QStringLiteral("Use a key passphrase without line breaks and no longer than 4 KB."));
    }
    struct stat status = {};
    if (stat(QFile::encodeName(key).constData(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size <= 0 || status.st_size > largestFileSize) {
        input.fill('\0');
        throw KIVError(QStringLiteral("Choose a readable PEM private key smaller than 1 MB."));
    }
    QByteArray encrypted;
    try {
        encrypted = BoundedFile::read(QFileInfo(key).canonicalFilePath(), largestFileSize);
    } catch (const KIVError &) {
        input.fill('\0');
        throw KIVError(QStringLiteral("The private key exceeds 1 MB."));
    }

    const QString directory =
        KIVPaths::ensureDirectory(stagingParent + QLatin1Char('/') + keyStagingPrefix +
                                  QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    try {
        const QString encryptedCopy = directory + QStringLiteral("/encrypted.pem");
        FileCommit::writeAtomically(encryptedCopy, encrypted, 0600);
        input.append('\n');
        const QString unlocked = directory + QStringLiteral("/key.pem");
        ProcessRunner::Request request;
        request.executable = openssl;
        // openssl writes the unlocked key straight into the private staging folder: it never
        // passes through this process, so no copy of it is left behind in memory.
        request.arguments = {
            QStringLiteral("pkey"),  QStringLiteral("-in"),  encryptedCopy, QStringLiteral("-passin"),
            QStringLiteral("stdin"), QStringLiteral("-out"), unlocked};
        request.timeout = opensslTimeout;
        request.outputLimit = unlockOutputLimit;
        request.standardInput = input;
        std::exception_ptr failure;
        try {
            (co_await ProcessRunner::run(std::move(request), cancel)).requireSuccess();
        } catch (...) {
            failure = std::current_exception();
        }
        request = {};
        input.fill('\0');
        if (failure) {
            if (cancel.isCancelled()) {
                throw CancellationError();
            }
            throw KIVError(QStringLiteral("The private key could not be unlocked. Check its passphrase and "
                                          "choose a valid PEM private key."));
        }
        cancel.throwIfCancelled();
        if (chmod(QFile::encodeName(unlocked).constData(), 0600) != 0) {
            throwSystemError(errno, unlocked);
        }
        if (::unlink(QFile::encodeName(encryptedCopy).constData()) != 0) {
            throwSystemError(errno, encryptedCopy);
        }
    } catch (...) {
        input.fill('\0');
        removeFolderTree(directory);
        throw;
    }
    co_return PreparedSitePrivateKey{directory + QStringLiteral("/key.pem"), directory};
}

} // namespace SiteCertificates
} // namespace kiv
