#pragma once

#include <optional>
#include <vector>

#include <QString>

#include "core/software/RuntimeFamily.h"
#include "core/software/RuntimeInstallation.h"
#include "core/software/RuntimeRelease.h"

namespace kiv {

/// One release line of a family (8.4 for PHP, 22 for Node.js) as the runtime pages list it: the
/// managed runtimes installed in it and the release of it to offer. External runtimes never
/// appear in a line.
struct RuntimeVersionLine
{
    RuntimeFamily family = RuntimeFamily::php;
    QString lineLabel;
    std::vector<RuntimeInstallation> installed; ///< newest first
    /// Classified; none when the line has no release or the newest installed runtime is newer.
    std::optional<RuntimeRelease> availableRelease;

    /// "<family>-<line>".
    QString id() const;
    const RuntimeInstallation *primaryInstallation() const;
    std::vector<RuntimeInstallation> olderInstallations() const;
    const RuntimeInstallation *defaultInstallation() const;
    /// The available release when it is not installed yet.
    std::optional<RuntimeRelease> actionRelease() const;

    /// The family's lines over its managed installations and the given releases, newest line
    /// first (runs of digits compared by value, so 8.10 before 8.9 and 22 before 9).
    static std::vector<RuntimeVersionLine> make(RuntimeFamily family,
                                                const std::vector<RuntimeInstallation> &installations,
                                                const std::vector<RuntimeRelease> &releases);

    friend bool operator==(const RuntimeVersionLine &, const RuntimeVersionLine &) = default;
};

} // namespace kiv
