#include "core/externaldb/connections/ExternalDatabaseConnectionCheck.h"

#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"

namespace kiv {

ExternalDatabaseConnectionCheck::ExternalDatabaseConnectionCheck(ExternalDatabaseManager *connections,
                                                                 ExternalDatabaseConnection connection,
                                                                 CancellationToken cancel)
    : m_connections(connections)
    , m_connection(std::move(connection))
    , m_cancel(std::move(cancel))
{
    connect(&m_completion, &ServiceCompletion::finished, this, &ExternalDatabaseConnectionCheck::finished);
}

ExternalDatabaseConnectionCheck::~ExternalDatabaseConnectionCheck() = default;

QCoro::Task<> ExternalDatabaseConnectionCheck::run()
{
    if (m_started) {
        co_return;
    }
    m_started = true;
    try {
        QCoro::Task<std::optional<QString>> reading = m_connections->password(m_connection);
        const std::optional<QString> password = co_await std::move(reading);
        if (m_cancel.isCancelled()) {
            end(true);
            co_return;
        }
        if (!password) {
            m_needsPassword = true;
            end(false);
            co_return;
        }
        m_password = password;
        Q_EMIT progressed();
        ExternalDatabaseProbe probe = co_await m_connections->test(m_connection, *password, m_cancel);
        if (m_cancel.isCancelled()) {
            end(true);
            co_return;
        }
        m_probe = std::move(probe);
    } catch (const CancellationError &) {
        end(true);
        co_return;
    } catch (...) {
        // A failure while cancelling counts as the cancellation.
        if (m_cancel.isCancelled()) {
            end(true);
            co_return;
        }
        m_failure = errorReply(std::current_exception()).sentence;
    }
    end(false);
}

void ExternalDatabaseConnectionCheck::end(bool cancelled)
{
    m_cancelled = cancelled;
    m_completion.finish();
}

QCoro::Task<> ExternalDatabaseConnectionCheck::wait()
{
    return m_completion.wait();
}

} // namespace kiv
