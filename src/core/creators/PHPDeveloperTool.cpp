#include "core/creators/PHPDeveloperTool.h"

#include <nlohmann/json.hpp>

#include <QFileInfo>

#include "core/foundation/DataRoot.h"
#include "core/foundation/JsonQt.h"
#include "core/software/RuntimeProject.h"

namespace kiv::PHPDeveloperToolCatalog {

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

std::optional<PHPDeveloperTool> fromIdentifier(const QString &identifier)
{
    for (const PHPDeveloperTool tool : allCases) {
        if (PHPDeveloperToolCatalog::identifier(tool) == identifier) {
            return tool;
        }
    }
    return std::nullopt;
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
    std::optional<QString> found;
    // Every element must be a package record, also after the match: a damaged lock is no answer.
    for (const nlohmann::json &entry : document.at("packages").get_ref<const nlohmann::json::array_t &>()) {
        const QString name = entry.at("name").get<QString>();
        QString entryVersion = entry.at("version").get<QString>();
        if (!found && name == package) {
            if (entryVersion.startsWith(u'v')) {
                entryVersion.remove(0, 1);
            }
            found = entryVersion;
        }
    }
    return found;
}

std::optional<QString> installedVersion(PHPDeveloperTool tool, const DataRoot &root)
{
    const QString lock = directory(tool, root) + QStringLiteral("/composer.lock");
    // Existence follows links: a dangling link is no installation.
    if (!QFileInfo::exists(lock) || !QFileInfo::exists(executable(tool, root))) {
        return std::nullopt;
    }
    return version(RuntimeProject::read(lock, largestLockFile), packageName(tool));
}

} // namespace kiv::PHPDeveloperToolCatalog
