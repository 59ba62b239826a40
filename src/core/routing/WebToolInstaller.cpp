#include "core/routing/WebToolInstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <QFile>
#include <QList>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/SystemError.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/packages/archives/TrustedExtraction.h"
#include "core/routing/WebToolVersionMetadata.h"

namespace kiv::WebToolInstaller {

namespace {

constexpr double tarTimeout = 30;
constexpr double probeTimeout = 20;
constexpr std::int64_t outputLimit = 2'000'000;
/// What a tool's archive may expand to: the programs are tens of megabytes.
constexpr std::int64_t largestUnpacked = 400'000'000;
const QString irregularTool = QStringLiteral("The downloaded tool is not a regular executable.");

/// Whether `path`, a member path as listed, lands on `name` directly in the folder: "caddy",
/// "./caddy", ".//caddy" and every other spelling of it.
bool namesTool(QStringView path, const QString &name)
{
    const QList<QStringView> components = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    qsizetype found = 0;
    for (QStringView component : components) {
        if (component == QLatin1String(".")) {
            continue;
        }
        if (component != name || ++found > 1) {
            return false;
        }
    }
    return found == 1;
}

/// Refuses an archive without exactly one member that lands on the tool's name, or whose one
/// such member is not a regular file.
void requireToolMember(QStringView names, QStringView details, const QString &name)
{
    const QList<QStringView> nameLines = names.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QList<QStringView> detailLines = details.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    qsizetype selected = -1;
    for (qsizetype index = 0; index < nameLines.size(); ++index) {
        if (namesTool(nameLines[index], name)) {
            if (selected >= 0) {
                throw KIVError(QStringLiteral("The download contains %1 more than once.").arg(name));
            }
            selected = index;
        }
    }
    if (selected < 0) {
        throw KIVError(QStringLiteral("The download does not contain %1.").arg(name));
    }
    if (selected >= detailLines.size() || !detailLines[selected].startsWith(QLatin1Char('-'))) {
        throw KIVError(irregularTool);
    }
}

/// Unpacks the archive through the one safe extraction into `folder`, then moves the tool's
/// member to `candidate`, made executable through the opened file.
QCoro::Task<> unpackTool(QString archive, QString name, QString folder, QString candidate,
                         CancellationToken cancel)
{
    std::function<void(QStringView, QStringView)> checkListing =
        [name](QStringView names, QStringView details) { requireToolMember(names, details, name); };
    const TrustedExtraction::ExtractionLimits limits{
        .listingTimeout = tarTimeout,
        .extractionTimeout = tarTimeout,
    };
    const TrustedExtraction::ArchiveSentences sentences = TrustedExtraction::ArchiveSentences::forPackage(
        QStringLiteral("%1 download").arg(name), QStringLiteral("%1 staging folder").arg(name));
    co_await TrustedExtraction::extract(archive, folder, largestUnpacked, cancel, std::move(checkListing),
                                        limits, sentences);

    auto take = [unpacked = folder + QLatin1Char('/') + name, candidate] {
        const FileDescriptor file(
            ::open(QFile::encodeName(unpacked).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.isOpen()) {
            if (errno == ELOOP) {
                throw KIVError(irregularTool);
            }
            throwSystemError(errno, unpacked);
        }
        struct stat opened = {};
        if (::fstat(file.get(), &opened) != 0) {
            throwSystemError(errno, unpacked);
        }
        if (!S_ISREG(opened.st_mode)) {
            throw KIVError(irregularTool);
        }
        if (::fchmod(file.get(), 0755) != 0) {
            throwSystemError(errno, unpacked);
        }
        if (::rename(QFile::encodeName(unpacked).constData(), QFile::encodeName(candidate).constData()) !=
            0) {
            throwSystemError(errno, candidate);
        }
        // What moved must be what was opened and made executable.
        struct stat moved = {};
        if (::lstat(QFile::encodeName(candidate).constData(), &moved) != 0 || moved.st_dev != opened.st_dev ||
            moved.st_ino != opened.st_ino) {
            throw KIVError(irregularTool);
        }
    };
    co_await runInBackground(std::move(take));
}

QCoro::Task<> probeVersion(QString candidate, QString argument, QString version, CancellationToken cancel)
{
    ProcessRunner::Request request;
    request.executable = std::move(candidate);
    request.arguments = {std::move(argument)};
    request.environment = {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin")}};
    request.timeout = probeTimeout;
    request.outputLimit = outputLimit;
    const ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
    result.requireSuccess();
    if (!(result.stdout + result.stderr).contains(version)) {
        throw KIVError(QStringLiteral("The downloaded tool did not report its expected version."));
    }
}

bool isSymbolicLink(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISLNK(status.st_mode);
}

} // namespace

bool isTrustedURL(const QUrl &url, const QStringList &trustedHosts)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && url.userName().isEmpty() &&
           url.password().isEmpty() && trustedHosts.contains(url.host());
}

QCoro::Task<std::optional<QString>> install(WebTool tool, WebToolRelease release, Context context,
                                            CancellationToken cancel)
{
    const QString name = WebTools::rawValue(tool);
    WorkspaceCoexistence::require(context.root.path());
    const QString bin = KIVPaths::ensureDirectory(context.root.bin());
    const StagingFolder staging(bin, QLatin1Char('.') + name + QLatin1Char('-'));
    if (!isTrustedURL(release.url, context.trustedHosts)) {
        throw KIVError(QStringLiteral("%1 downloads must come from the trusted upstream.").arg(name));
    }
    cancel.throwIfCancelled();
    const QByteArray body = co_await context.download(release.url, largestDownload, name, cancel);
    cancel.throwIfCancelled();
    if (Sha256::hexDigest(body) != release.sha256) {
        throw KIVError(
            QStringLiteral("%1's download failed checksum verification. Nothing was installed.").arg(name));
    }

    const QString candidate = staging.filePath(name);
    if (WebTools::isArchive(tool)) {
        const QString archive = staging.filePath(QStringLiteral("download.tar.gz"));
        FileCommit::writeAtomically(archive, body, 0600);
        co_await unpackTool(archive, name, staging.filePath(QStringLiteral("contents")), candidate, cancel);
    } else {
        FileCommit::writeAtomically(candidate, body, 0755);
    }
    context.checkProgram(candidate);
    WorkspaceCoexistence::require(context.root.path());
    co_await probeVersion(candidate, WebTools::versionProbeArgument(tool), release.version, cancel);
    cancel.throwIfCancelled();

    const QString destination = bin + QLatin1Char('/') + name;
    if (isSymbolicLink(destination)) {
        throw KIVError(
            QStringLiteral("KIV's %1 path points to an external tool. It was left unchanged.").arg(name));
    }
    if (::rename(QFile::encodeName(candidate).constData(), QFile::encodeName(destination).constData()) != 0) {
        throwSystemError(errno, destination);
    }
    try {
        WebToolVersionMetadata::save(tool, release.version, destination);
    } catch (const std::exception &error) {
        // The verified program is live; only the record of its version is missing.
        co_return QStringLiteral("%1 was installed, but its version record could not be saved: %2")
            .arg(name, describeError(error));
    }
    co_return std::nullopt;
}

} // namespace kiv::WebToolInstaller
