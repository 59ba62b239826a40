#include "app/model/AppDiagnostics.h"

#include <nlohmann/json.hpp>

#include <QDateTime>

#include "BuildSettings.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"
#include "core/inspector/InspectorCapture.h"
#include "core/routing/LocalRoutingManager.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"
#include "core/software/RuntimeFamily.h"
#include "core/software/ServiceKind.h"
#include "platform/host/OperatingSystemRelease.h"

namespace kiv {

namespace {

QString orUnknown(const char *value)
{
    const QString text = QString::fromUtf8(value);
    return text.isEmpty() ? QStringLiteral("unknown") : text;
}

nlohmann::json runtimeFacts(const std::vector<RuntimeInstallation> &installations)
{
    // The executable path is left out: it names the user's folders.
    nlohmann::json list = nlohmann::json::array();
    for (const RuntimeInstallation &installation : installations) {
        list.push_back({
            {"family", rawValue(installation.family)},
            {"version", installation.version},
            {"source", installation.source},
            {"default", installation.isDefault ? "true" : "false"},
        });
    }
    return list;
}

nlohmann::json serviceFacts(const ServiceManager &services)
{
    // Names, identifiers, ports and credentials stay out: only what kind runs in which version.
    nlohmann::json list = nlohmann::json::array();
    for (const ServiceInstance &instance : services.instances()) {
        const auto status = services.statuses().find(instance.id);
        list.push_back({
            {"kind", rawValue(instance.kind)},
            {"version", instance.version},
            {"running", status != services.statuses().end() && status->second.isRunning()},
            {"automatic", instance.autoStart},
        });
    }
    return list;
}

} // namespace

AppDiagnostics::AppDiagnostics(Context context)
    : m_context(std::move(context))
{}

nlohmann::json AppDiagnostics::document(const QDateTime &now) const
{
    const std::vector<Site> &sites = m_context.sites->sites();
    const auto secured =
        std::count_if(sites.begin(), sites.end(), [](const Site &site) { return site.httpsEnabled; });
    nlohmann::json tools = nlohmann::json::array();
    const EnvironmentMap environment = currentEnvironment();
    for (const char *tool : {"caddy", "mkcert", "cloudflared"}) {
        const QString name = QString::fromLatin1(tool);
        tools.push_back({{"tool", name},
                         {"available", KIVPaths::executable(name, m_context.bin, environment).has_value()}});
    }
    return {
        {"schemaVersion", 1},
        {"generatedAt", now.toUTC().toString(Qt::ISODate)},
        {"appVersion", orUnknown(BuildSettings::productVersion)},
        {"build", orUnknown(BuildSettings::buildNumber)},
        // The key keeps its name across platforms; here it holds the distribution's name and version.
        {"macOS", OperatingSystemRelease::current()},
        {"runtimes", runtimeFacts(m_context.runtimes->installations())},
        {"sites",
         {{"total", sites.size()}, {"running", m_context.sites->runningCount()}, {"secured", secured}}},
        {"services", serviceFacts(*m_context.services)},
        {"routing",
         {{"gatewayRunning", m_context.localRouting->isRunning()},
          {"helperEnabled", m_context.localRouting->systemStatus().helperEnabled},
          {"systemReady", m_context.localRouting->isSystemReady()}}},
        {"capture",
         {{"listening", m_context.inspector->isListening()},
          {"paused", m_context.inspector->isPaused()},
          {"savedEvents", m_context.inspector->events().size()}}},
        {"tools", tools},
        {"excluded",
         {"Project names and file paths", "Credentials and tokens", "Environment variables",
          "Logs and error contents", "Mail and captured values", "Database contents"}},
    };
}

void AppDiagnostics::write(const QString &path) const
{
    // The user's own file, outside the data root: readable as any document they save.
    StoredJson::write(path, document(QDateTime::currentDateTimeUtc()), 0644);
}

} // namespace kiv
