#pragma once

#include <optional>

#include <QString>
#include <QUuid>

#include "core/packages/services/ServiceInstallationProgress.h"
#include "core/services/instances/ServiceInstance.h"

namespace kiv {

/// A newer engine package offered to one instance; kept in memory only.
struct ServiceRuntimeUpdate
{
    QString currentVersion;
    QString availableVersion;
    QString packageID;

    /// Another build of the version already in use.
    bool isBuildUpdate() const { return currentVersion == availableVersion; }

    friend bool operator==(const ServiceRuntimeUpdate &, const ServiceRuntimeUpdate &) = default;
};

/// How the update of one instance ended.
struct ServiceRuntimeUpdateResult
{
    enum class Outcome
    {
        updated,
        upToDate,
        skipped,
        cancelled,
        failed,
    };

    QUuid instanceID;
    Outcome outcome = Outcome::failed;
    std::optional<QString> previousVersion;
    std::optional<QString> installedVersion;
    std::optional<QString> packageID;
    std::optional<QString> message;

    bool succeeded() const { return outcome == Outcome::updated || outcome == Outcome::upToDate; }

    friend bool operator==(const ServiceRuntimeUpdateResult &, const ServiceRuntimeUpdateResult &) = default;
};

/// "updated", "upToDate", "skipped", "cancelled", "failed".
QString rawValue(ServiceRuntimeUpdateResult::Outcome outcome);
std::optional<ServiceRuntimeUpdateResult::Outcome> updateOutcomeFromRawValue(const QString &rawValue);

/// The update state of one instance as the update list shows it.
struct ServiceRuntimeUpdateStatus
{
    ServiceInstance instance;
    std::optional<QString> currentVersion;
    std::optional<ServiceRuntimeUpdate> offer;
    bool isBusy = false;
    std::optional<ServiceInstallationProgress> progress;
    std::optional<QString> error;
    std::optional<QString> blockedReason;

    bool canRun() const { return offer && !isBusy && !blockedReason; }

    friend bool operator==(const ServiceRuntimeUpdateStatus &, const ServiceRuntimeUpdateStatus &) = default;
};

} // namespace kiv
