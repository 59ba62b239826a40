// Between a site record and a project manifest: making, refreshing, applying and comparing.
#include "core/projects/ProjectManifest.h"

#include <sys/stat.h>

#include <QFile>
#include <QStringList>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/serving/SiteResponsePolicy.h"
#include "core/sites/DocumentRootPolicy.h"
#include "core/sites/Site.h"

namespace kiv {

namespace {

/// The lowest schema version that holds what the manifest carries.
std::int64_t lowestSchemaVersion(const ProjectManifest &manifest)
{
    if (manifest.network) {
        return 3;
    }
    if (!manifest.services.empty() || !manifest.environment.empty() || !manifest.responseHeaders.empty() ||
        manifest.directoryListing) {
        return 2;
    }
    return 1;
}

void copySiteFields(ProjectManifest &manifest, const Site &site)
{
    manifest.name = site.name;
    manifest.phpVersion = site.phpVersion;
    manifest.nodeVersion = site.nodeVersion;
    manifest.group = site.group;
    manifest.customDocumentRoot = site.customDocumentRoot;
    manifest.frontController = site.frontController;
    manifest.nodeScript = site.nodeScript;
    manifest.spaFallback = site.spaFallback;
    manifest.responseHeaders = site.responseHeaders;
    manifest.directoryListing = site.directoryListing;
}

bool isFolder(const QString &path)
{
    struct stat status = {};
    return stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

QString orText(const std::optional<QString> &value, const char *absent)
{
    return value.value_or(QString::fromLatin1(absent));
}

QString onOff(bool on)
{
    return on ? QStringLiteral("On") : QStringLiteral("Off");
}

QString headerSummary(const std::map<QString, QString> &headers)
{
    if (headers.empty()) {
        return QStringLiteral("None");
    }
    QStringList lines;
    for (const auto &[name, value] : headers) {
        lines.append(name + QStringLiteral(": ") + value);
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

ProjectManifest ProjectManifest::fromSite(const Site &site, std::vector<ProjectServiceSpecification> services,
                                          std::map<QString, QString> environment, bool includeNetworkSettings)
{
    ProjectManifest manifest;
    copySiteFields(manifest, site);
    manifest.services = std::move(services);
    manifest.environment = std::move(environment);
    if (includeNetworkSettings) {
        manifest.network = ProjectNetworkConfiguration::fromSite(site);
    }
    manifest.schemaVersion = lowestSchemaVersion(manifest);
    return manifest;
}

ProjectManifest ProjectManifest::updatingSite(const Site &site,
                                              std::optional<bool> includeNetworkSettings) const
{
    return fromSite(site, services, environment, includeNetworkSettings.value_or(network.has_value()));
}

Site ProjectManifest::applying(const Site &site, bool includeNetworkSettings) const
{
    validate();
    Site changed = site;
    changed.name = name;
    changed.phpVersion = phpVersion;
    changed.nodeVersion = nodeVersion;
    changed.group = group;
    changed.customDocumentRoot = customDocumentRoot;
    changed.directoryListing = directoryListing;
    changed.frontController = frontController;
    changed.nodeScript = nodeScript;
    changed.spaFallback = spaFallback;
    changed.responseHeaders = SiteResponsePolicy::normalizedHeaders(responseHeaders);

    // Both sides with every link resolved, so a document root that is a link leading out of the
    // project is seen where it really leads.
    const QString documentRoot = canonicalPath(changed.documentRoot());
    const QString project = canonicalPath(changed.path);
    const bool inside = documentRoot == project || documentRoot.startsWith(project + QLatin1Char('/'));
    if (!inside || !isFolder(documentRoot)) {
        throw KIVError(QStringLiteral("The manifest's document root must be an existing folder inside this "
                                      "project. Absolute paths and escaping symlinks are not allowed."));
    }
    DocumentRootPolicy::validate(project, documentRoot);
    if (includeNetworkSettings && network) {
        return network->applying(changed);
    }
    return changed;
}

std::vector<ProjectManifestChange> ProjectManifest::changes(const Site &site) const
{
    std::vector<ProjectManifestChange> rows;
    const auto compare = [&rows](const char *field, const QString &current, const QString &proposed) {
        if (current != proposed) {
            rows.push_back(ProjectManifestChange{QString::fromLatin1(field), current, proposed});
        }
    };
    compare("Name", site.name, name);
    compare("PHP", orText(site.phpVersion, "Default"), orText(phpVersion, "Default"));
    compare("Node.js", orText(site.nodeVersion, "Default"), orText(nodeVersion, "Default"));
    compare("Group", orText(site.group, "None"), orText(group, "None"));
    compare("Document root", orText(site.customDocumentRoot, "Automatic"),
            orText(customDocumentRoot, "Automatic"));
    compare("Front controller", site.frontController, frontController);
    compare("npm script", site.nodeScript, nodeScript);
    compare("Single-page app fallback", onOff(site.spaFallback), onOff(spaFallback));
    compare("Directory listing", onOff(site.directoryListing), onOff(directoryListing));
    compare("Response headers", headerSummary(site.responseHeaders), headerSummary(responseHeaders));
    if (network) {
        const std::vector<ProjectManifestChange> networkRows = network->changes(site);
        rows.insert(rows.end(), networkRows.begin(), networkRows.end());
    }
    return rows;
}

} // namespace kiv
