#pragma once

#include <cstdint>
#include <optional>

#include <QString>
#include <QUuid>

#include "core/projects/ProjectTaskKind.h"

namespace kiv {

/// The latest run of one developer command of one site: running, ended by itself with a status,
/// or stopped.
struct ProjectTask
{
    /// The site's identifier in upper-case text, "-", and the kind's raw value.
    QString id;
    QUuid siteID;
    ProjectTaskKind kind = ProjectTaskKind::queue;
    bool isRunning = false;
    /// The termination status of a run that ended by itself; none while running and after a stop.
    std::optional<std::int32_t> exitCode;
    QString logPath;
    /// The port a Reverb or front-end run listens on; none for the other kinds.
    std::optional<int> port;

    bool operator==(const ProjectTask &) const = default;

    /// The identifier of the task of `siteID` and `kind`.
    static QString identifier(const QUuid &siteID, ProjectTaskKind kind);
};

} // namespace kiv
