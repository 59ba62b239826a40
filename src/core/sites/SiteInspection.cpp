// Project inspection of SiteDiscovery.
#include "core/sites/SiteDiscovery.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <QFile>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/sites/SiteDriverConfiguration.h"

namespace kiv::SiteDiscovery {

namespace {

/// A project's "package.json" larger than this is no package file anyone wrote by hand.
constexpr std::int64_t packageLimit = 1'048'576;

bool hasMarker(const QString &folder)
{
    for (const QString &marker : projectMarkers()) {
        if (entryExists(folder + QLatin1Char('/') + marker)) {
            return true;
        }
    }
    return false;
}

SiteKind kindWithout(const QString &folder)
{
    return entryExists(folder + QStringLiteral("/package.json")) ? SiteKind::node : SiteKind::staticSite;
}

} // namespace

const QStringList &projectMarkers()
{
    static const QStringList markers{
        QStringLiteral("package.json"),
        QStringLiteral("index.html"),
        QStringLiteral("index.htm"),
        QStringLiteral("kiv.json"),
        QStringLiteral("marlo.json"),
        SiteDriverConfiguration::filename,
        SiteDriverConfiguration::legacyFilename,
    };
    return markers;
}

bool looksLikeProject(const QString &folder)
{
    return driver(folder).has_value() || hasMarker(folder);
}

SiteKind kind(const QString &folder)
{
    const std::optional<SiteDriver> found = driver(folder);
    return found ? found->kind : kindWithout(folder);
}

std::map<QString, QString> nodeScripts(const QString &folder)
{
    try {
        const QByteArray bytes = BoundedFile::read(folder + QStringLiteral("/package.json"), packageLimit);
        const nlohmann::json document =
            nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, /*allow_exceptions=*/false);
        if (!document.is_object()) {
            return {};
        }
        const auto scripts = document.find("scripts");
        if (scripts == document.end() || !scripts->is_object()) {
            return {};
        }
        std::map<QString, QString> result;
        for (const auto &[name, command] : scripts->items()) {
            if (!command.is_string()) {
                return {};
            }
            result.emplace(QString::fromStdString(name), QString::fromStdString(command.get<std::string>()));
        }
        return result;
    } catch (const std::exception &) {
        return {};
    }
}

Inspection inspect(const QString &folder)
{
    Inspection inspection;
    inspection.driver = driver(folder);
    if (!inspection.driver && entryExists(SiteDriverConfiguration::file(folder))) {
        try {
            SiteDriverConfiguration::read(folder);
        } catch (const std::exception &error) {
            inspection.configurationError = describeError(error);
        }
    }
    inspection.isProject = inspection.driver.has_value() || hasMarker(folder);
    inspection.kind = inspection.driver ? inspection.driver->kind : kindWithout(folder);
    return inspection;
}

} // namespace kiv::SiteDiscovery
