#include "core/upgrades/servicemigration/ServiceMigrationManager.h"

#include <QPointer>

#include "core/externaldb/connections/DatabaseServerRelease.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/PerceivedText.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

using namespace Qt::StringLiterals;

namespace {

const QString notStopped = u"Stop this SQL service before reviewing a version migration."_s;
const QString badChoices = u"Choose a name, an available version, and an unused destination port."_s;

bool portIsRegistered(const ServiceManager &services, int port)
{
    for (const ServiceInstance &instance : services.instances()) {
        if (instance.port == port || instance.secondaryPort == port) {
            return true;
        }
    }
    return false;
}

} // namespace

QCoro::Task<ServiceMigrationReview> ServiceMigrationManager::review(ServiceInstance source, QString version,
                                                                    QString name, int port,
                                                                    CancellationToken cancel)
{
    if (m_isBusy || !supports(source.kind) || !isStillReviewable(source) || m_services->isStopping(source)) {
        throw KIVError(notStopped);
    }
    const QString trimmedName = name.trimmed();
    if (!versions(source.kind).contains(version) || port < 1024 || port > 65534 || trimmedName.isEmpty() ||
        PerceivedText::length(name) > 80 || portIsRegistered(*m_services, port) ||
        ServiceManager::portIsOpen(port)) {
        throw KIVError(badChoices);
    }
    const std::optional<QString> sourceBinary = m_services->executable(source);
    const std::optional<QString> destinationBinary = m_services->executable(source.kind, version);
    if (!sourceBinary || !destinationBinary) {
        throw KIVError(u"Install both source and destination server versions before reviewing migration."_s);
    }

    QPointer<ServiceMigrationManager> self(this);
    setBusy(true, u"Checking database versions…"_s);
    ServiceMigrationReview made;
    try {
        // One after the other: each check may refuse before the next program runs.
        QCoro::Task<ExternalDatabaseClient::VerifiedRuntime> verifyingSource =
            verifiedRuntime(*sourceBinary, source.kind, cancel);
        const ExternalDatabaseClient::VerifiedRuntime sourceRuntime = co_await std::move(verifyingSource);
        QCoro::Task<ExternalDatabaseClient::VerifiedRuntime> verifyingDestination =
            verifiedRuntime(*destinationBinary, source.kind, cancel);
        const ExternalDatabaseClient::VerifiedRuntime destinationRuntime =
            co_await std::move(verifyingDestination);
        if (!self) {
            throw CancellationError();
        }
        requireUnchangedPackage(sourceRuntime);
        requireUnchangedPackage(destinationRuntime);
        QCoro::Task<QString> probingSource = DatabaseServerRelease::of(sourceRuntime.executable, cancel);
        const QString sourceRelease = co_await std::move(probingSource);
        QCoro::Task<QString> probingDestination =
            DatabaseServerRelease::of(destinationRuntime.executable, cancel);
        const QString destinationRelease = co_await std::move(probingDestination);
        if (!self) {
            throw CancellationError();
        }
        if (!isNewerRelease(destinationRelease, sourceRelease)) {
            throw KIVError(
                u"Choose a newer installed release of the same engine. Downgrades and cross-engine "
                u"imports require the database vendor's tools."_s);
        }
        if (!isStillReviewable(source)) {
            throw KIVError(u"The source changed while checking versions. Review it again."_s);
        }
        made = ServiceMigrationReview{
            .id = QUuid::createUuid(),
            .source = source,
            .destinationVersion = version,
            .destinationName = trimmedName,
            .destinationPort = port,
            .sourceRelease = sourceRelease,
            .destinationRelease = destinationRelease,
            .sourceBinary = canonicalPath(*sourceBinary),
            .destinationBinary = canonicalPath(*destinationBinary),
        };
    } catch (...) {
        if (self) {
            setBusy(false, QString());
        }
        throw;
    }
    setBusy(false, QString());
    co_return made;
}

} // namespace kiv
