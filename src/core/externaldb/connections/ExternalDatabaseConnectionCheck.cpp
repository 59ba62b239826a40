#include "core/externaldb/connections/ExternalDatabaseConnectionCheck.h"

#include "core/externaldb/connections/ExternalDatabaseManager.h"

namespace kiv {

ExternalDatabaseConnectionCheck::ExternalDatabaseConnectionCheck(ExternalDatabaseManager *connections,
                                                                 ExternalDatabaseConnection connection,
                                                                 CancellationToken cancel)
    : Run(std::move(cancel))
    , m_connections(connections)
    , m_connection(std::move(connection))
{}

ExternalDatabaseConnectionCheck::~ExternalDatabaseConnectionCheck() = default;

QCoro::Task<> ExternalDatabaseConnectionCheck::work()
{
    setProgressText(QStringLiteral("Checking connection…"));
    QCoro::Task<std::optional<QString>> reading = m_connections->password(m_connection);
    const std::optional<QString> password = co_await std::move(reading);
    cancellation().throwIfCancelled();
    if (!password) {
        m_needsPassword = true;
        co_return;
    }
    m_password = password;
    reportProgress();
    ExternalDatabaseProbe probe = co_await m_connections->test(m_connection, *password, cancellation());
    cancellation().throwIfCancelled();
    m_probe = std::move(probe);
}

} // namespace kiv
