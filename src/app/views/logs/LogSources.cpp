#include "app/views/logs/LogSources.h"

#include <set>

#include <QDir>
#include <QFileInfo>

#include "core/inspector/InspectorLogs.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"

namespace kiv::LogSources {

namespace {

std::vector<LogSource> withoutRepeats(std::vector<LogSource> sources)
{
    std::set<QString> seen;
    std::vector<LogSource> kept;
    for (LogSource &source : sources) {
        if (seen.insert(source.path).second) {
            kept.push_back(std::move(source));
        }
    }
    return kept;
}

} // namespace

std::vector<LogSource> explicitSources(SiteManager &sites, ServiceManager &services,
                                       const std::vector<QString> &opened)
{
    std::vector<LogSource> sources;
    for (const Site &site : sites.sites()) {
        sources.push_back({sites.root().siteLog(site.id), site.name + QStringLiteral(" · Server")});
        if (const std::optional<SiteDriver> driver = sites.driver(site)) {
            for (const QString &relative : driver->logPaths) {
                sources.push_back(
                    {QDir(site.path).filePath(relative), site.name + QStringLiteral(" · ") + relative});
            }
        }
    }
    for (const ServiceInstance &instance : services.instances()) {
        sources.push_back(
            {QDir(services.root().serviceFolder(instance.id)).filePath(QStringLiteral("service.log")),
             instance.name + QStringLiteral(" · Service")});
    }
    for (const QString &path : opened) {
        sources.push_back({path, QFileInfo(path).fileName()});
    }
    return withoutRepeats(std::move(sources));
}

std::vector<LogSource> directories(SiteManager &sites)
{
    std::vector<LogSource> folders;
    for (const Site &site : sites.sites()) {
        folders.push_back({QDir(site.path).filePath(QStringLiteral("storage/logs")), site.name});
    }
    return folders;
}

std::vector<LogSource> discover(const std::vector<LogSource> &explicitSources,
                                const std::vector<LogSource> &directories)
{
    std::vector<LogSource> sources = explicitSources;
    for (const LogSource &folder : directories) {
        const QStringList files = InspectorLogs::files(folder.path);
        for (int at = 0; at < files.size() && at < mostFilesPerFolder; ++at) {
            sources.push_back(
                {files[at], folder.label + QStringLiteral(" · ") + QFileInfo(files[at]).fileName()});
        }
    }
    return withoutRepeats(std::move(sources));
}

} // namespace kiv::LogSources
