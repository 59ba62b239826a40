#include "core/control/PHPUpdateState.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <QDateTime>
#include <QFile>

#include "core/control/PHPUpdateSelection.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SystemError.h"
#include "core/runtimechanges/RuntimeSiteWorkflow.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/Site.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

/// The file number, size and modification time of the item at `path` (a link itself, not its
/// target), joined by ":". Throws the platform's error when they cannot be read.
QString executableIdentity(const QString &path)
{
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        throwSystemError(errno, path);
    }
    const QDateTime modified = QDateTime::fromSecsSinceEpoch(status.st_mtim.tv_sec, Qt::UTC);
    return QString::number(status.st_ino) + QLatin1Char(':') + QString::number(status.st_size) +
           QLatin1Char(':') + modified.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss +0000"));
}

} // namespace

PHPUpdateState PHPUpdateState::capture(SiteManager &sites, const RuntimeManager &runtimes,
                                       const RuntimeInstallation &source,
                                       const std::optional<QString> &ignoringPath,
                                       bool includeExecutableIdentity)
{
    PHPUpdateState state;
    nlohmann::json installations = nlohmann::json::array();
    for (const RuntimeInstallation &installation :
         PHPUpdateSelection::confirmationInventory(runtimes.installations(), ignoringPath)) {
        installations.push_back(installation);
    }
    std::vector<Site> phpSites;
    std::copy_if(
        sites.sites().begin(), sites.sites().end(), std::back_inserter(phpSites),
        [](const Site &site) { return site.kind == SiteKind::php || site.kind == SiteKind::laravel; });
    std::stable_sort(phpSites.begin(), phpSites.end(), [](const Site &a, const Site &b) {
        return StoredJson::uuid(a.id) < StoredJson::uuid(b.id);
    });
    nlohmann::json siteStates = nlohmann::json::array();
    for (const Site &site : phpSites) {
        const std::optional<RuntimeProjectPin> pin = RuntimeSiteWorkflow::pin(site, RuntimeFamily::php);
        const SiteState run = sites.state(site);
        nlohmann::json entry{
            {"site", site},
            {"running", run.isRunning()},
            {"state", run.label()},
            {"stopRevision", StoredJson::uuid(sites.stopRevision(site))},
        };
        if (pin) {
            entry["pin"] = pin->version;
            if (pin->source) {
                entry["pinFile"] = *pin->source;
            }
        }
        siteStates.push_back(std::move(entry));
        state.sites.push_back(PHPUpdatePlanning::PlannedSite{
            site.id, site.name, pin ? std::optional<QString>(pin->version) : std::nullopt, run.isRunning()});
    }
    // Read in any case: a source executable that is gone fails the capture either way.
    const QString identity = executableIdentity(source.executablePath);
    state.json = nlohmann::json{
        {"installations", std::move(installations)},
        {"sites", std::move(siteStates)},
        {"executableIdentity", includeExecutableIdentity ? identity : QString()},
    };
    if (const std::optional<QUuid> revision = runtimes.defaultSelectionRevision(RuntimeFamily::php)) {
        state.json["defaultRevision"] = StoredJson::uuid(*revision);
    }
    return state;
}

QString PHPUpdateState::digest() const
{
    return PHPUpdateSelection::digest(json);
}

} // namespace kiv
