#include "core/phpbuild/PHPBuildDownload.h"

#include <sys/stat.h>

#include <utility>

#include <QFile>
#include <QRegularExpression>

#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SystemError.h"
#include "core/packages/transfer/RuntimeHTTPDownload.h"
#include "core/php/PHPConfiguration.h"

namespace kiv::PHPBuildDownload {

namespace {

constexpr int attempts = 4;

bool isPinnedDigest(const QString &sha256)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[a-fA-F0-9]{64}\\z"));
    return pattern.match(sha256).hasMatch();
}

QString fileDigest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    Sha256 hash;
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 read = file.read(block.data(), block.size());
        if (read < 0) {
            return {};
        }
        if (read == 0) {
            break;
        }
        hash.add(QByteArrayView(block.constData(), read));
    }
    return QString::fromLatin1(hash.finish().toHex());
}

} // namespace

std::vector<std::pair<QByteArray, QByteArray>> requestHeaders()
{
    return {{"User-Agent", "KIVRelease/1"}, {"Accept-Encoding", "identity"}};
}

QString cachePath(const QString &root, const QString &sha256)
{
    return root + QStringLiteral("/cache/php-build/") + sha256.toLower() + QStringLiteral(".archive");
}

bool isCached(const QString &root, const QString &sha256, std::int64_t maximumBytes)
{
    const QString path = cachePath(root, sha256);
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > maximumBytes) {
        return false;
    }
    return fileDigest(path) == sha256.toLower();
}

QCoro::Task<QString> download(QUrl url, QString sha256, std::int64_t maximumBytes,
                              PHPBuildDownloads downloads, CancellationToken cancel)
{
    if (!downloads.hosts.allows(url) || !isPinnedDigest(sha256)) {
        throw KIVError(QStringLiteral("The PHP build package has no trusted download and SHA-256 checksum."));
    }
    const QString expected = sha256.toLower();
    KIVPaths::ensureDirectory(downloads.root + QStringLiteral("/cache/php-build"));
    const QString destination = cachePath(downloads.root, expected);
    if (isCached(downloads.root, expected, maximumBytes)) {
        co_return destination;
    }
    if (maximumBytes < 1) {
        throw KIVError(QStringLiteral("The PHP download size limit is invalid."));
    }
    cancel.throwIfCancelled();
    const PHPBuildHosts hosts = downloads.hosts;
    RuntimeHTTPDownload::Request request{
        .url = url,
        .limit = maximumBytes,
        .productName = QStringLiteral("PHP"),
        .configuration = downloads.network,
        .acceptsURL = [hosts](const QUrl &target) { return hosts.allows(target); },
        .headers = requestHeaders(),
    };
    QByteArray bytes;
    try {
        bytes = co_await RuntimeHTTPDownload::data(std::move(request), attempts, cancel);
    } catch (...) {
        cancel.rethrowUnlessCancelled();
    }
    cancel.throwIfCancelled();
    if (Sha256::hexDigest(bytes) != expected) {
        throw KIVError(QStringLiteral(
            "A PHP build package failed its SHA-256 check. Nothing from that package was executed."));
    }
    cancel.throwIfCancelled();
    PHPConfiguration::writePrivate(bytes, destination);
    co_return destination;
}

} // namespace kiv::PHPBuildDownload
