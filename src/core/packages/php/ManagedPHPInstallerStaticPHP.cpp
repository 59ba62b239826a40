// The install of a static-PHP build from its two archives, for the PHP release build.
#include "core/packages/php/ManagedPHPInstaller.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include <QFile>
#include <QRegularExpression>

#include "BuildSettings.h"
#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/SystemError.h"
#include "core/packages/archives/TrustedExtraction.h"
#include "core/packages/php/ManagedPHPDownload.h"
#include "core/software/RuntimeFamily.h"
#include "platform/host/HostPlatform.h"

namespace kiv::ManagedPHPInstaller {

namespace {

constexpr std::int64_t largestArchive = 128'000'000;
constexpr std::int64_t largestProgram = 256'000'000;
const QString phpLicence = QStringLiteral("https://www.php.net/license/");

struct ServerArchive
{
    QString api;     ///< "cli" or "fpm"
    QString program; ///< the one member taken out
    QString downloadReport;
    QString checkReport;
};

void reportProgress(const PrebuiltPHPDownload::Progress &progress, const QString &text)
{
    if (progress) {
        progress(text);
    }
}

/// Takes exactly the member `program` out of `archive` into `folder`, through the one safe
/// extraction, once the listings prove that it is the archive's one bounded regular file.
QCoro::Task<> extractProgram(QString archive, QString program, QString folder, CancellationToken cancel)
{
    TrustedExtraction::ArchiveSentences sentences = TrustedExtraction::ArchiveSentences::forPackage(
        QStringLiteral("PHP archive"), QStringLiteral("PHP staging folder"));
    // The archive's one member is checked as such first; what the shared reading refuses on
    // the way (a second entry, a size past the bound) is the same fault in these words.
    sentences.tooManyEntries =
        QStringLiteral("The PHP archive contains unexpected files. Nothing was installed.");
    sentences.unsafeEntry = QStringLiteral("The PHP archive must contain one bounded regular executable.");
    const TrustedExtraction::ExtractionLimits limits{
        .largestEntryCount = 1,
        .listingTimeout = 30,
        .extractionTimeout = 60,
    };
    std::function<void(QStringView, QStringView)> checkListing =
        [program](QStringView names, QStringView details) { validateArchive(names, details, program); };
    co_await TrustedExtraction::extract(archive, folder, largestProgram, cancel, std::move(checkListing),
                                        limits, sentences);

    // The program is judged and made executable through what was opened, never through a path
    // that could have become a link meanwhile.
    const QString path = folder + QLatin1Char('/') + program;
    auto settle = [path] {
        const QString invalid = QStringLiteral("The PHP executable could not be validated.");
        const FileDescriptor file(
            open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.isOpen()) {
            throw KIVError(invalid);
        }
        struct stat status = {};
        if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > largestProgram) {
            throw KIVError(invalid);
        }
        if (fchmod(file.get(), 0755) != 0) {
            throwSystemError(errno, path);
        }
    };
    co_await runInBackground(std::move(settle));
}

QByteArray sourceNotice(const QUrl &buildFolder)
{
    const QString lines[] = {
        QStringLiteral("PHP runtime supplied by StaticPHP (%1).")
            .arg(QString::fromUtf8(BuildSettings::staticPHPWebsite)),
        QStringLiteral("Source: ") + QString::fromUtf8(BuildSettings::staticPHPSourceRepository),
        QStringLiteral("PHP license: ") + phpLicence,
        QStringLiteral("Bundled library notices: ") + buildFolder.toString() + QStringLiteral("license/"),
    };
    QByteArray text;
    for (const QString &line : lines) {
        text += line.toUtf8() + '\n';
    }
    return text;
}

} // namespace

void validateArchive(QStringView names, QStringView details, const QString &executable)
{
    const QString unexpected =
        QStringLiteral("The PHP archive contains unexpected files. Nothing was installed.");
    const QList<QStringView> nameLines = names.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QList<QStringView> detailLines = details.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (nameLines.size() != 1 || nameLines.front() != executable || detailLines.size() != 1) {
        throw KIVError(unexpected);
    }
    // Mode (a regular file), links, owner, group, then the size.
    static const QRegularExpression regularFile(
        QStringLiteral("^-[rwxstST-]{9}\\s+\\S+\\s+\\S+\\s+\\S+\\s+([0-9]+)\\s"));
    const QRegularExpressionMatch match = regularFile.match(detailLines.front().toString());
    bool isNumber = false;
    const qlonglong size = match.hasMatch() ? match.captured(1).toLongLong(&isNumber) : 0;
    if (!isNumber || size < 1 || size > largestProgram) {
        throw KIVError(QStringLiteral("The PHP archive must contain one bounded regular executable."));
    }
}

QCoro::Task<RuntimeInstallation>
installStaticPHP(ManagedPHPCatalog::Package package, QString root, ManagedPHPDownload::Hosts hosts,
                 PrebuiltPHPDownload::Progress progress,
                 std::optional<NetworkSessionConfiguration> sessionConfiguration, CancellationToken cancel)
{
    const QUrl buildFolder = ManagedPHPCatalog::baseURL(hosts);
    const QString version = package.version;
    const QString target = installTarget(package, root);
    const QString parent = parentPath(target);
    struct stat existing = {};
    if (lstat(QFile::encodeName(target).constData(), &existing) == 0) {
        throw KIVError(
            QStringLiteral(
                "PHP %1 is already in KIV’s downloads. Refresh the installed list before continuing.")
                .arg(version));
    }

    StagingFolder staging(parent, QStringLiteral(".download-"));
    const QString bin = KIVPaths::ensureDirectory(staging.filePath(QStringLiteral("bin")));
    const ServerArchive archives[] = {
        {QStringLiteral("cli"), QStringLiteral("php"), QStringLiteral("Downloading PHP %1…").arg(version),
         QStringLiteral("Checking PHP %1…").arg(version)},
        {QStringLiteral("fpm"), QStringLiteral("php-fpm"),
         QStringLiteral("Downloading PHP %1-FPM…").arg(version),
         QStringLiteral("Checking PHP %1-FPM…").arg(version)},
    };
    std::map<QString, QString> digests;
    for (const ServerArchive &archive : archives) {
        cancel.throwIfCancelled();
        reportProgress(progress, archive.downloadReport);
        const QString name = QStringLiteral("php-%1-%2-%3-%4.tar.gz")
                                 .arg(version, archive.api, HostPlatform::current().os, package.architecture);
        const QUrl url = buildFolder.resolved(QUrl(name));
        const QByteArray bytes =
            co_await ManagedPHPDownload::data(url, hosts, largestArchive, sessionConfiguration, cancel);
        const QString stagedArchive = staging.filePath(archive.api + QStringLiteral(".tar.gz"));
        auto store = [stagedArchive, bytes] {
            FileCommit::writeAtomically(stagedArchive, bytes, 0600);
            return Sha256::hexDigest(bytes);
        };
        digests[name] = co_await runInBackground(std::move(store));

        reportProgress(progress, archive.checkReport);
        co_await extractProgram(stagedArchive, archive.program, bin, cancel);
        const QString program = bin + QLatin1Char('/') + archive.program;
        auto check = [program, architecture = package.architecture] {
            validateMachOFile(program, architecture, false);
        };
        co_await runInBackground(std::move(check));
        if (!QFile::remove(stagedArchive)) {
            throwSystemError(EIO, stagedArchive);
        }
    }

    cancel.throwIfCancelled();
    reportProgress(progress, QStringLiteral("Verifying PHP and PHP-FPM…"));
    co_await verifyBinaries(bin, version, cancel);

    const Receipt receipt{
        .provider = QStringLiteral("StaticPHP"),
        .version = version,
        .architecture = package.architecture,
        .installedAt = QDateTime::currentDateTimeUtc(),
        .archivesSHA256 = digests,
        .source = buildFolder.toString(),
    };
    FileCommit::writeAtomically(staging.filePath(QStringLiteral("marlo-runtime.json")), encode(receipt),
                                0600);
    FileCommit::writeAtomically(staging.filePath(QStringLiteral("SOURCE.txt")), sourceNotice(buildFolder),
                                0644);

    co_return commitStaged(staging, target, version, cancel);
}

} // namespace kiv::ManagedPHPInstaller
