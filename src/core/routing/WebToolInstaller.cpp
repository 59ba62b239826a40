#include "core/routing/WebToolInstaller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QFile>

#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/SystemError.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/routing/WebToolVersionMetadata.h"

namespace kiv::WebToolInstaller {

namespace {

constexpr double tarTimeout = 30;
constexpr double probeTimeout = 20;
constexpr std::int64_t outputLimit = 2'000'000;

QCoro::Task<ProcessResult> runTar(QString tar, QStringList arguments, CancellationToken cancel)
{
    ProcessRunner::Request request;
    request.executable = std::move(tar);
    request.arguments = std::move(arguments);
    // bsdtar's long listing is only stable in the C locale and in UTC.
    request.environment = {{QStringLiteral("LC_ALL"), QStringLiteral("C")},
                           {QStringLiteral("TZ"), QStringLiteral("UTC")}};
    request.timeout = tarTimeout;
    request.outputLimit = outputLimit;
    ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
    result.requireSuccess();
    co_return result;
}

/// Takes the one member named like the tool out of the archive into the staging folder.
QCoro::Task<> unpackTool(QString tar, QString archive, QString name, QString folder, CancellationToken cancel)
{
    const QStringList listArguments{QStringLiteral("-tf"), archive};
    const ProcessResult listing = co_await runTar(tar, listArguments, cancel);
    QStringList members;
    for (const QString &line : listing.stdout.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line == name || line == QStringLiteral("./") + name) {
            members.append(line);
        }
    }
    if (members.size() != 1) {
        throw KIVError(QStringLiteral("The download does not contain %1.").arg(name));
    }
    const QStringList detailArguments{QStringLiteral("-tvf"), archive, members.front()};
    const ProcessResult detail = co_await runTar(tar, detailArguments, cancel);
    if (!detail.stdout.startsWith(QLatin1Char('-'))) {
        throw KIVError(QStringLiteral("The downloaded tool is not a regular executable."));
    }
    const QStringList extractArguments{QStringLiteral("-xf"), archive, QStringLiteral("-C"), folder,
                                       members.front()};
    co_await runTar(tar, extractArguments, cancel);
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
    struct stat status
    {};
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
        co_await unpackTool(context.tar, archive, name, staging.path(), cancel);
    } else {
        FileCommit::writeAtomically(candidate, body, 0700);
    }
    if (::chmod(QFile::encodeName(candidate).constData(), 0755) != 0) {
        throwSystemError(errno, candidate);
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
