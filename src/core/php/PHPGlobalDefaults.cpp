#include "core/php/PHPGlobalDefaults.h"

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/php/InspectorPHPSettings.h"
#include "core/php/PHPConfiguration.h"

namespace kiv::PHPGlobalDefaults {

namespace {

const QString header = QStringLiteral("; KIV global PHP defaults. Per-version settings take precedence.\n");

} // namespace

const std::map<InspectorPHPSetting, QString> &recommended()
{
    static const std::map<InspectorPHPSetting, QString> values{
        {InspectorPHPSetting::memoryLimit, QStringLiteral("512M")},
        {InspectorPHPSetting::uploadMaximum, QStringLiteral("128M")},
        {InspectorPHPSetting::postMaximum, QStringLiteral("128M")},
        {InspectorPHPSetting::executionTimeout, QStringLiteral("60")},
    };
    return values;
}

QString path(const DataRoot &root)
{
    return DataRoot(canonicalPath(root.path())).phpDefaults() + QStringLiteral("/marlo.ini");
}

InspectorPHPSettingsSnapshot load(const DataRoot &root)
{
    const QString file = path(root);
    const QString folder = KIVPaths::ensureDirectory(parentPath(file));
    if (canonicalPath(folder) != folder) {
        throw KIVError(QStringLiteral(
            "The global PHP configuration folder was replaced. Restore it before continuing."));
    }
    if (!entryExists(file)) {
        PHPConfiguration::writePrivate(header.toUtf8(), file);
    }
    PHPConfiguration::boundedData(file);
    return InspectorPHPSettings::load(file);
}

} // namespace kiv::PHPGlobalDefaults
