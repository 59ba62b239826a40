#pragma once

#include <array>
#include <optional>

#include <QString>

namespace kiv {

/// The developer commands KIV runs for a project folder: three Laravel workers, the Vite dev
/// server and the two one-shot dependency installs.
enum class ProjectTaskKind
{
    queue,
    scheduler,
    reverb,
    frontend,
    composerInstall,
    npmInstall
};

namespace ProjectTaskKinds {

/// Every kind, in the order pages list them.
inline constexpr std::array<ProjectTaskKind, 6> allCases{
    ProjectTaskKind::queue,    ProjectTaskKind::scheduler,       ProjectTaskKind::reverb,
    ProjectTaskKind::frontend, ProjectTaskKind::composerInstall, ProjectTaskKind::npmInstall,
};

/// The stored word of a kind ("queue" ... "npmInstall"), also its identifier.
QString rawValue(ProjectTaskKind kind);
/// The kind whose raw value is exactly `text` (case matters); nothing for any other text.
std::optional<ProjectTaskKind> fromRawValue(const QString &text);
/// The name pages and replies show.
QString title(ProjectTaskKind kind);
/// The name of the symbol image shown beside the title.
QString symbol(ProjectTaskKind kind);
/// True for the kinds that run under Node.js (the others run under PHP).
bool needsNode(ProjectTaskKind kind);
/// True for the kinds that listen on a port (Reverb and the front-end server).
bool takesPort(ProjectTaskKind kind);

} // namespace ProjectTaskKinds

} // namespace kiv
