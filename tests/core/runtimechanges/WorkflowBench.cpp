#include "WorkflowBench.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "core/foundation/SyncWait.h"
#include "core/php/PHPSiteSupport.h"
#include "core/sites/SiteServingRules.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"

namespace kiv::test {

WorkflowBench::WorkflowBench()
{
    QDir(m_folder.path()).mkpath(QStringLiteral("projects"));
    letSiteAccountsPass(m_folder.path());
    SitePHPSupport php = PHPSiteSupport::make({});
    // Debian's own PHP configuration serves: the profiles are the PHP configuration's business.
    php.prepareProfile = [](QString, QString) -> QCoro::Task<EnvironmentMap> { co_return EnvironmentMap{}; };
    m_sites = std::make_unique<SiteManager>(SiteManager::Context{.root = root(),
                                                                 .serving = SiteServingRules::standard(),
                                                                 .php = std::move(php),
                                                                 .ports = sitePortsOfItsOwn()});
    // The runtimes are the ones the test makes, none of the machine's own.
    RuntimeContext context{.root = root()};
    context.home = m_folder.filePath(QStringLiteral("home"));
    context.environment =
        EnvironmentMap{{QStringLiteral("PATH"), m_folder.filePath(QStringLiteral("external/bin"))}};
    context.homebrewPrefixes.clear();
    context.versionedPHPFolders.clear();
    context.bunFolders.clear();
    m_runtimes = std::make_unique<RuntimeManager>(std::move(context));
    m_workflow = std::make_unique<RuntimeSiteWorkflow>(m_sites.get(), m_runtimes.get());
}

WorkflowBench::~WorkflowBench()
{
    m_workflow.reset();
    if (m_sites) {
        m_sites->stopAll();
        awaitWithin(SiteManager::waitForProcessCleanup());
    }
    m_runtimes.reset();
    m_sites.reset();
    for (int round = 0; round < 5; ++round) {
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }
}

DataRoot WorkflowBench::root() const
{
    return DataRoot(m_folder.filePath(QStringLiteral("root")));
}

FakePHPRuntime WorkflowBench::addManaged(const QString &version)
{
    return FakePHPRuntime::make(root().runtimeFamily(QStringLiteral("php")) + QLatin1Char('/') + version,
                                version);
}

FakePHPRuntime WorkflowBench::addExternal(const QString &version)
{
    return FakePHPRuntime::make(m_folder.filePath(QStringLiteral("external")), version);
}

void WorkflowBench::refresh()
{
    awaitWithin(m_runtimes->refreshAfterMutation());
}

RuntimeInstallation WorkflowBench::installation(const FakePHPRuntime &runtime) const
{
    for (const RuntimeInstallation &installation : m_runtimes->installations()) {
        if (installation.executablePath == runtime.php()) {
            return installation;
        }
    }
    ADD_FAILURE() << "not discovered: " << runtime.php().toStdString();
    return {};
}

Site WorkflowBench::addPHPSite(const QString &name, const std::optional<QString> &pin)
{
    const QString folder = m_folder.filePath(QStringLiteral("projects/") + name);
    writeFile(folder + QStringLiteral("/index.php"), "<?php echo PHP_BINARY;");
    Site site = m_sites->link(folder, name);
    site.port = freeLoopbackPort();
    site.phpVersion = pin;
    syncWait(m_sites->updateInBackground(site));
    return site;
}

QString WorkflowBench::start(const Site &site)
{
    return outcome([&] {
        const std::optional<RuntimeInstallation> runtime =
            m_runtimes->resolve(RuntimeFamily::php, site.phpVersion, site.path);
        SiteStartOptions options;
        options.phpExecutable = runtime ? std::optional<QString>(runtime->executablePath) : std::nullopt;
        awaitWithin(m_sites->start(site, std::move(options)));
    });
}

QByteArray WorkflowBench::page(const Site &site) const
{
    const HttpAnswer answer = httpRequest(static_cast<quint16>(site.port), "/");
    return answer.status.startsWith("200") ? answer.body : QByteArray();
}

SiteState::Phase WorkflowBench::phase(const Site &site) const
{
    return m_sites->state(site).phase();
}

TwoManagedRuntimes::TwoManagedRuntimes()
    : a(bench.addManaged(QStringLiteral("8.2.50")))
    , b(bench.addManaged(QStringLiteral("8.2.40")))
{
    bench.refresh();
}

bool TwoManagedRuntimes::serves(const Site &site, const FakePHPRuntime &runtime)
{
    return bench.phase(site) == SiteState::Phase::running &&
           QString::fromUtf8(bench.page(site)) == runtime.fpmBinary();
}

} // namespace kiv::test
