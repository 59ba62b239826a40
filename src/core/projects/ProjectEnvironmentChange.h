#pragma once

#include <QString>

namespace kiv {

/// One `.env` change a provisioning plan proposes, as the review shows it. Identity is `key`.
struct ProjectEnvironmentChange
{
    QString key;
    /// The new value as shown; for a secret a label that stands in for the value.
    QString proposed;
    /// The file assigns the key already, so its line is replaced.
    bool replacesExisting = false;
    /// The value is a credential and is never shown.
    bool isSecret = false;

    const QString &id() const { return key; }

    friend bool operator==(const ProjectEnvironmentChange &, const ProjectEnvironmentChange &) = default;
};

} // namespace kiv
