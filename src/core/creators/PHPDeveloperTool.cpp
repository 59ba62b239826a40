#include "core/creators/PHPDeveloperTool.h"

#include <nlohmann/json.hpp>

#include "core/foundation/DataRoot.h"
#include "core/foundation/JsonQt.h"

namespace kiv::PHPDeveloperTools {

QString identifier(PHPDeveloperTool tool)
{
    switch (tool) {
    case PHPDeveloperTool::laravel:
        return QStringLiteral("laravel");
    case PHPDeveloperTool::cpx:
        return QStringLiteral("cpx");
    }
    Q_UNREACHABLE();
}

QString title(PHPDeveloperTool tool)
{
    switch (tool) {
    case PHPDeveloperTool::laravel:
        return QStringLiteral("Laravel Installer");
    case PHPDeveloperTool::cpx:
        return QStringLiteral("CPX");
    }
    Q_UNREACHABLE();
}

QString packageName(PHPDeveloperTool tool)
{
    switch (tool) {
    case PHPDeveloperTool::laravel:
        return QStringLiteral("laravel/installer");
    case PHPDeveloperTool::cpx:
        return QStringLiteral("cpx/cpx");
    }
    Q_UNREACHABLE();
}

QString directory(PHPDeveloperTool tool, const DataRoot &root)
{
    return root.tools() + QStringLiteral("/developer/") + identifier(tool);
}

QString executable(PHPDeveloperTool tool, const DataRoot &root)
{
    return directory(tool, root) + QStringLiteral("/vendor/bin/") + identifier(tool);
}

std::optional<QString> version(const QByteArray &composerLock, const QString &package)
{
    const nlohmann::json document = nlohmann::json::parse(composerLock.begin(), composerLock.end());
    for (const nlohmann::json &entry : document.at("packages")) {
        if (entry.at("name").get<QString>() == package) {
            QString found = entry.at("version").get<QString>();
            if (found.startsWith(u'v')) {
                found.remove(0, 1);
            }
            return found;
        }
    }
    return std::nullopt;
}

} // namespace kiv::PHPDeveloperTools
