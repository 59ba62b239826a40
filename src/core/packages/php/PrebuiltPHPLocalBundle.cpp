#include "core/packages/php/PrebuiltPHPLocalBundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <nlohmann/json.hpp>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/SystemError.h"
#include "core/packages/trust/JsonDecoding.h"
#include "core/packages/trust/SignedCatalogue.h"
#include "platform/host/HostPlatform.h"

namespace kiv::PrebuiltPHPLocalBundle {

namespace {

const QByteArray magic("KIV-RUNTIME-V1\n");
constexpr qsizetype headerSize = 19; // the magic and the metadata length
constexpr qsizetype chunkSize = 1'048'576;
constexpr std::int64_t clockSkew = 300;

const QString changedWhileRead =
    QStringLiteral("The local PHP package changed while it was being read. Review it again.");

bool sameFile(const struct stat &first, const struct stat &second)
{
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino &&
           first.st_size == second.st_size && first.st_mtim.tv_sec == second.st_mtim.tv_sec &&
           first.st_mtim.tv_nsec == second.st_mtim.tv_nsec && first.st_ctim.tv_sec == second.st_ctim.tv_sec &&
           first.st_ctim.tv_nsec == second.st_ctim.tv_nsec && first.st_nlink == second.st_nlink;
}

/// The whole file, read so that what is verified is exactly one regular file as it was when it
/// was opened. Blocking.
QByteArray readFile(const QString &path, const CancellationToken &cancel)
{
    if (!path.startsWith(QLatin1Char('/')) || path.contains(QChar(u'\0'))) {
        throw KIVError(QStringLiteral("Choose an absolute path to a KIV PHP runtime package."));
    }
    const QByteArray encoded = QFile::encodeName(path);
    const FileDescriptor file(open(encoded.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.isOpen()) {
        throwSystemError(errno, path);
    }
    struct stat before = {};
    if (fstat(file.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_nlink != 1 ||
        before.st_size <= headerSize || before.st_size > largestFile) {
        throw KIVError(
            QStringLiteral("Choose a bounded, regular KIV runtime package file. Links, devices and raw "
                           "executables are not supported."));
    }
    QByteArray data(static_cast<qsizetype>(before.st_size), Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < data.size()) {
        cancel.throwIfCancelled();
        const qsizetype count =
            file.readSome(data.data() + filled, std::min(chunkSize, data.size() - filled), path);
        if (count == 0) {
            break;
        }
        filled += count;
    }
    // One more byte would show a file that grew while it was read.
    char extra = 0;
    const qsizetype extraCount = file.readSome(&extra, 1, path);
    struct stat after = {};
    struct stat atPath = {};
    if (filled != data.size() || extraCount != 0 || fstat(file.get(), &after) != 0 ||
        lstat(encoded.constData(), &atPath) != 0 || !sameFile(before, after) || !sameFile(before, atPath)) {
        throw KIVError(changedWhileRead);
    }
    return data;
}

PrebuiltPHPLocalBundle::Metadata decodeMetadata(const QByteArray &bytes)
{
    try {
        return nlohmann::json::parse(bytes.constBegin(), bytes.constEnd()).get<Metadata>();
    } catch (const nlohmann::json::exception &) {
        throw KIVError(QStringLiteral("This file is not a supported KIV PHP package for Linux. Choose the %1 "
                                      ".kiv-runtime package.")
                           .arg(HostPlatform::current().architecture));
    }
}

} // namespace

void from_json(const nlohmann::json &json, Metadata &metadata)
{
    metadata.schemaVersion = JsonDecoding::integer(json, "schemaVersion");
    metadata.platform = JsonDecoding::string(json, "platform");
    metadata.packageID = JsonDecoding::string(json, "packageID");
    metadata.envelope = json.at("envelope").get<SignedEnvelope>();
}

QCoro::Task<Verified> read(QString path, PrebuiltPHPDownload::Configuration configuration, QDateTime now,
                           CancellationToken cancel)
{
    auto reading = [path, cancel] { return readFile(path, cancel); };
    QByteArray data = co_await runInBackground(std::move(reading));
    co_return co_await verify(std::move(data), path, std::move(configuration), now, cancel);
}

QCoro::Task<Verified> verify(QByteArray data, QString path, PrebuiltPHPDownload::Configuration configuration,
                             QDateTime now, CancellationToken cancel)
{
    if (data.size() <= headerSize || !data.startsWith(magic)) {
        throw KIVError(QStringLiteral(
            "Choose a signed .kiv-runtime package, not a standalone executable or tar archive."));
    }
    const std::int64_t metadataSize = qFromBigEndian<quint32>(data.constData() + magic.size());
    const std::int64_t archiveSize = data.size() - headerSize - metadataSize;
    if (metadataSize < 1 || metadataSize > largestMetadata || archiveSize < 1 ||
        archiveSize > largestArchive) {
        throw KIVError(QStringLiteral("The local PHP package metadata or archive exceeds its limits."));
    }
    const Metadata metadata = decodeMetadata(data.mid(headerSize, static_cast<qsizetype>(metadataSize)));
    const HostPlatform &host = HostPlatform::current();
    if (metadata.schemaVersion != 1 || metadata.platform != host.os) {
        throw KIVError(QStringLiteral("Choose a KIV PHP package for Linux on %1.").arg(host.architecture));
    }

    const QByteArray signedData = QByteArray::fromStdString(nlohmann::json(metadata.envelope).dump());
    const PrebuiltPHPDownload::Manifest manifest =
        PrebuiltPHPDownload::verify(signedData, configuration, now, false);
    const std::optional<std::int64_t> generatedAt =
        SignedCatalogue::parseInternetDateTime(manifest.generatedAt);
    const auto listed = std::find_if(manifest.packages.begin(), manifest.packages.end(),
                                     [&metadata](const PrebuiltPHPDownload::Package &package) {
                                         return package.id == metadata.packageID;
                                     });
    if (!generatedAt || *generatedAt > now.toSecsSinceEpoch() + clockSkew ||
        listed == manifest.packages.end() || !PrebuiltPHPDownload::compatible(*listed, host)) {
        throw KIVError(QStringLiteral(
            "The local PHP package is unknown, from the future, or incompatible with this computer."));
    }
    const PrebuiltPHPDownload::Package package = *listed;

    const QByteArray archive = data.sliced(static_cast<qsizetype>(headerSize + metadataSize));
    const PrebuiltPHPDownload::Package::Archive expected = package.archive;
    auto checkArchive = [archive, expected] {
        return archive.size() == expected.size && Sha256::hexDigest(archive) == expected.sha256;
    };
    const bool matches = co_await runInBackground(std::move(checkArchive));
    if (!matches) {
        throw KIVError(
            QStringLiteral("The local PHP package failed its signed checksum check. Nothing was installed."));
    }

    {
        // A trial unpack proves every file; its folder never outlives this block.
        const StagingFolder check(QDir::tempPath(), QStringLiteral("kiv-local-check-"));
        PrebuiltPHPDownload::Progress silent;
        co_await PrebuiltPHPDownload::unpack(archive, package, signedData, check.path(), std::move(silent),
                                             cancel);
    }
    cancel.throwIfCancelled();
    auto digestFile = [data] { return Sha256::hexDigest(data); };
    QString digest = co_await runInBackground(std::move(digestFile));
    co_return Verified{
        .path = path,
        .digest = std::move(digest),
        .package = package,
        .signedData = signedData,
        .archive = archive,
    };
}

} // namespace kiv::PrebuiltPHPLocalBundle
