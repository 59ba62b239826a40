#include "core/control/ControlRouter.h"

#include <limits>

#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include "core/control/ControlRequestText.h"
#include "core/control/ControlValueEncoding.h"
#include "core/foundation/KIVError.h"
#include "core/services/instances/ServiceInstance.h"
#include "core/services/instances/ServiceStatus.h"
#include "core/services/registry/ServiceManager.h"
#include "core/software/ServiceKind.h"

namespace kiv {

namespace {

const std::vector<ServiceKind> &allKinds()
{
    static const std::vector<ServiceKind> kinds{
        ServiceKind::mysql,     ServiceKind::mariaDB, ServiceKind::postgresql, ServiceKind::mongodb,
        ServiceKind::redis,     ServiceKind::valkey,  ServiceKind::memcached,  ServiceKind::meilisearch,
        ServiceKind::typesense, ServiceKind::mailpit, ServiceKind::minio,      ServiceKind::rustfs,
    };
    return kinds;
}

std::optional<ServiceKind> kindNamed(const QString &text)
{
    for (const ServiceKind kind : allKinds()) {
        if (rawValue(kind).compare(text, Qt::CaseInsensitive) == 0) {
            return kind;
        }
    }
    return std::nullopt;
}

/// A decimal integer with an optional sign and nothing else, as a port is typed.
std::optional<int> portArgument(const QString &text)
{
    static const QRegularExpression decimal(QStringLiteral("\\A[+-]?[0-9]+\\z"));
    if (!decimal.match(text).hasMatch()) {
        throw KIVError(QStringLiteral("Port must be a number."));
    }
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (!ok || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        // Out of every port's range: the manager's own check names the range.
        return value < 0 ? -1 : 65536;
    }
    return static_cast<int>(value);
}

QString statusWord(const ServiceManager &services, const ServiceInstance &instance)
{
    const auto found = services.statuses().find(instance.id);
    return found == services.statuses().end() ? QStringLiteral("Stopped") : found->second.title();
}

} // namespace

QCoro::Task<front::ControlResponse> ControlRouter::handleServices(front::ControlRequest request,
                                                                  CancellationToken cancel, Notes notes)
{
    if (!m_services) {
        throw KIVError(shuttingDownMessage());
    }
    const QString command = QString::fromStdString(request.command);
    if (command == QLatin1String("services.list")) {
        co_return co_await listServices(std::move(request));
    }
    if (command == QLatin1String("services.add")) {
        co_return addService(request);
    }
    if (command == QLatin1String("services.install")) {
        co_return co_await installService(std::move(request), std::move(cancel));
    }
    if (command == QLatin1String("services.autostart")) {
        co_return setServiceAutoStart(request);
    }
    const ServiceInstance instance = service(request);
    if (command == QLatin1String("services.start") || command == QLatin1String("services.stop") ||
        command == QLatin1String("services.restart")) {
        co_return co_await runService(std::move(request), instance, std::move(notes));
    }
    if (command == QLatin1String("services.retry-upgrade")) {
        co_return co_await retryServiceUpgrade(std::move(request), instance, std::move(cancel));
    }
    if (command == QLatin1String("services.logs")) {
        co_return response(request, m_services->logs(instance));
    }
    if (command == QLatin1String("services.env")) {
        co_return response(request, m_services->environmentSnippet(instance));
    }
    if (command == QLatin1String("services.clone")) {
        const ServiceInstance copy = co_await m_services->clone(instance, requestArgument(request, "name"));
        co_return response(request, QStringLiteral("Cloned %1.").arg(copy.name),
                           encodeControlValue(nlohmann::json(copy)));
    }
    if (command == QLatin1String("services.remove")) {
        const QString folder = m_services->directory(instance);
        co_await m_services->remove(instance, false);
        co_return response(request,
                           QStringLiteral("Removed %1. Its data was kept at %2.").arg(instance.name, folder));
    }
    throw KIVError(QStringLiteral("Unknown command: %1.").arg(command));
}

void ControlRouter::requireServicesAfterAwait(const QPointer<ControlRouter> &self) const
{
    if (!self || !m_services) {
        throw KIVError(shuttingDownMessage());
    }
}

QCoro::Task<front::ControlResponse> ControlRouter::listServices(front::ControlRequest request)
{
    QPointer<ControlRouter> self(this);
    co_await m_services->refresh();
    requireServicesAfterAwait(self);
    // An unreadable registry is a failure, never an empty list: the user's services are in that file.
    if (const std::optional<QString> &failure = m_services->registryFailure()) {
        throw KIVError(*failure);
    }
    QStringList lines;
    front::ControlValue rows = front::ControlValue::array();
    for (const ServiceInstance &instance : m_services->instances()) {
        const QString status = statusWord(*m_services, instance);
        const QString url = m_services->connectionURL(instance);
        lines << instance.name + QLatin1Char('\t') + status + QLatin1Char('\t') + url;
        front::ControlValue row = front::ControlValue::object();
        row.set("id", instance.id.toString(QUuid::WithoutBraces).toUpper().toStdString());
        row.set("name", instance.name.toStdString());
        row.set("kind", rawValue(instance.kind).toStdString());
        row.set("port", static_cast<double>(instance.port));
        row.set("status", status.toStdString());
        row.set("url", url.toStdString());
        rows.append(std::move(row));
    }
    co_return response(request, lines.join(QLatin1Char('\n')), rows);
}

front::ControlResponse ControlRouter::addService(const front::ControlRequest &request)
{
    const QString text = required(QStringLiteral("kind"), request);
    const std::optional<ServiceKind> kind = kindNamed(text);
    if (!kind) {
        QStringList names;
        for (const ServiceKind each : allKinds()) {
            names << rawValue(each);
        }
        throw KIVError(
            QStringLiteral("Unknown service. Available: %1.").arg(names.join(QStringLiteral(", "))));
    }
    const std::optional<QString> portText = requestArgument(request, "port");
    const std::optional<int> port = portText ? portArgument(*portText) : std::nullopt;
    const ServiceInstance added = m_services->create(
        *kind, requestArgument(request, "name").value_or(QString()), port,
        requestArgument(request, "version").value_or(QStringLiteral("Default")), true, QStringLiteral("kiv"));
    return response(request, QStringLiteral("Added %1.").arg(added.name),
                    encodeControlValue(nlohmann::json(added)));
}

QCoro::Task<front::ControlResponse> ControlRouter::installService(front::ControlRequest request,
                                                                  CancellationToken cancel)
{
    if (m_services->isBusy()) {
        throw KIVError(QStringLiteral("Wait for the current service installation to finish."));
    }
    const QString text = required(QStringLiteral("kind"), request);
    const std::optional<ServiceKind> kind = kindNamed(text);
    if (!kind) {
        throw KIVError(QStringLiteral("Unknown service kind: %1.").arg(text));
    }
    QPointer<ControlRouter> self(this);
    co_await m_services->install(
        *kind, requestArgument(request, "version").value_or(QStringLiteral("Default")), cancel);
    requireServicesAfterAwait(self);
    if (const std::optional<QString> &error = m_services->lastError()) {
        throw KIVError(*error);
    }
    co_return response(request, QStringLiteral("Installed %1.").arg(title(*kind)));
}

front::ControlResponse ControlRouter::setServiceAutoStart(const front::ControlRequest &request)
{
    const QString enabled = required(QStringLiteral("enabled"), request);
    if (enabled != QLatin1String("on") && enabled != QLatin1String("off")) {
        throw KIVError(QStringLiteral("Use on or off for automatic startup."));
    }
    const ServiceInstance instance = service(request);
    m_services->setAutoStart(enabled == QLatin1String("on"), instance);
    return response(request, QStringLiteral("Automatic startup for %1 is %2.").arg(instance.name, enabled));
}

QCoro::Task<front::ControlResponse> ControlRouter::runService(front::ControlRequest request,
                                                              ServiceInstance instance, Notes notes)
{
    QPointer<ControlRouter> self(this);
    // Lives until the reply: what the start waits for reaches the client as it happens, and
    // nothing after.
    const QObject listener;
    if (notes) {
        connect(m_services.data(), &ServiceManager::startWaiting, &listener,
                [id = instance.id, notes](const QUuid &waiter, const QString &sentence) {
                    if (waiter == id) {
                        notes(sentence);
                    }
                });
        // A wait that began before this request (the launch's own pass over leftovers), which
        // this start joins.
        if (const std::optional<QString> waiting = m_services->startWait(instance.id)) {
            notes(*waiting);
        }
    }
    const QString command = QString::fromStdString(request.command);
    // A start may try or recover a runtime upgrade on the way; the reply says how it ended.
    const int attempts = m_services->runtimeUpgradeAttempts(instance.id);
    if (command == QLatin1String("services.start")) {
        co_await m_services->startProcess(instance, false);
    } else if (command == QLatin1String("services.stop")) {
        co_await m_services->stop(instance);
    } else {
        co_await m_services->restart(instance);
    }
    requireServicesAfterAwait(self);
    const auto found = m_services->statuses().find(instance.id);
    if (found != m_services->statuses().end()) {
        if (const std::optional<QString> error = found->second.error()) {
            throw KIVError(*error);
        }
    }
    const std::optional<QString> upgrade = m_services->runtimeUpgradeOutcome(instance.id, attempts);
    co_return response(request, instance.name + QStringLiteral(": ") + statusWord(*m_services, instance) +
                                    (upgrade ? QLatin1Char('\n') + *upgrade : QString()));
}

QCoro::Task<front::ControlResponse> ControlRouter::retryServiceUpgrade(front::ControlRequest request,
                                                                       ServiceInstance instance,
                                                                       CancellationToken cancel)
{
    QPointer<ControlRouter> self(this);
    const int attempts = m_services->runtimeUpgradeAttempts(instance.id);
    const std::optional<QString> errorBefore = m_services->lastError();
    co_await m_services->retryRuntimeMigration(instance, cancel);
    requireServicesAfterAwait(self);
    const std::optional<QString> upgrade = m_services->runtimeUpgradeOutcome(instance.id, attempts);
    if (!upgrade) {
        // A refusal of the retry itself (another app on the data folder) is its last error.
        if (const std::optional<QString> &error = m_services->lastError(); error && error != errorBefore) {
            throw KIVError(*error);
        }
        throw KIVError(QStringLiteral("No runtime upgrade was tried: this service is busy with another "
                                      "operation, or has none to try."));
    }
    const auto state = m_services->runtimeMigrations().find(instance.id);
    if (state != m_services->runtimeMigrations().end() && state->second.canRetry()) {
        throw KIVError(*upgrade);
    }
    co_return response(request, instance.name + QStringLiteral(": ") + statusWord(*m_services, instance) +
                                    QLatin1Char('\n') + *upgrade);
}

} // namespace kiv
