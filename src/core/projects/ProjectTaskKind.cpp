#include "core/projects/ProjectTaskKind.h"

namespace kiv::ProjectTaskKinds {

namespace {

struct Names
{
    ProjectTaskKind kind;
    const char *raw;
    const char *title;
    const char *symbol;
};

constexpr std::array<Names, 6> names{{
    {ProjectTaskKind::queue, "queue", "Queue Worker", "list.bullet.rectangle"},
    {ProjectTaskKind::scheduler, "scheduler", "Scheduler", "clock"},
    {ProjectTaskKind::reverb, "reverb", "Reverb", "antenna.radiowaves.left.and.right"},
    {ProjectTaskKind::frontend, "frontend", "Frontend Server", "hexagon"},
    {ProjectTaskKind::composerInstall, "composerInstall", "Install Composer Dependencies", "shippingbox"},
    {ProjectTaskKind::npmInstall, "npmInstall", "Install npm Dependencies", "shippingbox"},
}};

const Names &namesOf(ProjectTaskKind kind)
{
    return names.at(static_cast<std::size_t>(kind));
}

} // namespace

QString rawValue(ProjectTaskKind kind)
{
    return QString::fromLatin1(namesOf(kind).raw);
}

std::optional<ProjectTaskKind> fromRawValue(const QString &text)
{
    for (const Names &entry : names) {
        if (text == QLatin1String(entry.raw)) {
            return entry.kind;
        }
    }
    return std::nullopt;
}

QString title(ProjectTaskKind kind)
{
    return QString::fromLatin1(namesOf(kind).title);
}

QString symbol(ProjectTaskKind kind)
{
    return QString::fromLatin1(namesOf(kind).symbol);
}

bool needsNode(ProjectTaskKind kind)
{
    return kind == ProjectTaskKind::frontend || kind == ProjectTaskKind::npmInstall;
}

bool takesPort(ProjectTaskKind kind)
{
    return kind == ProjectTaskKind::reverb || kind == ProjectTaskKind::frontend;
}

} // namespace kiv::ProjectTaskKinds
