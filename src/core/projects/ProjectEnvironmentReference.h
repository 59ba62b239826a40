#pragma once

#include <optional>

#include <QString>

namespace kiv {

/// One connection fact of one service a project declares, as an environment value names it:
/// `${services.<service>.<field>}`.
struct ProjectEnvironmentReference
{
    QString service;
    QString field;

    /// The reference `value` spells as a whole, or none. Only the shape is looked at: whether the
    /// service is declared and offers the field is the manifest's question.
    static std::optional<ProjectEnvironmentReference> parse(const QString &value);

    friend bool operator==(const ProjectEnvironmentReference &,
                           const ProjectEnvironmentReference &) = default;
};

} // namespace kiv
