#include "app/model/AppModel.h"

#include <nlohmann/json.hpp>

#include <QDateTime>

#include "BuildSettings.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"
#include "core/inspector/InspectorCapture.h"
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

nlohmann::json AppModel::diagnosticsDocument(const QDateTime &now) const
{
    const std::vector<Site> &sites = m_sites->sites();
    const auto secured =
        std::count_if(sites.begin(), sites.end(), [](const Site &site) { return site.httpsEnabled; });
    nlohmann::json tools = nlohmann::json::array();
    const EnvironmentMap environment = currentEnvironment();
    for (const char *tool : {"caddy", "mkcert", "cloudflared"}) {
        const QString name = QString::fromLatin1(tool);
        tools.push_back(
            {{"tool", name},
             {"available", KIVPaths::executable(name, m_settings.root.bin(), environment).has_value()}});
    }
    return {
        {"schemaVersion", 1},
        {"generatedAt", now.toUTC().toString(Qt::ISODate)},
        {"appVersion", orUnknown(BuildSettings::productVersion)},
        {"build", orUnknown(BuildSettings::buildNumber)},
        // The key keeps its name across platforms; here it holds the distribution's name and version.
        {"macOS", OperatingSystemRelease::current()},
        {"runtimes", runtimeFacts(m_runtimes->installations())},
        {"sites", {{"total", sites.size()}, {"running", m_sites->runningCount()}, {"secured", secured}}},
        {"services", serviceFacts(*m_services)},
        {"routing",
         {{"gatewayRunning", m_localRouting->isRunning()},
          {"helperEnabled", m_localRouting->systemStatus().helperEnabled},
          {"systemReady", m_localRouting->isSystemReady()}}},
        {"capture",
         {{"listening", m_inspector->isListening()},
          {"paused", m_inspector->isPaused()},
          {"savedEvents", m_inspector->events().size()}}},
        {"tools", tools},
        {"excluded",
         {"Project names and file paths", "Credentials and tokens", "Environment variables",
          "Logs and error contents", "Mail and captured values", "Database contents"}},
    };
}

void AppModel::writeDiagnostics(const QString &path)
{
    try {
        // The user's own file, outside the data root: readable as any document they save.
        StoredJson::write(path, diagnosticsDocument(QDateTime::currentDateTimeUtc()), 0644);
    } catch (...) {
        setError(errorReply(std::current_exception()).sentence);
        return;
    }
    record(QStringLiteral("Exported diagnostics"), false);
}

} // namespace kiv
