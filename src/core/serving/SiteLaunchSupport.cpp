#include "core/serving/SiteLaunchSupport.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/LastCharacters.h"
#include "core/foundation/ProcessRunner.h"
#include "core/serving/PendingCleanups.h"
#include "core/serving/SiteOwnedProcess.h"

namespace kiv::SiteLaunchSupport {

namespace {

constexpr qsizetype serverOutputTail = 1'800;
/// The PHP processes and the HTTPS proxy quote this much of their output when they exit.
constexpr qsizetype httpsProxyOutputTail = 1'200;
constexpr double versionRunTimeout = 10;
constexpr std::int64_t versionRunOutputLimit = 2'000'000;

QString trimmedVersion(const QString &version)
{
    qsizetype start = 0;
    qsizetype end = version.size();
    while (start < end && version[start] == QLatin1Char('v')) {
        ++start;
    }
    while (end > start && version[end - 1] == QLatin1Char('v')) {
        --end;
    }
    return version.mid(start, end - start);
}

} // namespace

QString serverExitMessage(std::int32_t status, const QString &output)
{
    const QString tail = lastCharacters(output, serverOutputTail).trimmed();
    const QString message = QStringLiteral("The site server exited (%1).").arg(status);
    return tail.isEmpty() ? message + QStringLiteral(" See the site log.")
                          : message + QLatin1Char('\n') + tail;
}

QString httpsProxyExitMessage(std::int32_t status, const QString &output)
{
    return QStringLiteral("HTTPS proxy exited (%1). ").arg(status) +
           lastCharacters(output, httpsProxyOutputTail);
}

QString phpProcessExitMessage(SiteProcessRole role, std::int32_t status, const QString &output)
{
    const QString what = role == SiteProcessRole::phpDebugWorker ? QStringLiteral("The PHP debug worker")
                                                                 : QStringLiteral("The PHP web server");
    return QStringLiteral("%1 exited (%2). ").arg(what).arg(status) +
           lastCharacters(output, httpsProxyOutputTail);
}

std::function<void(std::int32_t)> exitHandler(SiteProcessRole role, QPointer<QObject> manager,
                                              QPointer<SiteOwnedProcess> process,
                                              std::function<void(const QString &)> failIfCurrent)
{
    return [role, manager, process, failIfCurrent = std::move(failIfCurrent)](std::int32_t status) {
        if (!manager) {
            return;
        }
        const QString output = process ? process->output() : QString();
        switch (role) {
        case SiteProcessRole::server:
            failIfCurrent(serverExitMessage(status, output));
            break;
        case SiteProcessRole::httpsProxy:
            failIfCurrent(httpsProxyExitMessage(status, output));
            break;
        case SiteProcessRole::phpWebServer:
        case SiteProcessRole::phpDebugWorker:
            failIfCurrent(phpProcessExitMessage(role, status, output));
            break;
        }
    };
}

QCoro::Task<> validateRuntime(QString executable, std::optional<QString> version, QString family,
                              EnvironmentMap environment, CancellationToken cancel,
                              ProgramCheckMemory *checks, ProgramCheck input)
{
    if (!KIVPaths::isExecutableFile(executable)) {
        throw KIVError(QStringLiteral("The selected %1 runtime is no longer installed.").arg(family));
    }
    if (!version || version->isEmpty()) {
        co_return; // any installed runtime of the family will do
    }
    ProcessRunner::Request request;
    request.executable = executable;
    request.arguments = {QStringLiteral("--version")};
    request.environment = std::move(environment);
    request.timeout = versionRunTimeout;
    request.outputLimit = versionRunOutputLimit;
    ProcessResult result;
    if (checks) {
        input.request = std::move(request);
        result = co_await checks->run(std::move(input), cancel);
    } else {
        result = co_await ProcessRunner::run(std::move(request), cancel);
        result.requireSuccess();
    }
    const QRegularExpression pinned(QStringLiteral("(?:PHP |^v?)") +
                                    QRegularExpression::escape(trimmedVersion(*version)) +
                                    QStringLiteral("(?:[.\\s-]|$)"));
    if (!pinned.match(result.stdout.trimmed()).hasMatch()) {
        throw KIVError(
            QStringLiteral("This site is pinned to %1 %2. Select that installed version in Runtimes or "
                           "change the site's pin.")
                .arg(family, *version));
    }
}

void validateDirectory(const QUrl &folder)
{
    const QString path = folder.isLocalFile() ? folder.toLocalFile() : QString();
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isDir() || access(QFile::encodeName(path).constData(), R_OK) != 0) {
        throw KIVError(QStringLiteral("Choose an existing, readable project folder."));
    }
}

QCoro::Task<> waitForProcessCleanup(PendingCleanups *phpCleanups)
{
    co_await SiteOwnedProcess::waitForPendingStops();
    co_await phpCleanups->waitForCurrent();
}

std::set<QString> normalizedFolderPaths(const std::set<QString> &paths)
{
    std::set<QString> normalized;
    for (const QString &path : paths) {
        const QString standardized = QDir::cleanPath(path);
        const QString resolved = QFileInfo(standardized).canonicalFilePath();
        normalized.insert(resolved.isEmpty() ? standardized : resolved);
    }
    return normalized;
}

} // namespace kiv::SiteLaunchSupport
