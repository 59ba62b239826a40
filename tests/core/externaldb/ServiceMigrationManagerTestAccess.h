#pragma once

#include "core/externaldb/connections/ExternalDatabasePostgresAuthPolicy.h"
#include "core/externaldb/copy/ExternalDatabaseAccountHandoff.h"
#include "core/upgrades/servicemigration/ServiceMigrationManager.h"

namespace kiv {

/// The migration's private steps, for the tests that run them one by one.
struct ServiceMigrationManagerTestAccess
{
    static void requireRunning(const ServiceMigrationManager &manager, const ServiceInstance &instance,
                               const CancellationToken &cancel = {})
    {
        manager.requireRunning(instance, cancel);
    }
    static QCoro::Task<ExternalDatabasePostgresAuthPolicy>
    inspectPostgresAuthentication(ServiceMigrationManager &manager, ServiceInstance source,
                                  ExternalDatabaseClient::VerifiedRuntime runtime,
                                  CancellationToken cancel = {})
    {
        return manager.inspectPostgresAuthentication(std::move(source), std::move(runtime),
                                                     std::move(cancel));
    }
    static QCoro::Task<ExternalDatabaseAccountHandoff>
    inspectMySQLAccounts(ServiceMigrationManager &manager, ServiceInstance source,
                         ExternalDatabaseClient::VerifiedRuntime runtime, CancellationToken cancel = {})
    {
        return manager.inspectMySQLAccounts(std::move(source), std::move(runtime), std::move(cancel));
    }
    static QCoro::Task<ExternalDatabaseClient::VerifiedRuntime>
    verifiedRuntime(const ServiceMigrationManager &manager, QString executable, ServiceKind kind)
    {
        return manager.verifiedRuntime(std::move(executable), kind, {});
    }
};

} // namespace kiv
