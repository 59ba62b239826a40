#include "core/control/ControlRouter.h"

#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QHash>
#include <QSet>

#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/inspector/InspectorCapture.h"
#include "core/projects/ProjectTaskManager.h"
#include "core/runtimechanges/RuntimeSiteWorkflow.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/services/instances/ServiceInstance.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sharing/TunnelManager.h"
#include "core/sites/Site.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

constexpr qint64 logWindow = 100'000;

/// The words that stay allowed while the sibling app manages the shared data folder: they only
/// read, or stop what runs.
const QSet<QString> &allowedWhileShared()
{
    static const QSet<QString> words{
        QStringLiteral("ping"),
        QStringLiteral("capture.status"),
        QStringLiteral("capture.pause"),
        QStringLiteral("capture.stop"),
        QStringLiteral("sites.list"),
        QStringLiteral("sites.stop"),
        QStringLiteral("sites.url"),
        QStringLiteral("sites.logs"),
        QStringLiteral("sites.inspect"),
        QStringLiteral("tasks.list"),
        QStringLiteral("tasks.stop"),
        QStringLiteral("tasks.logs"),
        QStringLiteral("sharing.list"),
        QStringLiteral("sharing.stop"),
        QStringLiteral("sharing.stop-site"),
        QStringLiteral("runtimes.list"),
        QStringLiteral("services.list"),
        QStringLiteral("services.stop"),
        QStringLiteral("services.logs"),
        QStringLiteral("services.env"),
    };
    return words;
}

/// Words of groups that later parts of the app bring; until then they are refused by name.
const QSet<QString> &notYetAvailable()
{
    static const QSet<QString> words{};
    return words;
}

QCoro::Task<front::ControlResponse> answered(front::ControlResponse reply)
{
    co_return reply;
}

/// Who answers a command word.
enum class Handler
{
    router,
    capture,
    sites,
    tasks,
    sharing,
    phpUpdate,
    runtimes,
    services
};

/// Every word the router answers, each compared exactly. A word of a group that is not listed
/// here never reaches that group's handler, which may act on whatever a request carries.
const QHash<QString, Handler> &dispatchTable()
{
    static const QHash<QString, Handler> table = [] {
        QHash<QString, Handler> words;
        const auto add = [&words](Handler handler, std::initializer_list<const char *> names) {
            for (const char *name : names) {
                words.insert(QLatin1String(name), handler);
            }
        };
        add(Handler::router, {"ping", "context.check"});
        add(Handler::capture, {"capture.status", "capture.start", "capture.pause", "capture.resume",
                               "capture.stop", "capture.bridge"});
        add(Handler::sites,
            {"sites.list", "sites.add", "sites.park", "sites.proxy", "sites.start", "sites.stop", "sites.url",
             "sites.logs", "sites.inspect", "sites.remove", "sites.secure", "sites.unsecure", "sites.export",
             "sites.import", "sites.php", "sites.node"});
        add(Handler::tasks, {"tasks.list", "tasks.start", "tasks.stop", "tasks.logs"});
        add(Handler::sharing,
            {"sharing.list", "sharing.start", "sharing.start-saved", "sharing.stop", "sharing.stop-site"});
        add(Handler::phpUpdate, {"runtimes.php-update-plan", "runtimes.php-update"});
        add(Handler::runtimes, {"runtimes.list", "runtimes.default", "runtimes.install", "runtimes.remove",
                                "runtimes.composer"});
        add(Handler::services,
            {"services.list", "services.add", "services.install", "services.start", "services.stop",
             "services.restart", "services.logs", "services.env", "services.clone", "services.remove",
             "services.autostart", "services.retry-upgrade"});
        return words;
    }();
    return table;
}

} // namespace

ControlRouter::ControlRouter(SiteManager *sites, RuntimeManager *runtimes, ServiceManager *services,
                             ProjectTaskManager *projectTasks, RuntimeSiteWorkflow *runtimeWorkflow,
                             InspectorCapture *inspector, QObject *parent)
    : QObject(parent)
    , m_sites(sites)
    , m_runtimes(runtimes)
    , m_services(services)
    , m_runtimeWorkflow(runtimeWorkflow)
    , m_projectTasks(projectTasks)
    , m_inspector(inspector)
{
    phpUpdateCatalog = [this] { return productionPHPCatalog(); };
}

ControlRouter::~ControlRouter() = default;

QCoro::Task<front::ControlResponse> ControlRouter::handle(front::ControlRequest request,
                                                          CancellationToken cancel, Notes notes)
{
    const std::string id = request.id;
    try {
        cancel.throwIfCancelled();
        const QString command = QString::fromStdString(request.command);
        if (!allowedWhileShared().contains(command) && m_sites) {
            WorkspaceCoexistence::require(m_sites->root().path());
        }
        co_return co_await dispatch(std::move(request), cancel, std::move(notes));
    } catch (...) {
        co_return front::ControlResponse{
            id, false, errorReply(std::current_exception()).sentence.toStdString(), std::nullopt};
    }
}

QCoro::Task<front::ControlResponse> ControlRouter::dispatch(front::ControlRequest request,
                                                            CancellationToken cancel, Notes notes)
{
    // Not a coroutine itself: it picks the handler and hands back its task, and a refusal here is
    // thrown to `handle`, which turns it into the reply.
    const QString command = QString::fromStdString(request.command);
    if (notYetAvailable().contains(command)) {
        throw KIVError(QStringLiteral("This version of KIV cannot run \u201c%1\u201d yet.").arg(command));
    }
    const auto found = dispatchTable().constFind(command);
    // Without a project task manager the task words are not served at all.
    if (found == dispatchTable().constEnd() || (*found == Handler::tasks && !m_projectTasks)) {
        throw KIVError(QStringLiteral("Unknown command: %1.").arg(command));
    }
    switch (*found) {
    case Handler::router:
        break;
    case Handler::capture:
        return handleCapture(std::move(request), cancel);
    case Handler::sites:
        return handleSites(std::move(request), cancel);
    case Handler::tasks:
        return handleTasks(std::move(request), cancel);
    case Handler::sharing:
        return handleSharing(std::move(request), cancel);
    case Handler::phpUpdate:
        return handlePHPUpdate(std::move(request), cancel);
    case Handler::runtimes:
        return handleRuntimes(std::move(request), cancel);
    case Handler::services:
        return handleServices(std::move(request), cancel, std::move(notes));
    }
    if (command == QLatin1String("ping")) {
        return answered(response(request, QStringLiteral("KIV is ready.")));
    }
    return answered(
        response(request, QStringLiteral("KIV is running and manages the sites, runtimes and services "
                                         "of this data folder.")));
}

QString ControlRouter::required(const QString &key, const front::ControlRequest &request)
{
    const auto found = request.arguments.find(key.toStdString());
    if (found == request.arguments.end() || found->second.empty()) {
        throw KIVError(QStringLiteral("Missing argument: %1.").arg(key));
    }
    return QString::fromStdString(found->second);
}

Site ControlRouter::site(const front::ControlRequest &request) const
{
    const QString key = required(QStringLiteral("site"), request);
    std::vector<Site> matches;
    if (m_sites) {
        for (const Site &candidate : m_sites->sites()) {
            const bool byId =
                candidate.id.toString(QUuid::WithoutBraces).compare(key, Qt::CaseInsensitive) == 0;
            if (byId || candidate.name == key || candidate.path == key) {
                matches.push_back(candidate);
            }
        }
    }
    if (matches.empty() && m_sites && m_sites->registryFailure()) {
        throw KIVError(*m_sites->registryFailure());
    }
    if (matches.empty()) {
        throw KIVError(QStringLiteral("No matching site. Run kiv sites to list them."));
    }
    if (matches.size() > 1) {
        throw KIVError(QStringLiteral("Several sites have this name. Use the full site ID."));
    }
    return matches.front();
}

ServiceInstance ControlRouter::service(const front::ControlRequest &request) const
{
    const QString key = required(QStringLiteral("service"), request);
    std::vector<ServiceInstance> matches;
    if (m_services) {
        for (const ServiceInstance &candidate : m_services->instances()) {
            const bool byId =
                candidate.id.toString(QUuid::WithoutBraces).compare(key, Qt::CaseInsensitive) == 0;
            if (byId || candidate.name == key) {
                matches.push_back(candidate);
            }
        }
    }
    if (matches.empty() && m_services && m_services->registryFailure()) {
        throw KIVError(*m_services->registryFailure());
    }
    if (matches.empty()) {
        throw KIVError(QStringLiteral("No matching service. Run kiv services to list them."));
    }
    if (matches.size() > 1) {
        throw KIVError(QStringLiteral("Several services have this name. Use the full service ID."));
    }
    return matches.front();
}

QString ControlRouter::boundedLog(const QString &path)
{
    // Opened without following a final link and without blocking: a log path that became a
    // FIFO or a link must not hang the main thread or show another file.
    const int descriptor =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        return QStringLiteral("No log output yet.");
    }
    QFile file;
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle) || file.isSequential()) {
        if (!file.isOpen()) {
            ::close(descriptor);
        }
        return QStringLiteral("No log output yet.");
    }
    const qint64 size = file.size();
    file.seek(size >= logWindow ? size - logWindow : 0);
    const QByteArray bytes = file.read(logWindow);
    return QString::fromUtf8(bytes);
}

QString ControlRouter::localURL(const Site &site) const
{
    return urlProvider ? urlProvider(site) : site.localURL();
}

front::ControlResponse ControlRouter::response(const front::ControlRequest &request, const QString &message,
                                               std::optional<front::ControlValue> data)
{
    const QString text = message.isEmpty() ? QStringLiteral("No items yet.") : message;
    return front::ControlResponse{request.id, true, text.toStdString(), std::move(data)};
}

} // namespace kiv
