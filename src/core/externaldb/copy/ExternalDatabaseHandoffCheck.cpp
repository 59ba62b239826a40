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
    : m_context(std::move(context))
    , m_servers(std::move(servers))
    , m_verifyStopped(verifyStopped)
    , m_cancel(std::move(cancel))
{
    connect(&m_completion, &ServiceCompletion::finished, this, &ExternalDatabaseHandoffCheck::finished);
}

ExternalDatabaseHandoffCheck::~ExternalDatabaseHandoffCheck() = default;

QCoro::Task<> ExternalDatabaseHandoffCheck::run()
{
    if (m_started) {
        co_return;
    }
    m_started = true;
    std::set<std::int64_t> ports;
    for (const ServiceInstance &instance : m_context.services->instances()) {
        for (const int port : instance.ports()) {
            ports.insert(port);
        }
    }
    const std::vector<ExternalDatabaseConnection> found =
        co_await ExternalDatabaseDiscovery::discover(std::move(ports), {}, m_context.places, m_cancel);
    if (m_cancel.isCancelled()) {
        end(true);
        co_return;
    }
    std::vector<ExternalDatabaseConnection> refreshed;
    for (const ExternalDatabaseConnection &server : m_servers) {
        refreshed.push_back(ExternalDatabaseHandoff::refreshed(server, found));
    }
    m_refreshed = refreshed;
    Q_EMIT progressed();
    for (ExternalDatabaseConnection &server : refreshed) {
        if (m_cancel.isCancelled() || !co_await check(std::move(server))) {
            end(true);
            co_return;
        }
    }
    end(false);
}

QCoro::Task<bool> ExternalDatabaseHandoffCheck::check(ExternalDatabaseConnection server)
{
    const QUuid id = server.id;
    m_checking = id;
    Q_EMIT progressed();
    Outcome outcome;
    try {
        co_await ExternalDatabaseImportSource::validateInstallation(server, m_cancel);
    } catch (const CancellationError &) {
        co_return false;
    } catch (...) {
        outcome.refusal = errorReply(std::current_exception()).sentence;
        outcome.incompatible = true;
    }
    if (m_verifyStopped && !outcome.incompatible) {
        try {
            co_await ExternalDatabaseImportSource::requireStopped(std::move(server), m_cancel);
            outcome.stopped = true;
        } catch (const CancellationError &) {
            co_return false;
        } catch (...) {
            // Still running is not incompatible: stopping the server mends it.
            outcome.refusal = errorReply(std::current_exception()).sentence;
        }
    }
    m_outcomes[id] = std::move(outcome);
    Q_EMIT progressed();
    co_return true;
}

void ExternalDatabaseHandoffCheck::end(bool cancelled)
{
    m_cancelled = cancelled;
    m_checking.reset();
    Q_EMIT progressed();
    m_completion.finish();
}

QCoro::Task<> ExternalDatabaseHandoffCheck::wait()
{
    return m_completion.wait();
}

} // namespace kiv
