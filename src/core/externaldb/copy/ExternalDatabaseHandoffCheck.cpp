#include "core/externaldb/copy/ExternalDatabaseHandoffCheck.h"

#include <set>

#include "core/externaldb/adoption/ExternalDatabaseHandoff.h"
#include "core/externaldb/copy/ExternalDatabaseImportSource.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

ExternalDatabaseHandoffCheck::ExternalDatabaseHandoffCheck(Context context,
                                                           std::vector<ExternalDatabaseConnection> servers,
                                                           bool verifyStopped, CancellationToken cancel)
    : Run(std::move(cancel))
    , m_context(std::move(context))
    , m_servers(std::move(servers))
    , m_verifyStopped(verifyStopped)
{}

ExternalDatabaseHandoffCheck::~ExternalDatabaseHandoffCheck() = default;

QCoro::Task<> ExternalDatabaseHandoffCheck::work()
{
    setProgressText(QStringLiteral("Checking servers…"));
    std::set<std::int64_t> ports;
    for (const ServiceInstance &instance : m_context.services->instances()) {
        for (const int port : instance.ports()) {
            ports.insert(port);
        }
    }
    const std::vector<ExternalDatabaseConnection> found =
        co_await ExternalDatabaseDiscovery::discover(std::move(ports), {}, m_context.places, cancellation());
    cancellation().throwIfCancelled();
    std::vector<ExternalDatabaseConnection> refreshed;
    for (const ExternalDatabaseConnection &server : m_servers) {
        refreshed.push_back(ExternalDatabaseHandoff::refreshed(server, found));
    }
    m_refreshed = refreshed;
    reportProgress();
    for (ExternalDatabaseConnection &server : refreshed) {
        cancellation().throwIfCancelled();
        co_await check(std::move(server));
    }
}

QCoro::Task<> ExternalDatabaseHandoffCheck::check(ExternalDatabaseConnection server)
{
    const QUuid id = server.id;
    m_checking = id;
    reportProgress();
    Outcome outcome;
    try {
        co_await ExternalDatabaseImportSource::validateInstallation(server, cancellation());
    } catch (const CancellationError &) {
        throw;
    } catch (...) {
        outcome.refusal = errorReply(std::current_exception()).sentence;
        outcome.incompatible = true;
    }
    if (m_verifyStopped && !outcome.incompatible) {
        try {
            co_await ExternalDatabaseImportSource::requireStopped(std::move(server), cancellation());
            outcome.stopped = true;
        } catch (const CancellationError &) {
            throw;
        } catch (...) {
            // Still running is not incompatible: stopping the server mends it.
            outcome.refusal = errorReply(std::current_exception()).sentence;
        }
    }
    m_outcomes[id] = std::move(outcome);
    reportProgress();
}

void ExternalDatabaseHandoffCheck::settle(const RunOutcome &)
{
    m_checking.reset();
}

} // namespace kiv
