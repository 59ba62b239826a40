#include "core/packages/trust/TrustedPackageOrigin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <QFile>

#include <nlohmann/json.hpp>

#include "core/foundation/DataRoot.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SystemError.h"

namespace kiv::TrustedPackageOrigin {

namespace {

constexpr std::int64_t largestRecord = 16 * 1024;

[[noreturn]] void refuse(const QString &path, const QString &reason)
{
    throw KIVError(QStringLiteral("The package origin record %1 cannot be used: %2.").arg(path, reason));
}

/// The record's bytes, or nothing when there is no record.
std::optional<QByteArray> readOwnRecord(const QString &path)
{
    const FileDescriptor file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        if (errno == ELOOP) {
            refuse(path, QStringLiteral("it is a symbolic link"));
        }
        throwSystemError(errno, path);
    }
    struct stat status = {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        refuse(path, QStringLiteral("it is not a regular file"));
    }
    if (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refuse(path, QStringLiteral("it must belong to you and be writable by you alone"));
    }
    if (status.st_size > largestRecord) {
        refuse(path, QStringLiteral("it is too large"));
    }
    QByteArray bytes = file.readUpTo(largestRecord + 1, path, status.st_size);
    if (bytes.size() > largestRecord) {
        refuse(path, QStringLiteral("it is too large"));
    }
    return bytes;
}

PackageSource decode(const QString &path, const QByteArray &bytes)
{
    const nlohmann::json document =
        nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    const auto text = [&document](const char *key) {
        const auto found = document.is_object() ? document.find(key) : document.end();
        return found != document.end() && found->is_string()
                   ? QString::fromStdString(found->get<std::string>())
                   : QString();
    };
    const QUrl origin(text("origin"), QUrl::StrictMode);
    if (!origin.isValid() || origin.scheme() != QLatin1String("https") || origin.host().isEmpty() ||
        origin.path() != QLatin1String("/") || origin.hasQuery() || origin.hasFragment() ||
        !origin.userInfo().isEmpty()) {
        refuse(path, QStringLiteral("its origin is not an https root URL"));
    }
    const QByteArray::FromBase64Result key = QByteArray::fromBase64Encoding(
        text("publicKey").toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!key || key.decoded.size() != 32) {
        refuse(path, QStringLiteral("its public key is not a 32-byte Ed25519 key"));
    }
    return PackageSource{.origin = origin, .publicKey = key.decoded};
}

} // namespace

void record(const DataRoot &root, const PackageSource &source)
{
    const nlohmann::json document{
        {"origin", source.origin.toString(QUrl::FullyEncoded).toStdString()},
        {"publicKey", source.publicKey.toBase64().toStdString()},
    };
    StoredJson::write(root.packageOrigin(), document, 0600);
}

void forget(const DataRoot &root)
{
    if (::unlink(QFile::encodeName(root.packageOrigin()).constData()) != 0 && errno != ENOENT) {
        throwSystemError(errno, root.packageOrigin());
    }
}

PackageSource trusted(const DataRoot &root, const PackageSource &build)
{
    const QString path = root.packageOrigin();
    const std::optional<QByteArray> bytes = readOwnRecord(path);
    return bytes ? decode(path, *bytes) : build;
}

} // namespace kiv::TrustedPackageOrigin
