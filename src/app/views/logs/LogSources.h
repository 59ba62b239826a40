#pragma once

#include <vector>

#include <QString>

namespace kiv {

class ServiceManager;
class SiteManager;

/// One readable log the logs browser offers.
struct LogSource
{
    QString path;
    QString label;
    bool operator==(const LogSource &) const = default;
};

/// The logs that matter for local work: each site's server log and its driver's declared logs,
/// each service's log, the files the user opened, and the `.log` files of each site's
/// `storage/logs` folder.
namespace LogSources {

/// The most files one `storage/logs` folder offers: the highest names.
inline constexpr int mostFilesPerFolder = 60;

/// The sites' and services' own logs, then `opened`, without repeated paths. Path arithmetic
/// only, so it is cheap on the main thread.
std::vector<LogSource> explicitSources(SiteManager &sites, ServiceManager &services,
                                       const std::vector<QString> &opened);
/// Each site's `storage/logs` folder, labelled with the site's name.
std::vector<LogSource> directories(SiteManager &sites);
/// `explicitSources` followed by the files found in `directories`, without repeated paths. Lists
/// folders; any thread.
std::vector<LogSource> discover(const std::vector<LogSource> &explicitSources,
                                const std::vector<LogSource> &directories);

} // namespace LogSources
} // namespace kiv
