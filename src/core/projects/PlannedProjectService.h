#pragma once

#include <optional>

#include <QUuid>

#include "core/projects/ProjectServiceSpecification.h"

namespace kiv {

/// One declared service as a provisioning plan treats it: the instance it reuses or the port a
/// new one gets, and whether its engine must be downloaded first. Identity is the declaration's
/// `id`.
struct PlannedProjectService
{
    ProjectServiceSpecification specification;
    /// The bound instance's port, or the port chosen for a new instance; 1024 to 65534.
    int port = 0;
    /// The registered instance that is reused; none when a new one is created.
    std::optional<QUuid> existingInstanceID;
    /// The engine of the declared kind and version is not installed yet.
    bool needsInstall = false;

    const QString &id() const { return specification.id; }
    bool isNew() const { return !existingInstanceID.has_value(); }

    friend bool operator==(const PlannedProjectService &, const PlannedProjectService &) = default;
};

} // namespace kiv
