#include "core/phpbuild/PHPBuildArchive.h"

#include <utility>

#include <QFile>

#include "core/packages/archives/TrustedExtraction.h"

namespace kiv::PHPBuildArchive {

namespace {

TarCompression compressionOf(const QString &archive)
{
    QFile file(archive);
    const QByteArray head = file.open(QIODevice::ReadOnly) ? file.read(6) : QByteArray();
    if (head.startsWith(QByteArray("\xFD"
                                   "7zXZ\x00",
                                   6))) {
        return TarCompression::xz;
    }
    if (head.startsWith("BZh")) {
        return TarCompression::bzip2;
    }
    return TarCompression::gzip; // the gzip check refuses whatever else it is
}

} // namespace

QCoro::Task<> unpack(QString archive, QString destination, std::int64_t maximumBytes,
                     CancellationToken cancel)
{
    TrustedExtraction::ExtractionLimits limits;
    limits.compression = compressionOf(archive);
    // curl, c-ares, libssh2 and libidn2 publish their releases in tar's format from before POSIX;
    // the pinned digest already vouches for each archive, and the listing checks every entry.
    limits.acceptsPreUstarHeader = true;
    // Imagick's release archive stores one header twice, each time the same file.
    limits.acceptsRepeatedRegularFiles = true;
    // A PHP source tree holds far more entries than a package.
    limits.largestEntryCount = 200'000;
    limits.largestListingBytes = 64'000'000;
    limits.listingTimeout = 300;
    limits.extractionTimeout = 600;
    co_await TrustedExtraction::extract(std::move(archive), std::move(destination), maximumBytes,
                                        std::move(cancel), {}, limits);
}

} // namespace kiv::PHPBuildArchive
