#pragma once

#include <QString>

#include "core/foundation/EnvironmentMap.h"

namespace kiv {

/// The prepared configuration profile of one PHP executable: a private folder under
/// `<root>/php/configurations` holding a copy of the runtime's ini files, the extension files KIV
/// manages and the user's settings file. A plain value; the members below are path arithmetic
/// and touch no disk.
struct PHPConfigurationProfile
{
    QString directory;  ///< `<resolved root>/php/configurations/<sha256 of executable>`, no trailing "/"
    QString executable; ///< the PHP executable with links resolved; the profile belongs to this path
    QString version;    ///< PHP_VERSION when the profile was made

    QString iniPath() const;             ///< `php.ini`
    QString scanDirectory() const;       ///< `conf.d`
    QString extensionsDirectory() const; ///< `extensions`
    QString settingsDirectory() const;   ///< `settings`
    QString settingsPath() const;        ///< `settings/marlo.ini`
    /// `<root>/php/defaults`, shared by every profile of the data root.
    QString globalSettingsDirectory() const;

    /// Exactly `PHPRC` (the profile's php.ini) and `PHP_INI_SCAN_DIR`: `conf.d`, `extensions`,
    /// the global defaults and `settings`, in this order, so the user's settings are read last
    /// and win over the global defaults, which win over everything copied from the runtime.
    EnvironmentMap environment() const;

    friend bool operator==(const PHPConfigurationProfile &, const PHPConfigurationProfile &) = default;
};

} // namespace kiv
