// PHP and Laravel sites: PHP-FPM on a private socket behind the site's own gateway, each piece
// tried in a short test run before anything long-running starts.
#include "core/sites/SiteManager.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <QFileInfo>
#include <QPointer>

#include <nlohmann/json.hpp>

#include <qcoro/qcorotimer.h>

#include "core/foundation/AccountPassage.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/serving/FolderChangeWake.h"
#include "core/serving/ProgramCheckMemory.h"
#include "core/serving/SiteLaunchSupport.h"
#include "core/serving/SiteOwnedProcess.h"
#include "core/serving/SitePHPArguments.h"
#include "core/serving/SitePort.h"
#include "core/serving/SiteResponsePolicy.h"
#include "core/sites/SiteGateway.h"

namespace kiv {

namespace {

constexpr double versionRunTimeout = 10;
constexpr double testRunTimeout = 15;
constexpr std::int64_t testRunOutputLimit = 2'000'000;
constexpr int socketChecks = 60;
constexpr auto socketCheckPause = std::chrono::milliseconds(50);
/// The gateway binds its port a few milliseconds after it starts; the readiness probe waits a
/// quarter of a second after a refused request, so its first request waits for the port instead.
/// A try is one refused connect on loopback, so the wait polls at the pace a person's loop would,
/// and the start does not lose up to a whole pause after the port is taken.
constexpr auto gatewayPortPause = std::chrono::milliseconds(1);
constexpr auto gatewayPortLimit = std::chrono::seconds(3);

ProcessRunner::Request testRequest(QString executable, QStringList arguments, EnvironmentMap environment,
                                   double timeout)
{
    ProcessRunner::Request request;
    request.executable = std::move(executable);
    request.arguments = std::move(arguments);
    request.environment = std::move(environment);
    request.timeout = timeout;
    request.outputLimit = testRunOutputLimit;
    return request;
}

/// A test run of PHP or PHP-FPM with `environment`, whose answer also depends on the ini files
/// that the environment points PHP at: the file PHPRC names (or the php.ini in the folder it
/// names) and every folder of PHP_INI_SCAN_DIR. Extension modules named by path in the arguments
/// count by their identity.
ProgramCheck phpCheck(ProcessRunner::Request request, QString freshFolder = {})
{
    ProgramCheck check{.request = std::move(request), .freshFolder = std::move(freshFolder)};
    const EnvironmentMap &environment = check.request.environment;
    if (const auto rc = environment.find(QStringLiteral("PHPRC"));
        rc != environment.end() && !rc->second.isEmpty()) {
        check.files.append(QFileInfo(rc->second).isDir() ? rc->second + QStringLiteral("/php.ini")
                                                         : rc->second);
    }
    if (const auto scan = environment.find(QStringLiteral("PHP_INI_SCAN_DIR")); scan != environment.end()) {
        for (const QString &folder : scan->second.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
            check.folders.append(folder);
        }
    }
    for (const QString &argument : check.request.arguments) {
        const QString value = argument.section(QLatin1Char('='), 1);
        if (value.startsWith(QLatin1Char('/')) && QFileInfo(value).isFile()) {
            check.libraries.append(value);
        }
    }
    return check;
}

/// The outcome of one check run beside others: its result, or the error that ended it.
struct CheckOutcome
{
    std::optional<ProcessResult> result;
    std::exception_ptr failure;

    /// The result; throws the check's error.
    const ProcessResult &value() const
    {
        if (failure) {
            std::rethrow_exception(failure);
        }
        return *result;
    }
};

/// Runs checks that do not depend on each other side by side and waits until every one has
/// ended. The outcomes come in the order of `list`; once a check fails, every later one is
/// cancelled, so a caller that reads the outcomes in order meets the first failure in that
/// order, as if the checks had run one after the other.
QCoro::Task<std::vector<CheckOutcome>> sideBySide(ProgramCheckMemory *checks, std::vector<ProgramCheck> list,
                                                  CancellationToken cancel)
{
    const std::vector<CancellationToken> tokens(list.size());
    std::vector<CancellationToken::Registration> forwards;
    std::vector<QCoro::Task<ProcessResult>> runs;
    // Every check starts here, before any is awaited; PHP's checks read the same ini files.
    {
        const ProgramCheckMemory::SharedReads sharedReads(*checks);
        for (std::size_t index = 0; index < list.size(); ++index) {
            const CancellationToken token = tokens[index];
            forwards.push_back(cancel.onCancel([token] { token.cancel(); }));
            runs.push_back(checks->run(std::move(list[index]), token));
        }
    }
    std::vector<CheckOutcome> outcomes(list.size());
    for (std::size_t index = 0; index < runs.size(); ++index) {
        try {
            outcomes[index].result = co_await std::move(runs[index]);
        } catch (...) {
            outcomes[index].failure = std::current_exception();
            for (std::size_t later = index + 1; later < tokens.size(); ++later) {
                tokens[later].cancel();
            }
        }
    }
    co_return outcomes;
}

void requireMatchingVersions(const ProcessResult &cliVersion, const ProcessResult &fpmVersion)
{
    if (!fpmVersion.stdout.startsWith(QStringLiteral("PHP ") + cliVersion.stdout.trimmed() +
                                      QLatin1Char(' '))) {
        throw KIVError(
            QStringLiteral("PHP-FPM does not match the selected PHP CLI version. Reinstall that runtime "
                           "before starting this site."));
    }
}

void requireSupport(bool present)
{
    if (!present) {
        throw KIVError(
            QStringLiteral("PHP sites cannot start: KIV's PHP-FPM configuration is not available."));
    }
}

/// Where one start keeps its files: the router and socket in the fresh workspace, the pool and
/// gateway documents in the site's folder.
struct PHPSiteFiles
{
    QString router;
    QString socket;
    QString pool;
    QString gateway;
};

PHPSiteFiles phpSiteFiles(const SitePHPStart &start)
{
    return {.router = start.workspace + QStringLiteral("/router.php"),
            .socket = start.workspace + QStringLiteral("/fpm.sock"),
            .pool = start.siteFolder + QStringLiteral("/php-fpm.conf"),
            .gateway = start.siteFolder + QStringLiteral("/fastcgi.json")};
}

/// Writes the pool for the environment PHP-FPM runs with, once the debugging set-up has chosen
/// it (the workers get exactly the variables their master has); returns PHP-FPM's arguments.
QStringList writePHPPool(const SitePHPSupport &support, const Site &site, const SitePHPStart &start,
                         const SitePHPDebugSetup &debugging)
{
    const PHPSiteFiles files = phpSiteFiles(start);
    FileCommit::writeAtomicallyUnflushed(
        files.pool,
        poolRunAs(start, support.pool(files.socket, start.workspace + QStringLiteral("/fpm.pid"),
                                      static_cast<int>(site.phpWorkers), false, debugging.mainEnvironment))
            .toUtf8(),
        0600);
    QStringList arguments = debugging.mainArguments;
    arguments.append(start.phpArguments);
    arguments.append(SitePHPArguments::poolArguments(files.pool));
    return arguments;
}

/// PHP-FPM's test of the pool. The workspace is made afresh for every start by the same rules (a
/// new private folder in KIV's own /tmp folder), so its path is left out of what the check is
/// remembered by: it is the only thing in which two starts of an unchanged site differ.
ProgramCheck phpPoolCheck(const SitePHPStart &start, const QStringList &arguments,
                          const EnvironmentMap &environment)
{
    ProgramCheck check = phpCheck(
        testRequest(start.fpm, arguments + QStringList(QStringLiteral("-t")), environment, testRunTimeout),
        start.workspace);
    check.files.prepend(phpSiteFiles(start).pool);
    return check;
}

} // namespace

QCoro::Task<SitePHPStart> SiteManager::preparePHPStart(Site site, QString php, SiteStartOptions options,
                                                       QUuid generation, CancellationToken cancel)
{
    const SitePHPSupport &support = m_context.php;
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
    ProgramCheckMemory &checks = programChecks();
    const ProgramCheck versionInput = phpCheck(testRequest(php, {}, start.environment, versionRunTimeout));
    co_await SiteLaunchSupport::validateRuntime(php, site.phpVersion, QStringLiteral("PHP"),
                                                start.environment, cancel, &checks, versionInput);

    checkGeneration(site.id, generation, cancel);
    start.siteFolder = KIVPaths::ensureDirectory(m_context.root.siteFolder(site.id));
    start.fpm = support.fpmExecutable(php);
    co_return start;
}

QCoro::Task<> SiteManager::startPHPSite(Site site, QString php, SiteStartOptions options, QUuid generation,
                                        CancellationToken cancel)
{
    const SitePHPSupport &support = m_context.php;
    requireSupport(support.prepareProfile && support.fpmExecutable && support.workspace && support.pool &&
                   support.gateway && support.router && support.healthPath);
    SitePHPArguments::requireAllowed(options.phpArguments);

    QCoro::Task<SitePHPStart> preparing = preparePHPStart(site, php, std::move(options), generation, cancel);
    SitePHPStart start = co_await std::move(preparing);
    const std::optional<QString> caddy = KIVPaths::executable(QStringLiteral("caddy"));
    if (!caddy) {
        throw KIVError(QStringLiteral("Install Caddy in Development Settings to serve PHP through PHP-FPM."));
    }
    ProgramCheck cliVersionCheck =
        phpCheck(testRequest(php, {QStringLiteral("-r"), QStringLiteral("echo PHP_VERSION;")},
                             start.environment, versionRunTimeout));
    ProgramCheck fpmVersionCheck =
        phpCheck(testRequest(start.fpm, {QStringLiteral("-v")}, start.environment, versionRunTimeout));

    // As root, nothing a project's code does runs as root: its account must read the project.
    start.account = SiteServerAccount::forProject(site.path);
    if (start.account) {
        // A project KIV made in its own data root (phpMyAdmin's, a new project's) is reached through
        // it, with nothing else there listed for the account.
        const QString dataRoot = canonicalPath(m_context.root.path());
        if (!dataRoot.isEmpty() && canonicalPath(site.path).startsWith(dataRoot + QLatin1Char('/'))) {
            AccountPassage::allowPassage(site.path, SiteServerAccount::grantee(*start.account));
        }
        SiteServerAccount::requireReadable(*start.account, site.documentRoot());
    }

    // The workspace and the gateway's document depend on nothing the version runs find, so they
    // are made first and the gateway's validation runs beside the version runs; without a
    // debugging set-up the pool is known too, and its test joins them. The outcomes are still
    // judged in the order of the steps, so a start fails with the same sentence as when each
    // check waited for the one before.
    start.workspace = support.workspace(site, generation);
    m_phpWorkspaces[site.id] = start.workspace;
    const PHPSiteFiles files = phpSiteFiles(start);
    // The three files are made afresh for every start, so a crash can cost nothing a flush would
    // keep; readers still see each whole.
    FileCommit::writeAtomicallyUnflushed(files.router, support.router().toUtf8(), 0600);
    const std::optional<QString> debugSocket =
        site.automaticDebugging ? std::optional<QString>(start.workspace + QStringLiteral("/debug.sock"))
                                : std::nullopt;
    FileCommit::writeAtomicallyUnflushed(
        files.gateway,
        guardedGatewayDocument(site,
                               support.gateway(site, files.socket, files.router, debugSocket,
                                               start.workspace + QStringLiteral("/breakpoints-active"),
                                               SiteResponsePolicy::caddyHandlers(site.responseHeaders))),
        0600);
    if (start.account) {
        // The gateway looks a shared name up by its file alone, and runs its program as the account.
        SiteServerAccount::shareStart(start.workspace,
                                      {KIVPaths::ensureDirectory(sharedHostnamesFolder(site.id))},
                                      {files.router, files.gateway}, *start.account);
        AccountPassage::allowPassage(*caddy, SiteServerAccount::grantee(*start.account));
    }
    ProgramCheck gatewayCheck{.request = SiteGateway::validation(*caddy, files.gateway),
                              .files = {files.gateway},
                              .freshFolder = start.workspace};

    ProgramCheckMemory &checks = programChecks();
    const bool poolKnown = !needsPHPDebugSetup(site);
    SitePHPDebugSetup debugging{{}, start.environment};
    QStringList mainArguments;
    std::vector<ProgramCheck> early;
    early.push_back(std::move(cliVersionCheck));
    early.push_back(std::move(fpmVersionCheck));
    if (poolKnown) {
        mainArguments = writePHPPool(support, site, start, debugging);
        early.push_back(phpPoolCheck(start, mainArguments, debugging.mainEnvironment));
    }
    early.push_back(std::move(gatewayCheck));
    QCoro::Task<std::vector<CheckOutcome>> earlyRuns = sideBySide(&checks, std::move(early), cancel);
    const std::vector<CheckOutcome> outcomes = co_await std::move(earlyRuns);
    requireMatchingVersions(outcomes[0].value(), outcomes[1].value());
    checkGeneration(site.id, generation, cancel);
    if (poolKnown) {
        outcomes[2].value();
    } else {
        debugging = co_await setUpPHPDebugging(site, start, generation, cancel);
        mainArguments = writePHPPool(support, site, start, debugging);
        QCoro::Task<ProcessResult> poolRun =
            checks.run(phpPoolCheck(start, mainArguments, debugging.mainEnvironment), cancel);
        co_await std::move(poolRun);
    }
    outcomes.back().value();

    checkGeneration(site.id, generation, cancel);
    QCoro::Task<> launching =
        launchPHPProcesses(site, start, std::move(mainArguments), std::move(debugging.mainEnvironment),
                           *caddy, generation, cancel);
    co_await std::move(launching);
}

QCoro::Task<> SiteManager::launchPHPProcesses(Site site, SitePHPStart start, QStringList arguments,
                                              EnvironmentMap environment, QString caddy, QUuid generation,
                                              CancellationToken cancel)
{
    const PHPSiteFiles files = phpSiteFiles(start);
    SiteOwnedProcess *fpm = makeProcess(site, generation);
    fpm->start({start.fpm, arguments, site.path, environment, {}, logPath(site)});
    // Made while PHP-FPM starts up: the gateway's launch needs nothing of it but its socket.
    SiteOwnedProcess::Launch launch =
        SiteGateway::launch(m_context.root, caddy, files.gateway, logPath(site));
    if (start.account) {
        // The gateway keeps its data where its account may write, for this start only.
        const QString own =
            SiteServerAccount::ownFolder(start.workspace + QStringLiteral("/gateway"), *start.account);
        launch.environment[QStringLiteral("XDG_DATA_HOME")] = own;
        launch.environment[QStringLiteral("XDG_CONFIG_HOME")] = own;
        launch.account = start.account->identity;
    }
    co_await waitForSocket(files.socket, fpm, site.id, generation,
                           QStringLiteral("PHP-FPM did not open its private socket. Check the site log."),
                           cancel);

    SiteOwnedProcess *gateway = keepProcess(m_phpWebServers, site.id);
    gateway->setOnExit(SiteLaunchSupport::exitHandler(SiteLaunchSupport::SiteProcessRole::phpWebServer, this,
                                                      gateway, failureReport(site, generation)));
    gateway->start(launch);
    co_await waitForGatewayPort(site, gateway, generation, cancel);
}

ProgramCheckMemory &SiteManager::programChecks()
{
    if (!m_programChecks) {
        // Kept in the data root, so a new session does not run again what passed for an
        // unchanged program and input.
        m_programChecks = std::make_unique<ProgramCheckMemory>(m_context.root.programChecks());
    }
    return *m_programChecks;
}

QCoro::Task<> SiteManager::waitForSocket(QString socket, SiteOwnedProcess *process, QUuid siteID,
                                         QUuid generation, QString failure, CancellationToken cancel)
{
    const QPointer<SiteOwnedProcess> watched(process);
    // The folder's change notice ends a pause early; without one the checks keep their pace, and
    // they end when the pauses of all checks would have run out, however often a notice came.
    FolderChangeWake wake(parentPath(socket));
    const auto limit = std::chrono::steady_clock::now() + socketChecks * socketCheckPause;
    for (;;) {
        checkGeneration(siteID, generation, cancel);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
        if (entryExists(socket) || left.count() <= 0) {
            break;
        }
        co_await wake.wait(std::min(left, std::chrono::milliseconds(socketCheckPause)));
    }
    if (!watched || !watched->isRunning() || !entryExists(socket)) {
        throw KIVError(failure);
    }
}

QCoro::Task<> SiteManager::waitForGatewayPort(Site site, SiteOwnedProcess *gateway, QUuid generation,
                                              CancellationToken cancel)
{
    // Only a shortcut for the readiness probe: whatever ends this wait (the port taken, the
    // gateway gone, the limit), the probe then decides with its own rules and sentences.
    const QPointer<SiteOwnedProcess> watched(gateway);
    const auto limit = std::chrono::steady_clock::now() + gatewayPortLimit;
    while (std::chrono::steady_clock::now() < limit) {
        checkGeneration(site.id, generation, cancel);
        if (!watched || !watched->isRunning() || state(site).error() ||
            SitePort::acceptsConnections(site.port)) {
            co_return;
        }
        co_await QCoro::sleepFor(gatewayPortPause);
    }
}

} // namespace kiv
