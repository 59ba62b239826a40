#pragma once

#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QUuid>

#include "core/projects/PlannedProjectService.h"
#include "core/projects/ProjectEnvironmentChange.h"
#include "core/projects/ProjectEnvironmentSnapshot.h"
#include "core/projects/ProjectManifest.h"
#include "core/services/instances/ServiceInstance.h"
#include "core/sites/Site.h"

namespace kiv {

/// What provisioning a project would do, as a person reviews it, together with everything it was
/// computed from: carrying it out first proves all of that unchanged. An immutable value without
/// expiry; a plan that no longer matches is never repaired, the user previews again.
struct ProjectProvisioningPlan
{
    QUuid id;
    Site site;
    ProjectManifest manifest;
    /// One entry per declared service, in the manifest's order.
    std::vector<PlannedProjectService> services;
    /// Only the keys whose value would change, by key; secrets masked.
    std::vector<ProjectEnvironmentChange> environmentChanges;
    /// The `.env` as read for the plan; the empty snapshot when the manifest has no entries.
    ProjectEnvironmentSnapshot environmentSnapshot;
    /// The whole service registry when the plan was made.
    std::vector<ServiceInstance> serviceSnapshot;
    /// The bindings file's exact bytes; none when it did not exist.
    std::optional<QByteArray> bindingsSnapshot;
    /// The site's folder with symbolic links resolved.
    QString project;

    /// Carrying the plan out replaces values the `.env` already has.
    bool requiresOverwriteApproval() const
    {
        for (const ProjectEnvironmentChange &change : environmentChanges) {
            if (change.replacesExisting) {
                return true;
            }
        }
        return false;
    }
    /// Carrying the plan out downloads engines.
    bool requiresInstall() const
    {
        for (const PlannedProjectService &service : services) {
            if (service.needsInstall) {
                return true;
            }
        }
        return false;
    }
};

} // namespace kiv
