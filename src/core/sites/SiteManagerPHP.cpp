// PHP and Laravel sites: PHP-FPM on a private socket behind the site's own gateway, each piece
// tried in a short test run before anything long-running starts.
#include "core/sites/SiteManager.h"

#include <chrono>

#include <QFileInfo>
#include <QPointer>

#include <nlohmann/json.hpp>

#include <qcoro/qcorotimer.h>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/serving/SiteLaunchSupport.h"
#include "core/serving/SiteOwnedProcess.h"
#include "core/serving/SitePHPArguments.h"
#include "core/serving/SiteResponsePolicy.h"
#include "core/sites/SiteGateway.h"

namespace kiv {

namespace {

constexpr double versionRunTimeout = 10;
constexpr double testRunTimeout = 15;
constexpr std::int64_t testRunOutputLimit = 2'000'000;
constexpr int socketChecks = 60;
constexpr auto socketCheckPause = std::chrono::milliseconds(50);

QCoro::Task<ProcessResult> testRun(QString executable, QStringList arguments, EnvironmentMap environment,
                                   double timeout, CancellationToken cancel)
{
    ProcessRunner::Request request;
    request.executable = std::move(executable);
    request.arguments = std::move(arguments);
    request.environment = std::move(environment);
    request.timeout = timeout;
    request.outputLimit = testRunOutputLimit;
    co_return (co_await ProcessRunner::run(std::move(request), cancel)).requireSuccess();
}

void requireSupport(bool present)
{
    if (!present) {
        throw KIVError(
            QStringLiteral("PHP sites cannot start: KIV's PHP-FPM configuration is not available."));
    }
}

} // namespace

QCoro::Task<> SiteManager::startPHPSite(Site site, QString php, SiteStartOptions options, QUuid generation,
                                        CancellationToken cancel)
{
    const SitePHPSupport &support = m_context.php;
    requireSupport(support.prepareProfile && support.fpmExecutable && support.workspace && support.pool &&
                   support.gateway && support.router && support.healthPath);
    SitePHPArguments::requireAllowed(options.phpArguments);

    SitePHPStart start;
    start.php = php;
    start.phpArguments = options.phpArguments;
    start.callerEnvironment = options.environment;
    start.environment = options.environment;
    const EnvironmentMap profile = co_await support.prepareProfile(php, m_context.root.path());
    for (const auto &[name, value] : profile) {
        start.environment.insert_or_assign(name, value);
    }
    checkGeneration(site.id, generation, cancel);
    co_await SiteLaunchSupport::validateRuntime(php, site.phpVersion, QStringLiteral("PHP"),
                                                start.environment, cancel);

    checkGeneration(site.id, generation, cancel);
    start.siteFolder = KIVPaths::ensureDirectory(m_context.root.siteFolder(site.id));
    start.fpm = support.fpmExecutable(php);
    const std::optional<QString> caddy = KIVPaths::executable(QStringLiteral("caddy"));
    if (!caddy) {
        throw KIVError(QStringLiteral("Install Caddy in Development Settings to serve PHP through PHP-FPM."));
    }
    const QStringList cliVersionArguments{QStringLiteral("-r"), QStringLiteral("echo PHP_VERSION;")};
    const ProcessResult cliVersion =
        co_await testRun(php, cliVersionArguments, start.environment, versionRunTimeout, cancel);
    const QStringList fpmVersionArguments{QStringLiteral("-v")};
    const ProcessResult fpmVersion =
        co_await testRun(start.fpm, fpmVersionArguments, start.environment, versionRunTimeout, cancel);
    if (!fpmVersion.stdout.startsWith(QStringLiteral("PHP ") + cliVersion.stdout.trimmed() +
                                      QLatin1Char(' '))) {
        throw KIVError(
            QStringLiteral("PHP-FPM does not match the selected PHP CLI version. Reinstall that runtime "
                           "before starting this site."));
    }

    checkGeneration(site.id, generation, cancel);
    start.workspace = support.workspace(site, generation);
    m_phpWorkspaces[site.id] = start.workspace;
    const QString router = start.workspace + QStringLiteral("/router.php");
    const QString socket = start.workspace + QStringLiteral("/fpm.sock");
    const QString poolFile = start.siteFolder + QStringLiteral("/php-fpm.conf");
    const QString gatewayFile = start.siteFolder + QStringLiteral("/fastcgi.json");
    FileCommit::writeAtomically(router, support.router().toUtf8(), 0600);
    const std::optional<QString> debugSocket =
        site.automaticDebugging ? std::optional<QString>(start.workspace + QStringLiteral("/debug.sock"))
                                : std::nullopt;
    FileCommit::writeAtomically(gatewayFile,
                                support.gateway(site, socket, router, debugSocket,
                                                start.workspace + QStringLiteral("/breakpoints-active"),
                                                SiteResponsePolicy::caddyHandlers(site.responseHeaders)),
                                0600);

    const SitePHPDebugSetup debugging = co_await setUpPHPDebugging(site, start, generation, cancel);
    // Rendered for the environment PHP-FPM runs with, once the debugging set-up has chosen it:
    // the workers get exactly the variables their master has.
    FileCommit::writeAtomically(poolFile,
                                support
                                    .pool(socket, start.workspace + QStringLiteral("/fpm.pid"),
                                          static_cast<int>(site.phpWorkers), false, debugging.mainEnvironment)
                                    .toUtf8(),
                                0600);
    QStringList mainArguments = debugging.mainArguments;
    mainArguments.append(start.phpArguments);
    mainArguments.append(SitePHPArguments::poolArguments(poolFile));
    const QStringList testArguments = mainArguments + QStringList(QStringLiteral("-t"));
    co_await testRun(start.fpm, testArguments, debugging.mainEnvironment, testRunTimeout, cancel);
    co_await SiteGateway::validate(*caddy, gatewayFile, cancel);

    checkGeneration(site.id, generation, cancel);
    SiteOwnedProcess *fpm = makeProcess(site, generation);
    fpm->start({start.fpm, mainArguments, site.path, debugging.mainEnvironment, {}, logPath(site)});
    co_await waitForSocket(socket, fpm, site.id, generation,
                           QStringLiteral("PHP-FPM did not open its private socket. Check the site log."),
                           cancel);

    SiteOwnedProcess *gateway = keepProcess(m_phpWebServers, site.id);
    gateway->setOnExit(SiteLaunchSupport::exitHandler(SiteLaunchSupport::SiteProcessRole::phpWebServer, this,
                                                      gateway, failureReport(site, generation)));
    gateway->start(SiteGateway::launch(m_context.root, *caddy, gatewayFile, logPath(site)));
}

QCoro::Task<> SiteManager::waitForSocket(QString socket, SiteOwnedProcess *process, QUuid siteID,
                                         QUuid generation, QString failure, CancellationToken cancel)
{
    const QPointer<SiteOwnedProcess> watched(process);
    for (int check = 0; check < socketChecks; ++check) {
        checkGeneration(siteID, generation, cancel);
        if (entryExists(socket)) {
            break;
        }
        co_await QCoro::sleepFor(socketCheckPause);
    }
    if (!watched || !watched->isRunning() || !entryExists(socket)) {
        throw KIVError(failure);
    }
}

} // namespace kiv
