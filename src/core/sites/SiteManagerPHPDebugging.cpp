// Debugging and profiling at the start of a PHP site: Xdebug in the main pool or in an on-demand
// debug pool that the gateway routes debug requests to, the breakpoint watch, or SPX.
#include "core/sites/SiteManager.h"

#include <unistd.h>

#include <cerrno>

#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include "core/foundation/AccountPassage.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SystemError.h"
#include "core/serving/DebugConnectionRelay.h"
#include "core/serving/SiteLaunchSupport.h"
#include "core/serving/SiteOwnedProcess.h"
#include "core/serving/SitePHPArguments.h"
#include "core/serving/SiteServerAccount.h"
#include "core/sites/SiteDebugging.h"

namespace kiv {

namespace {

constexpr double debugTestRunTimeout = 15;
constexpr std::int64_t debugTestRunOutputLimit = 2'000'000;
const QString xdebugMode = QStringLiteral("XDEBUG_MODE");
/// The IDEs' debug port; Xdebug itself connects to KIV's socket in the workspace, which relays.
constexpr std::uint16_t ideDebugPort = 9003;

QString debugSocket(const QString &workspace)
{
    return workspace + QStringLiteral("/dbgp.sock");
}

QCoro::Task<> loadTest(QString executable, QStringList arguments, EnvironmentMap environment,
                       CancellationToken cancel)
{
    ProcessRunner::Request request;
    request.executable = std::move(executable);
    request.arguments = std::move(arguments);
    request.environment = std::move(environment);
    request.timeout = debugTestRunTimeout;
    request.outputLimit = debugTestRunOutputLimit;
    (co_await ProcessRunner::run(std::move(request), cancel)).requireSuccess();
}

/// The extension, links resolved, when it is a readable ".so" inside KIV's managed folder.
QString managedXdebug(const DataRoot &root, const std::optional<QString> &path)
{
    if (!path) {
        throw KIVError(QStringLiteral(
            "Set up Xdebug for the selected PHP runtime before enabling debugging or profiling."));
    }
    const QString managed = canonicalPath(root.file(QStringLiteral("debug/extensions"))) + QLatin1Char('/');
    const QFileInfo resolved(QFileInfo(*path).canonicalFilePath());
    if (!resolved.filePath().startsWith(managed) || resolved.suffix() != QStringLiteral("so") ||
        !resolved.isFile() || !resolved.isReadable()) {
        throw KIVError(
            QStringLiteral("The Xdebug extension is missing from KIV's managed extensions. Set it up "
                           "again for this PHP version."));
    }
    return resolved.filePath();
}

QStringList withOptions(const QStringList &settings)
{
    QStringList arguments;
    for (const QString &setting : settings) {
        arguments << QStringLiteral("-d") << setting;
    }
    return arguments;
}

/// Xdebug's modes for the site: debugging (also for automatic debugging) and profiling.
QString xdebugModes(const Site &site)
{
    QStringList parts;
    if (site.debugEnabled || site.automaticDebugging) {
        parts << QStringLiteral("debug,develop");
    }
    if (site.profileEnabled) {
        parts << QStringLiteral("profile");
    }
    return parts.join(QLatin1Char(','));
}

/// The "-d" options that load Xdebug in `modes`, triggered per request, connecting to the Unix
/// socket `debugger`; with `profiles`, its profiles go there, uncompressed.
QStringList xdebugOptions(const QString &extension, const QString &modes, const QString &debugger,
                          const std::optional<QString> &profiles)
{
    QStringList settings{QStringLiteral("zend_extension=") + extension,
                         QStringLiteral("xdebug.mode=") + modes,
                         QStringLiteral("xdebug.start_with_request=trigger"),
                         QStringLiteral("xdebug.client_host=unix://") + debugger,
                         QStringLiteral("xdebug.discover_client_host=0")};
    if (profiles) {
        settings << QStringLiteral("xdebug.output_dir=") + *profiles
                 << QStringLiteral("xdebug.profiler_output_name=cachegrind.out.%t.%p.%r")
                 << QStringLiteral("xdebug.use_compression=0");
    }
    return withOptions(settings);
}

} // namespace

QCoro::Task<SitePHPDebugSetup> SiteManager::setUpPHPDebugging(Site site, SitePHPStart start, QUuid generation,
                                                              CancellationToken cancel)
{
    SitePHPDebugSetup setup{{}, start.environment};
    if (!needsPHPDebugSetup(site)) {
        co_return setup;
    }
    const bool xdebugWanted = site.debugEnabled || site.automaticDebugging || site.profileEnabled;
    EnvironmentMap poolEnvironment = start.environment;
    QStringList options;
    if (xdebugWanted) {
        const QString extension = managedXdebug(m_context.root, site.debugExtensionPath);
        const QString modes = xdebugModes(site);
        const std::optional<QString> profiles =
            site.profileEnabled ? std::optional<QString>(KIVPaths::ensureDirectory(profileDirectory(site)))
                                : std::nullopt;
        if (profiles && start.account) {
            AccountPassage::allowWriting(*profiles, SiteServerAccount::grantee(*start.account));
        }
        options = xdebugOptions(extension, modes, debugSocket(start.workspace), profiles);
        EnvironmentMap quiet = start.environment;
        quiet[xdebugMode] = QStringLiteral("off");
        const QStringList loadArguments =
            options +
            QStringList{QStringLiteral("-r"), QStringLiteral("exit(extension_loaded('xdebug') ? 0 : 1);")};
        co_await loadTest(start.php, loadArguments, quiet, cancel);
        checkGeneration(site.id, generation, cancel);
        if (site.debugEnabled || site.automaticDebugging) {
            relayDebugConnections(site, start.workspace, start.account);
        }
        const auto callerMode = start.callerEnvironment.find(xdebugMode);
        poolEnvironment[xdebugMode] =
            callerMode != start.callerEnvironment.end() ? callerMode->second : modes;
    }

    if (site.spxEnabled) {
        QCoro::Task<SitePHPDebugSetup> spx = setUpSPX(site, start, xdebugWanted, generation, cancel);
        co_return co_await std::move(spx);
    }
    if (!site.automaticDebugging) {
        if (xdebugWanted) {
            setup = {options, poolEnvironment};
        }
        co_return setup;
    }
    QCoro::Task<SitePHPDebugSetup> pool =
        startPHPDebugPool(site, start, std::move(options), std::move(poolEnvironment), generation, cancel);
    co_return co_await std::move(pool);
}

QCoro::Task<SitePHPDebugSetup> SiteManager::setUpSPX(Site site, SitePHPStart start, bool xdebugWanted,
                                                     QUuid generation, CancellationToken cancel)
{
    Site withoutSPX = site;
    withoutSPX.spxEnabled = false;
    if (const std::optional<QString> refused = SiteDebugging::refusal(withoutSPX, site);
        refused && xdebugWanted) {
        throw KIVError(*refused);
    }
    if (!site.spxExtensionPath) {
        throw KIVError(QStringLiteral("Install SPX for the selected PHP runtime before enabling it."));
    }
    if (!m_context.php.spxArguments) {
        throw KIVError(QStringLiteral("Install SPX for the selected PHP runtime before enabling it."));
    }
    const QStringList spx =
        m_context.php.spxArguments(m_context.root.path(), site.id, *site.spxExtensionPath);
    const QStringList loadArguments =
        spx + start.phpArguments +
        QStringList{QStringLiteral("-r"),
                    QStringLiteral("exit(extension_loaded('SPX') && !extension_loaded('xdebug') ? 0 : 1);")};
    co_await loadTest(start.php, loadArguments, start.environment, cancel);
    checkGeneration(site.id, generation, cancel);
    co_return SitePHPDebugSetup{spx, start.environment};
}

QCoro::Task<SitePHPDebugSetup> SiteManager::startPHPDebugPool(Site site, SitePHPStart start,
                                                              QStringList xdebugArguments,
                                                              EnvironmentMap poolEnvironment,
                                                              QUuid generation, CancellationToken cancel)
{
    // The debug pool: Xdebug only for the requests the gateway routes to it.
    const QString configuration = start.siteFolder + QStringLiteral("/php-fpm-debug.conf");
    const QString socket = start.workspace + QStringLiteral("/debug.sock");
    EnvironmentMap workerEnvironment = poolEnvironment;
    workerEnvironment[xdebugMode] = QStringLiteral("debug,develop");
    FileCommit::writeAtomically(
        configuration,
        poolRunAs(start, m_context.php.pool(socket, start.workspace + QStringLiteral("/debug.pid"), 2, true,
                                            workerEnvironment))
            .toUtf8(),
        0600);
    QStringList workerArguments = xdebugArguments + start.phpArguments;
    workerArguments << QStringLiteral("-d") << QStringLiteral("xdebug.start_with_request=yes")
                    << QStringLiteral("-d") << QStringLiteral("xdebug.start_upon_error=no")
                    << QStringLiteral("-d") << QStringLiteral("xdebug.connect_timeout_ms=200");
    workerArguments.append(SitePHPArguments::poolArguments(configuration));
    const QStringList workerTest = workerArguments + QStringList(QStringLiteral("-t"));
    co_await loadTest(start.fpm, workerTest, workerEnvironment, cancel);

    checkGeneration(site.id, generation, cancel);
    SiteOwnedProcess *worker = keepProcess(m_phpDebugServers, site.id);
    worker->setOnExit(SiteLaunchSupport::exitHandler(SiteLaunchSupport::SiteProcessRole::phpDebugWorker, this,
                                                     worker, failureReport(site, generation)));
    worker->start({start.fpm, workerArguments, site.path, workerEnvironment, {}, logPath(site)});
    co_await waitForSocket(socket, worker, site.id, generation,
                           QStringLiteral("The on-demand PHP debug worker did not open its socket."), cancel);

    EnvironmentMap mainEnvironment = poolEnvironment;
    mainEnvironment[xdebugMode] = QStringLiteral("off");
    const QStringList mainTest =
        start.phpArguments +
        QStringList{QStringLiteral("-r"), QStringLiteral("exit(extension_loaded('xdebug') ? 1 : 0);")};
    co_await loadTest(start.php, mainTest, mainEnvironment, cancel);

    checkGeneration(site.id, generation, cancel);
    watchBreakpoints(site, start.workspace, generation);
    co_return SitePHPDebugSetup{{}, mainEnvironment};
}

void SiteManager::relayDebugConnections(const Site &site, const QString &workspace,
                                        const std::optional<SiteServerAccount::Account> &account)
{
    // Whatever is refused is told in the site's log, beside what its PHP printed.
    const QString log = logPath(site);
    auto relay =
        std::make_unique<DebugConnectionRelay>(ideDebugPort, ::geteuid(), [log](const QString &reason) {
            QFile file(log);
            if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
                file.write(QStringLiteral("KIV: %1\n").arg(reason).toUtf8());
            }
        });
    relay->listen(debugSocket(workspace));
    // The workers of a root KIV's site run as the site's account: the socket (0600) becomes
    // theirs to connect to, and stays KIV's to listen on; no other account gains anything.
    if (account) {
        const QByteArray path = QFile::encodeName(debugSocket(workspace));
        if (::lchown(path.constData(), account->identity.uid, account->identity.gid) != 0) {
            throwSystemError(errno, debugSocket(workspace));
        }
        AccountPassage::allowPassage(debugSocket(workspace), SiteServerAccount::grantee(*account));
    }
    m_debugRelays[site.id] = std::move(relay);
}

void SiteManager::watchBreakpoints(const Site &site, const QString &workspace, const QUuid &generation)
{
    if (!site.detectPhpStormBreakpoints || !m_context.php.breakpointMonitor) {
        return;
    }
    QPointer<SiteManager> self(this);
    const QUuid siteID = site.id;
    m_breakpointMonitors[site.id] =
        m_context.php.breakpointMonitor(site.path, workspace + QStringLiteral("/breakpoints-active"),
                                        [self, siteID, generation](const SiteBreakpointSnapshot &snapshot) {
                                            if (!self || !self->isCurrent(siteID, generation)) {
                                                return; // a monitor of an earlier start
                                            }
                                            self->m_breakpointSnapshots[siteID] = snapshot;
                                            Q_EMIT self->changed();
                                        });
}

} // namespace kiv
