#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QString>

#include "core/software/RuntimeInstallation.h"
#include "core/software/RuntimeRelease.h"

namespace kiv {

struct PHPUpdateCommand;

/// The one installed, managed PHP a patch update replaces and the one release that replaces it,
/// chosen with every refusal a PHP update has: ambiguous or external installations, another
/// line, a stable PHP moving to a preview, a downgrade. Pure functions of their inputs.
struct PHPUpdateSelection
{
    RuntimeInstallation source; ///< the installed, managed PHP the update replaces
    /// The chosen release with `isUpdate` set to the opposite of `isInstalled` and
    /// `updateFromVersion` set to the source's version.
    RuntimeRelease release;

    /// Chooses from a validated command (only `source` and `target` are read), the installations
    /// of every family in discovery order, the candidate releases in catalogue order and the data
    /// root. Throws KIVError with the refusal's sentence.
    static PHPUpdateSelection resolve(const PHPUpdateCommand &command,
                                      const std::vector<RuntimeInstallation> &installations,
                                      const std::vector<RuntimeRelease> &releases, const QString &root);

    /// The PHP installations a confirmation covers, ordered by executable path: every PHP
    /// installation except a managed one at `ignoringNewPath`.
    static std::vector<RuntimeInstallation>
    confirmationInventory(const std::vector<RuntimeInstallation> &installations,
                          const std::optional<QString> &ignoringNewPath);

    /// The SHA-256 of the record's compact JSON text (keys sorted at every level, forward slashes
    /// escaped), as 64 lower-case hexadecimal characters.
    static QString digest(const nlohmann::json &record);

    /// "<root>/runtimes/php/<version>/bin/php", standardised: where KIV installs that version.
    static QString managedExecutable(const QString &root, const QString &version);

    friend bool operator==(const PHPUpdateSelection &, const PHPUpdateSelection &) = default;
};

} // namespace kiv
