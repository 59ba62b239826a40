#include "app/shell/PackageOriginSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QHostAddress>
#include <QSslConfiguration>

#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"

namespace kiv {

namespace {

constexpr qint64 largestFile = 64 * 1024;

[[noreturn]] void refuse(const QString &path, const QString &reason)
{
    throw KIVError(QStringLiteral("The package origin file %1 cannot be used: %2.").arg(path, reason));
}

/// The file's bytes, read only when it is a regular file of this user that no other user can
/// change: whoever can rewrite it chooses the key every package is checked with.
QByteArray readOwnFile(const QString &path)
{
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        refuse(path, QStringLiteral("it cannot be opened"));
    }
    QFile file;
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        refuse(path, QStringLiteral("it cannot be opened"));
    }
    struct stat status = {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        refuse(path, QStringLiteral("it is not a regular file"));
    }
    if (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refuse(path, QStringLiteral("it must belong to you and be writable by you alone"));
    }
    if (status.st_size > largestFile) {
        refuse(path, QStringLiteral("it is too large"));
    }
    return file.read(largestFile + 1);
}

QString text(const nlohmann::json &document, const char *key)
{
    const auto found = document.find(key);
    if (found == document.end() || !found->is_string()) {
        return {};
    }
    return QString::fromStdString(found->get<std::string>());
}

/// The https root URL under `key`; empty when the key is absent and not `required`.
QUrl httpsRoot(const QString &path, const nlohmann::json &document, const char *key, bool required)
{
    if (!required && !document.contains(key)) {
        return {};
    }
    const QUrl origin(text(document, key), QUrl::StrictMode);
    if (!origin.isValid() || origin.scheme() != QLatin1String("https") || origin.host().isEmpty() ||
        origin.path() != QLatin1String("/") || origin.hasQuery() || origin.hasFragment() ||
        !origin.userInfo().isEmpty()) {
        refuse(path, QStringLiteral("its %1 is not an https root URL").arg(QLatin1StringView(key)));
    }
    return origin;
}

PackageSource packageSource(const QString &path, const nlohmann::json &document)
{
    const QUrl origin = httpsRoot(path, document, "origin", true);
    const QByteArray::FromBase64Result key =
        QByteArray::fromBase64Encoding(text(document, "publicKey").toLatin1(),
                                       QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!key || key.decoded.size() != 32) {
        refuse(path, QStringLiteral("its public key is not a 32-byte Ed25519 key"));
    }
    return PackageSource{.origin = origin, .publicKey = key.decoded};
}

QNetworkProxy loopbackProxy(const QString &path, const nlohmann::json &document)
{
    const QString proxy = text(document, "proxy");
    const qsizetype colon = proxy.lastIndexOf(u':');
    const QHostAddress address(proxy.left(colon));
    bool isNumber = false;
    const uint port = proxy.mid(colon + 1).toUInt(&isNumber);
    if (colon <= 0 || address.isNull() || !address.isLoopback() || !isNumber || port == 0 || port > 65535) {
        refuse(path, QStringLiteral("its proxy is not an address and port on loopback"));
    }
    return QNetworkProxy(QNetworkProxy::HttpProxy, address.toString(), static_cast<quint16>(port));
}

QSslCertificate onlyAuthority(const QString &path, const nlohmann::json &document)
{
    const QList<QSslCertificate> certificates =
        QSslCertificate::fromData(text(document, "certificateAuthority").toUtf8(), QSsl::Pem);
    if (certificates.size() != 1 || certificates.front().isNull()) {
        refuse(path, QStringLiteral("it does not hold exactly one certificate authority"));
    }
    return certificates.front();
}

nlohmann::json readDocument(const QString &path)
{
    const QByteArray content = readOwnFile(path);
    nlohmann::json document = nlohmann::json::parse(content.constBegin(), content.constEnd(), nullptr, false);
    if (!document.is_object()) {
        refuse(path, QStringLiteral("it is not a JSON object"));
    }
    return document;
}

} // namespace

PackageSource PackageOriginSettings::readSource(const QString &path)
{
    return packageSource(path, readDocument(path));
}

PackageOriginSettings PackageOriginSettings::read(const QString &path)
{
    const nlohmann::json document = readDocument(path);
    return PackageOriginSettings{
        .signedPackages = packageSource(path, document),
        .proxy = loopbackProxy(path, document),
        .authority = onlyAuthority(path, document),
        .nodeDistribution = httpsRoot(path, document, "nodeDistribution", false),
        .nodeSchedule = httpsRoot(path, document, "nodeSchedule", false),
    };
}

NetworkSessionConfiguration PackageOriginSettings::session() const
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({authority});
    return NetworkSessionConfiguration::shared(tls, proxy);
}

} // namespace kiv
