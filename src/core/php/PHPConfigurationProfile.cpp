#include "core/php/PHPConfigurationProfile.h"

#include <QStringList>

#include "core/foundation/CanonicalPath.h"

namespace kiv {

QString PHPConfigurationProfile::iniPath() const
{
    return directory + QStringLiteral("/php.ini");
}

QString PHPConfigurationProfile::scanDirectory() const
{
    return directory + QStringLiteral("/conf.d");
}

QString PHPConfigurationProfile::extensionsDirectory() const
{
    return directory + QStringLiteral("/extensions");
}

QString PHPConfigurationProfile::settingsDirectory() const
{
    return directory + QStringLiteral("/settings");
}

QString PHPConfigurationProfile::settingsPath() const
{
    return settingsDirectory() + QStringLiteral("/marlo.ini");
}

QString PHPConfigurationProfile::globalSettingsDirectory() const
{
    return parentPath(parentPath(directory)) + QStringLiteral("/defaults");
}

EnvironmentMap PHPConfigurationProfile::environment() const
{
    const QStringList scanned{scanDirectory(), extensionsDirectory(), globalSettingsDirectory(),
                              settingsDirectory()};
    return {
        {QStringLiteral("PHPRC"), iniPath()},
        {QStringLiteral("PHP_INI_SCAN_DIR"), scanned.join(QLatin1Char(':'))},
    };
}

} // namespace kiv
