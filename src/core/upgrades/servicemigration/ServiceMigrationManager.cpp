#include "core/upgrades/servicemigration/ServiceMigrationManager.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <QRegularExpression>

#include "core/foundation/KIVError.h"
#include "core/services/engines/ServicePackageExecutionIdentity.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

/// The numbers of a release ("8.0.36") in order; other characters only separate them.
std::vector<qulonglong> releaseNumbers(const QString &release)
{
    static const QRegularExpression digits(u"[0-9]+"_s);
    std::vector<qulonglong> numbers;
    for (const QRegularExpressionMatch &match : digits.globalMatch(release)) {
        // A run too long for 64 bits counts as the largest value: releases are never that long.
        bool ok = false;
        const qulonglong value = match.captured().toULongLong(&ok);
        numbers.push_back(ok ? value : std::numeric_limits<qulonglong>::max());
    }
    return numbers;
}

} // namespace

ServiceMigrationManager::ServiceMigrationManager(ServiceManager *services,
                                                 PrebuiltServiceDownload::Configuration configuration,
                                                 QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_configuration(std::move(configuration))
{
    Q_ASSERT(services && "a migration works only through the service registry");
}

ServiceMigrationManager::~ServiceMigrationManager() = default;

bool ServiceMigrationManager::supports(ServiceKind kind)
{
    return kind == ServiceKind::postgresql || kind == ServiceKind::mysql || kind == ServiceKind::mariaDB;
}

bool ServiceMigrationManager::isNewerRelease(const QString &candidate, const QString &than)
{
    // Releases differ only in their numbers, so comparing the number lists orders them the way a
    // digit-aware text comparison does; a longer list with an equal start is the newer one.
    return releaseNumbers(candidate) > releaseNumbers(than);
}

void ServiceMigrationManager::setBusy(bool busy, const QString &operation)
{
    if (m_isBusy == busy && m_operation == operation) {
        return;
    }
    m_isBusy = busy;
    m_operation = operation;
    Q_EMIT changed();
}

void ServiceMigrationManager::setOperation(const QString &operation)
{
    setBusy(m_isBusy, operation);
}

void ServiceMigrationManager::setRecoveryDirectory(const QString &folder)
{
    if (m_recoveryDirectory == folder) {
        return;
    }
    m_recoveryDirectory = folder;
    Q_EMIT changed();
}

void ServiceMigrationManager::requireUnchangedPackage(
    const ExternalDatabaseClient::VerifiedRuntime &runtime) const
{
    if (runtime.fingerprint && runtime.package &&
        ServicePackageExecutionIdentity::snapshot(*runtime.package, runtime.servicesRoot) !=
            *runtime.fingerprint) {
        throw KIVError(
            u"The service package changed during this operation. Its client was not run. Try again."_s);
    }
}

QCoro::Task<ExternalDatabaseClient::VerifiedRuntime>
ServiceMigrationManager::verifiedRuntime(QString executable, ServiceKind kind, CancellationToken cancel) const
{
    QCoro::Task<ExternalDatabaseClient::VerifiedRuntime> verifying = ExternalDatabaseClient::verifiedRuntime(
        std::move(executable), kind, m_services->root().path(), m_configuration, std::move(cancel));
    co_return co_await std::move(verifying);
}

bool ServiceMigrationManager::isStillReviewable(const ServiceInstance &source) const
{
    const std::vector<ServiceInstance> &registered = m_services->instances();
    if (std::find(registered.begin(), registered.end(), source) == registered.end()) {
        return false;
    }
    const auto status = m_services->statuses().find(source.id);
    if (status != m_services->statuses().end() && (status->second.phase == ServiceStatus::Phase::running ||
                                                   status->second.phase == ServiceStatus::Phase::starting)) {
        return false;
    }
    return !m_services->isMaintaining(source);
}

void ServiceMigrationManager::requireRunning(const ServiceInstance &instance,
                                             const CancellationToken &cancel) const
{
    cancel.throwIfCancelled();
    const auto status = m_services->statuses().find(instance.id);
    if (status != m_services->statuses().end() && status->second.phase == ServiceStatus::Phase::running) {
        return;
    }
    const std::optional<QString> &reason = m_services->lastError();
    throw KIVError(reason && !reason->isEmpty() ? *reason
                                                : u"The temporary migration database could not start."_s);
}

} // namespace kiv
