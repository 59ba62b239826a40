#pragma once

#include <QString>

namespace kiv {

/// One setting in which a site and a project manifest differ, as an import review lists it.
/// `field` is the setting's label and identifies the row; a list holds each label at most once.
struct ProjectManifestChange
{
    QString field;
    QString current;
    QString proposed;

    const QString &id() const { return field; }

    friend bool operator==(const ProjectManifestChange &, const ProjectManifestChange &) = default;
};

} // namespace kiv
