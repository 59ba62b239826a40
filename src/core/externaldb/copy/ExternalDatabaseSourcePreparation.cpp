#include "core/externaldb/copy/ExternalDatabaseSourcePreparation.h"

#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/externaldb/copy/ExternalDatabaseImportSource.h"
#include "core/foundation/KIVError.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

QCoro::Task<> installClientStep(ServiceManager *services, ServiceKind kind, QString version,
                                CancellationToken cancel)
{
    co_await services->install(kind, std::move(version), cancel);
    cancel.throwIfCancelled();
    if (const std::optional<QString> &error = services->lastError()) {
        throw KIVError(*error);
    }
}

QCoro::Task<> prepareSourceStep(ExternalDatabaseConnection connection, QString password,
                                ExternalDatabaseClient::Context context,
                                std::shared_ptr<std::unique_ptr<ExternalDatabaseImportSource>> prepared,
                                CancellationToken cancel)
{
    co_await ExternalDatabaseImportSource::requireStopped(connection, cancel);
    *prepared = co_await ExternalDatabaseImportSource::prepare(std::move(connection), std::move(password),
                                                               std::move(context), cancel);
}

} // namespace

ExternalDatabaseSourcePreparation::ExternalDatabaseSourcePreparation(Context context,
                                                                     ExternalDatabaseConnection connection,
                                                                     QString password, Purpose purpose,
                                                                     CancellationToken cancel)
    : Run(std::move(cancel))
    , m_context(std::move(context))
    , m_connection(std::move(connection))
    , m_password(std::move(password))
    , m_purpose(purpose)
{}

ExternalDatabaseSourcePreparation::~ExternalDatabaseSourcePreparation() = default;

QCoro::Task<> ExternalDatabaseSourcePreparation::work()
{
    setProgressText(QStringLiteral("Preparing source…"));
    const ExternalDatabaseClient::Context &client = m_context.client;
    if (!ExternalDatabaseClient::isAvailable(m_connection, client.servicesRoot, client.configuration)) {
        co_await installClient();
    }
    if (m_purpose == Purpose::test) {
        const ExternalDatabaseProbe probe =
            co_await m_context.connections->test(m_connection, m_password, cancellation());
        cancellation().throwIfCancelled();
        m_probe = probe;
    } else {
        co_await prepareSource();
    }
}

void ExternalDatabaseSourcePreparation::settle(const RunOutcome &)
{
    m_installingClient = false;
}

QCoro::Task<> ExternalDatabaseSourcePreparation::installClient()
{
    setInstallingClient(true);
    RunStep install = [services = m_context.services, kind = m_connection.kind,
                       version = ExternalDatabaseClient::recommendedRuntimeVersion(m_connection)](
                          CancellationToken cancel) {
        return installClientStep(services, kind, version, cancel);
    };
    co_await takeStep(m_context.runStep, std::move(install), cancellation());
    setInstallingClient(false);
}

QCoro::Task<> ExternalDatabaseSourcePreparation::prepareSource()
{
    auto prepared = std::make_shared<std::unique_ptr<ExternalDatabaseImportSource>>();
    RunStep snapshot = [connection = m_connection, password = m_password, client = m_context.client,
                        prepared](CancellationToken cancel) {
        return prepareSourceStep(connection, password, client, prepared, cancel);
    };
    co_await takeStep(m_context.runStep, std::move(snapshot), cancellation());
    std::shared_ptr<ExternalDatabaseImportSource> source = std::move(*prepared);
    if (!source) {
        co_return;
    }
    if (cancellation().isCancelled()) {
        co_await source->stop(); // a late snapshot is thrown away
        co_return;
    }
    m_probe = source->probe();
    m_source = std::move(source);
}

void ExternalDatabaseSourcePreparation::setInstallingClient(bool installing)
{
    if (m_installingClient == installing) {
        return;
    }
    m_installingClient = installing;
    setProgressText(installing ? QStringLiteral("Installing tools…") : QStringLiteral("Preparing source…"));
}

} // namespace kiv
