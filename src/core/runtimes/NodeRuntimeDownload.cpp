#include "core/runtimes/NodeRuntimeDownload.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "core/foundation/CancellationError.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/SystemError.h"
#include "core/packages/archives/TrustedExtraction.h"
#include "core/packages/transfer/TrustedHTTPTransfer.h"
#include "core/runtimes/RuntimeFetch.h"

namespace kiv::NodeRuntimeDownload {

namespace {

const QString stagingPrefix = QStringLiteral(".download-");
const QString notDownloaded = QStringLiteral("Node.js could not be downloaded.");

/// Limits per endpoint: the real lists and archives are far below them.
constexpr std::int64_t checksumListLimit = 1'000'000;
constexpr std::int64_t archiveLimit = 400'000'000;
constexpr std::int64_t unpackedLimit = 1'500'000'000;
constexpr double testRunTimeout = 10;
constexpr std::int64_t outputLimit = 2'000'000;

QString hex(const QByteArray &digest)
{
    return QString::fromLatin1(digest.toHex());
}

/// Streams the archive into `path`, hashing as it arrives; returns the SHA-256 as hex.
QCoro::Task<QString> downloadArchive(QUrl url, QString path, RuntimeDownloadSources sources,
                                     CancellationToken cancel)
{
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        throw KIVError(QStringLiteral("Could not save the Node.js download: %1").arg(file->errorString()));
    }
    auto hash = std::make_shared<Sha256>();
    auto received = std::make_shared<std::int64_t>(0);

    TrustedHTTPTransfer::Settings settings;
    settings.acceptsURL = [origin = sources.nodeDistribution](const QUrl &target) {
        return PackageOrigin::allows(target, origin,
                                     {.exactPaths = {}, .pathPrefixes = {QStringLiteral("/dist/")}});
    };
    settings.session = sources.session;
    settings.requestTimeout = std::chrono::seconds(60);
    settings.resourceTimeout = std::chrono::seconds(300);
    TrustedHTTPTransfer::Hooks hooks;
    hooks.redirectRefused = [](const QUrl &, const TrustedHTTPTransfer::ResponseHead &) {
        throw KIVError(notDownloaded);
    };
    hooks.responseArrived = [](const TrustedHTTPTransfer::ResponseHead &head) {
        if (!head.isHTTP || head.statusCode != 200) {
            throw KIVError(notDownloaded);
        }
        if (head.announcedLength > archiveLimit) {
            throw KIVError(QStringLiteral("The Node.js download exceeds its size limit."));
        }
    };
    hooks.bodyArrived = [file, hash, received](QByteArrayView chunk) {
        *received += chunk.size();
        if (*received > archiveLimit) {
            throw KIVError(QStringLiteral("The Node.js download exceeds its size limit."));
        }
        hash->add(chunk);
        if (file->write(chunk.data(), chunk.size()) != chunk.size()) {
            throw KIVError(
                QStringLiteral("Could not save the Node.js download: %1").arg(file->errorString()));
        }
    };
    if (!PackageOrigin::allows(url, sources.nodeDistribution,
                               {.exactPaths = {}, .pathPrefixes = {QStringLiteral("/dist/")}})) {
        throw KIVError(QStringLiteral("Node.js downloads must come from the trusted upstream."));
    }
    co_await TrustedHTTPTransfer::run(std::move(url), std::move(settings), std::move(hooks), cancel);
    if (!file->flush()) {
        throw KIVError(QStringLiteral("Could not save the Node.js download: %1").arg(file->errorString()));
    }
    file->close();
    co_return hex(hash->finish());
}

ProcessRunner::Request versionRequest(const QString &node)
{
    return ProcessRunner::Request{
        .executable = node,
        .arguments = {QStringLiteral("--version")},
        .timeout = testRunTimeout,
        .outputLimit = outputLimit,
    };
}

/// Whether what lies at `destination` is this very Node.js: a real folder (no link) whose node
/// runs and reports the version. A half folder or a stray file is not.
QCoro::Task<bool> isInstalledRelease(QString destination, QString version, CancellationToken cancel)
{
    struct stat status = {};
    if (lstat(QFile::encodeName(destination).constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        co_return false;
    }
    const QString node = destination + QStringLiteral("/bin/node");
    if (!KIVPaths::isExecutableFile(node)) {
        co_return false;
    }
    try {
        ProcessRunner::Request request = versionRequest(node);
        const ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
        co_return result.exitCode == 0 && result.stdout.trimmed() == u'v' + version;
    } catch (const CancellationError &) {
        throw;
    } catch (const std::exception &) {
        co_return false;
    }
}

/// The one folder the archive unpacked to; anything else is refused.
QString singleTopFolder(const QString &tree)
{
    const QStringList entries =
        QDir(tree).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (entries.size() == 1) {
        const QString top = tree + u'/' + entries.front();
        struct stat status = {};
        if (lstat(QFile::encodeName(top).constData(), &status) == 0 && S_ISDIR(status.st_mode)) {
            return top;
        }
    }
    throw KIVError(
        QStringLiteral("The Node.js download does not hold a single top folder. Nothing was installed."));
}

} // namespace

QString expectedDigest(QByteArrayView checksumList, const QString &archiveName)
{
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    const QString text = QString::fromUtf8(checksumList);
    for (const QString &line : text.split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList pieces = line.split(whiteSpace, Qt::SkipEmptyParts);
        if (!pieces.isEmpty() && pieces.last() == archiveName) {
            if (pieces.first().size() == 64) {
                return pieces.first();
            }
            break;
        }
    }
    throw KIVError(
        QStringLiteral("No official checksum was available for this computer’s Node.js download."));
}

QCoro::Task<> install(QString version, DataRoot root, RuntimeDownloadSources sources,
                      CancellationToken cancel)
{
    const QString archiveName = RuntimeDownloadSources::nodeArchiveName(version);
    const RuntimeFetch::Endpoint checksums{
        .origin = sources.nodeDistribution,
        .paths = {.exactPaths = {QStringLiteral("/dist/v") + version + QStringLiteral("/SHASUMS256.txt")},
                  .pathPrefixes = {}},
        .limit = checksumListLimit,
        .productName = QStringLiteral("Node.js"),
    };
    QUrl listURL = sources.nodeReleaseFileURL(version, QStringLiteral("SHASUMS256.txt"));
    const QByteArray list =
        co_await RuntimeFetch::data(std::move(listURL), checksums, sources.session, cancel);
    const QString expected = expectedDigest(list, archiveName);

    const QString family = KIVPaths::ensureDirectory(root.runtimeFamily(QStringLiteral("node")));
    StagingFolder staging(family, stagingPrefix);
    const QString archive = staging.filePath(QStringLiteral("archive.tar.gz"));
    QUrl archiveURL = sources.nodeReleaseFileURL(version, archiveName);
    const QString actual = co_await downloadArchive(std::move(archiveURL), archive, sources, cancel);
    if (actual != expected) {
        throw KIVError(QStringLiteral("Node.js checksum verification failed. The download was discarded."));
    }

    const QString destination = family + QStringLiteral("/v") + version;
    if (entryExists(destination)) {
        const bool installed = co_await isInstalledRelease(destination, version, cancel);
        if (installed) {
            co_return; // the same release is already in place; the download is discarded
        }
        throw KIVError(QStringLiteral("Something that is not a working Node.js %1 is already in its place "
                                      "in KIV’s runtimes folder. Remove it, then install again.")
                           .arg(version));
    }

    const QString tree = staging.filePath(QStringLiteral("tree"));
    const TrustedExtraction::ArchiveSentences sentences = TrustedExtraction::ArchiveSentences::forPackage(
        QStringLiteral("Node.js archive"), QStringLiteral("Node.js staging folder"));
    co_await TrustedExtraction::extract(archive, tree, unpackedLimit, cancel, {}, {}, sentences);
    const QString top = singleTopFolder(tree);
    ProcessRunner::Request testRun = versionRequest(top + QStringLiteral("/bin/node"));
    const ProcessResult result = co_await ProcessRunner::run(std::move(testRun), cancel);
    result.requireSuccess();
    cancel.throwIfCancelled();
    // Never replaces: a release another install put there meanwhile stays as it is.
    FileCommit::renameNoReplace(top, destination);
}

void sweepLeftovers(const DataRoot &root)
{
    const QString family = root.runtimeFamily(QStringLiteral("node"));
    const QStringList leftovers =
        QDir(family).entryList({stagingPrefix + u'*'}, QDir::AllEntries | QDir::Hidden | QDir::System);
    for (const QString &name : leftovers) {
        std::error_code ignored;
        // remove_all never follows a link: a leftover link is removed, not what it points at.
        std::filesystem::remove_all(QFile::encodeName(family + u'/' + name).toStdString(), ignored);
    }
}

} // namespace kiv::NodeRuntimeDownload
