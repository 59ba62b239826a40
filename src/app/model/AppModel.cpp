#include "app/model/AppModel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <qcoro/qcorosignal.h>

#include "app/model/AppContexts.h"
#include "core/control/ControlRouter.h"
#include "core/control/ControlServer.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/runtimes/RuntimeFamily.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/services/ServiceManager.h"
#include "core/sites/SiteManager.h"
#include "platform/trust/NssTrustStore.h"

namespace kiv {

namespace {

constexpr std::size_t activityLimit = 200;

QString describe(const std::exception_ptr &error)
{
    return errorReply(error).sentence;
}

} // namespace

AppModel::AppModel(Settings settings, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
{
    const DataRoot &root = m_settings.root;
    m_serviceEngines = AppContexts::serviceEngines(root, m_settings.sources);
    m_sites = std::make_unique<SiteManager>(AppContexts::sites(root, m_settings.sources));
    m_runtimes = std::make_unique<RuntimeManager>(AppContexts::runtimes(root, m_settings.sources));
    RuntimeManager *runtimes = m_runtimes.get();
    m_runtimeDownloads = std::make_unique<RuntimeInstallQueue>([runtimes] { return !runtimes->isBusy(); },
                                                               [runtimes] { return runtimes->operation(); });
    m_services = std::make_unique<ServiceManager>(
        ServiceManager::Context{.root = root,
                                .engines = m_serviceEngines.get(),
                                .trustStore = NssTrustStore::userDefault(KIVPaths::home())});
    m_control = std::make_unique<ControlServer>(root.path(), m_settings.isDefaultRoot);
}

AppModel::~AppModel() = default;

void AppModel::record(const QString &text, bool failed)
{
    m_activity.push_front(ActivityItem{QUuid::createUuid(), QDateTime::currentDateTime(), text, failed});
    while (m_activity.size() > activityLimit) {
        m_activity.pop_back();
    }
    Q_EMIT activityChanged();
}

QCoro::Task<> AppModel::refresh()
{
    if (m_isShuttingDown) {
        co_return;
    }
    if (m_isRefreshing) {
        // Joining the running refresh: one run serves every caller.
        co_await qCoro(this, &AppModel::refreshFinished);
        co_return;
    }
    m_isRefreshing = true;
    Q_EMIT changed();
    QPointer<AppModel> self(this);
    co_await refreshEnvironment();
    if (!self) {
        co_return;
    }
    m_isRefreshing = false;
    Q_EMIT changed();
    Q_EMIT refreshFinished();
}

QCoro::Task<> AppModel::refreshEnvironment()
{
    QPointer<AppModel> self(this);
    if (shouldStop()) {
        co_return;
    }
    // The three discoveries run side by side; the refresh goes on when all have finished.
    QCoro::Task<> runtimesFound = m_runtimes->refresh();
    QCoro::Task<> servicesFound = m_services->refresh();
    QCoro::Task<> projectsFound = refreshProjects();
    co_await std::move(runtimesFound);
    co_await std::move(servicesFound);
    co_await std::move(projectsFound);
    if (!self || shouldStop()) {
        co_return;
    }
    installCommandLinks();
    if (!m_didLoad) {
        m_didLoad = true;
        startControlServer();
        co_await m_services->startAutomatically();
        if (!self || shouldStop()) {
            co_return;
        }
    }
    co_await startAutomaticSites();
    if (!self) {
        co_return;
    }
    Q_EMIT changed();
}

QCoro::Task<> AppModel::refreshProjects()
{
    QPointer<AppModel> self(this);
    try {
        co_await m_sites->configureDefaultProjectFolderIfNeeded(KIVPaths::projects(), false);
        if (self && !shouldStop()) {
            co_await m_sites->rescanParkedInBackground();
        }
    } catch (const CancellationError &) {
    } catch (...) {
        if (self && !shouldStop()) {
            m_error = describe(std::current_exception());
            Q_EMIT changed();
        }
    }
}

void AppModel::installCommandLinks()
{
    if (m_settings.commandLineTool.isEmpty()) {
        return;
    }
    try {
        const QString bin = KIVPaths::ensureDirectory(m_settings.root.bin());
        for (const QString &name : {QStringLiteral("kiv"), QStringLiteral("marlo")}) {
            const QString path = bin + QLatin1Char('/') + name;
            const QByteArray encoded = QFile::encodeName(path);
            struct stat existing
            {};
            if (::lstat(encoded.constData(), &existing) == 0 && S_ISLNK(existing.st_mode)) {
                char destination[4096];
                const ssize_t length = ::readlink(encoded.constData(), destination, sizeof destination);
                if (length > 0 && QFile::decodeName(QByteArray(destination, static_cast<int>(length))) ==
                                      m_settings.commandLineTool) {
                    continue;
                }
                if (::unlink(encoded.constData()) != 0) {
                    throw KIVError(QStringLiteral("%1 could not be removed.").arg(path));
                }
            }
            if (::lstat(encoded.constData(), &existing) == 0) {
                continue; // a file of the user's own: left alone
            }
            if (::symlink(QFile::encodeName(m_settings.commandLineTool).constData(), encoded.constData()) != 0) {
                throw KIVError(QStringLiteral("%1 could not be linked to %2.").arg(path, m_settings.commandLineTool));
            }
        }
    } catch (...) {
        record(QStringLiteral("Could not install CLI link: ") + describe(std::current_exception()), true);
    }
}

void AppModel::startControlServer()
{
    m_router = std::make_unique<ControlRouter>(m_sites.get(), m_runtimes.get(), m_services.get());
    ControlRouter *router = m_router.get();
    try {
        m_control->start([router](front::ControlRequest request, CancellationToken cancel) {
            return router->handle(std::move(request), std::move(cancel));
        });
    } catch (...) {
        record(QStringLiteral("Command-line connection: ") + describe(std::current_exception()), true);
    }
}

QCoro::Task<> AppModel::startAutomaticSites()
{
    QPointer<AppModel> self(this);
    SiteManager *sites = m_sites.get();
    RuntimeManager *runtimes = m_runtimes.get();
    const SiteManager::StartFunction start = [sites, runtimes](Site site) -> QCoro::Task<> {
        SiteStartOptions options;
        options.automatically = true;
        if (site.kind == SiteKind::php || site.kind == SiteKind::laravel) {
            if (const auto php = runtimes->resolve(RuntimeFamily::php, site.phpVersion, site.path)) {
                options.phpExecutable = php->executablePath;
            }
        } else if (site.kind == SiteKind::node) {
            if (const auto node = runtimes->resolve(RuntimeFamily::node, site.nodeVersion, site.path)) {
                options.nodeExecutable = node->executablePath;
            }
        }
        co_await sites->start(site, options);
    };
    try {
        const std::map<QUuid, QString> failures = co_await m_sites->startAutomatically(start);
        if (!self) {
            co_return;
        }
        for (const auto &[id, message] : failures) {
            record(message, true);
        }
    } catch (const CancellationError &) {
    } catch (...) {
        if (self) {
            record(describe(std::current_exception()), true);
        }
    }
}

QCoro::Task<> AppModel::stopAll()
{
    QPointer<AppModel> self(this);
    m_sites->stopAll();
    co_await m_services->stopAll();
    if (!self) {
        co_return;
    }
    co_await SiteManager::waitForProcessCleanup();
    if (!self) {
        co_return;
    }
    record(QStringLiteral("Stopped all KIV processes"), false);
}

QCoro::Task<> AppModel::shutDown()
{
    if (m_shutDownStarted) {
        co_return;
    }
    m_shutDownStarted = true;
    QPointer<AppModel> self(this);
    m_isShuttingDown = true;
    Q_EMIT changed();
    m_sites->stopWatchingParkedFolders();
    // Commands of the command line that are in progress answer or end before anything stops.
    co_await m_control->shutdown();
    if (!self) {
        co_return;
    }
    co_await m_runtimeDownloads->cancelAndWait();
    if (!self) {
        co_return;
    }
    if (m_isRefreshing) {
        co_await qCoro(this, &AppModel::refreshFinished);
        if (!self) {
            co_return;
        }
    }
    co_await stopAll();
}

} // namespace kiv
