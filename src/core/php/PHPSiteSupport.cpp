#include "core/php/PHPSiteSupport.h"

#include <nlohmann/json.hpp>

#include "core/foundation/DataRoot.h"
#include "core/foundation/KIVPaths.h"
#include "core/php/PHPConfiguration.h"
#include "core/php/PHPConfigurationProfile.h"
#include "core/php/PHPFPMConfiguration.h"
#include "core/profiling/InspectorSPX.h"
#include "core/profiling/PhpStormBreakpointMonitor.h"

namespace kiv::PHPSiteSupport {

namespace {

QCoro::Task<EnvironmentMap> prepareProfile(QString php, QString root,
                                           PrebuiltPHPDownload::Configuration phpPackages)
{
    const PHPConfigurationProfile profile =
        co_await PHPConfiguration::prepare(php, DataRoot(root), std::move(phpPackages));
    co_return profile.environment();
}

// The site drops its watch when it stops; the routing marker must go with it, or requests would
// keep reaching the debug pool of a site that no longer watches its breakpoints.
class BreakpointWatch final : public QObject
{
public:
    BreakpointWatch(const QString &project, const QString &marker,
                    std::function<void(const SiteBreakpointSnapshot &)> onChange)
        : m_monitor(project, marker)
    {
        m_monitor.onChange = [onChange = std::move(onChange)](const PhpStormBreakpointSnapshot &snapshot) {
            if (onChange)
                onChange(SiteBreakpointSnapshot{int(snapshot.count), snapshot.message});
        };
        m_monitor.start();
    }
    ~BreakpointWatch() override { m_monitor.stop(); }

private:
    PhpStormBreakpointMonitor m_monitor;
};

} // namespace

SitePHPSupport make(PrebuiltPHPDownload::Configuration phpPackages)
{
    SitePHPSupport support;
    support.prepareProfile = [phpPackages = std::move(phpPackages)](QString php, QString root) {
        return prepareProfile(std::move(php), std::move(root), phpPackages);
    };
    support.fpmExecutable = [](const QString &php) { return PHPFPMConfiguration::executable(php); };
    support.workspace = [](const Site &site, const QUuid &generation) {
        return PHPFPMConfiguration::workspace(site, generation);
    };
    support.pool = [](const QString &socket, const QString &pid, int workers, bool onDemand,
                      const EnvironmentMap &environment) {
        // Only the main pool bounds a request: the debug pool waits in breakpoints.
        const std::optional<int> timeout =
            onDemand ? std::nullopt : std::optional<int>(PHPFPMConfiguration::mainPoolRequestTimeoutSeconds);
        return PHPFPMConfiguration::pool(
            socket, pid, workers, onDemand,
            PHPFPMConfiguration::workerVariables(environment, KIVPaths::processEnvironment()), timeout);
    };
    support.gateway = [](const Site &site, const QString &socket, const QString &router,
                         const std::optional<QString> &debugSocket, const std::optional<QString> &marker,
                         const nlohmann::json &headerHandlers) {
        return PHPFPMConfiguration::caddy(site, socket, router, debugSocket, marker, headerHandlers);
    };
    support.router = [] { return PHPFPMConfiguration::router(); };
    support.healthPath = [](const Site &site) { return PHPFPMConfiguration::healthPath(site); };
    support.spxArguments = [](const QString &root, const QUuid &site, const QString &extension) {
        return InspectorSPX::webArguments(DataRoot(root), site, extension);
    };
    support.breakpointMonitor =
        [](const QString &project, const QString &marker,
           std::function<void(const SiteBreakpointSnapshot &)> onChange) -> std::unique_ptr<QObject> {
        return std::make_unique<BreakpointWatch>(project, marker, std::move(onChange));
    };
    return support;
}

} // namespace kiv::PHPSiteSupport
