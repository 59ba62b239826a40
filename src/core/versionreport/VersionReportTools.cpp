// Developer tools, web tools and WebSocket servers.
#include "core/versionreport/VersionReportReader.h"

#include "core/creators/PHPDeveloperTool.h"
#include "core/creators/ReverbInstanceSummary.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/StoredJson.h"
#include "core/routing/GoBuildVersion.h"
#include "core/routing/WebTool.h"
#include "core/routing/WebToolVersionMetadata.h"

namespace kiv {

namespace {

constexpr std::int64_t largestComposerLock = 4'194'304;

const QString managedSource = QStringLiteral("managed");

QString versionSource(const std::optional<QString> &version)
{
    return version ? QStringLiteral("metadata") : QStringLiteral("unknown");
}

QString webToolName(WebTool tool)
{
    if (tool == WebTool::cloudflared) {
        return QStringLiteral("Cloudflare Tunnel");
    }
    QString name = WebTools::rawValue(tool);
    name[0] = name[0].toUpper();
    return name;
}

/// The version of `package` a Composer project's lock file records; none when it cannot be read.
std::optional<QString> lockedVersion(const QString &projectFolder, const QString &package)
{
    try {
        const QByteArray lock =
            VersionReportReader::data(projectFolder + QStringLiteral("/composer.lock"), largestComposerLock);
        return VersionReportReader::acceptable(PHPDeveloperToolCatalog::version(lock, package));
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

void VersionReportReader::developerTools()
{
    for (const PHPDeveloperTool tool : PHPDeveloperToolCatalog::allCases) {
        const QString folder = PHPDeveloperToolCatalog::directory(tool, m_root);
        if (!entryExists(folder)) {
            continue;
        }
        const std::optional<QString> version =
            lockedVersion(folder, PHPDeveloperToolCatalog::packageName(tool));
        m_components.push_back(Component{
            .category = QStringLiteral("tool"),
            .kind = PHPDeveloperToolCatalog::identifier(tool),
            .name = PHPDeveloperToolCatalog::title(tool),
            .version = version,
            .source = managedSource,
            .availability = entryExists(PHPDeveloperToolCatalog::executable(tool, m_root))
                                ? QStringLiteral("installed")
                                : QStringLiteral("missing"),
            .versionSource = versionSource(version),
        });
    }
}

void VersionReportReader::webTools()
{
    const QString commandFolder = canonicalPath(m_root.bin()) + u'/';
    for (const WebTool tool : WebTools::allCases) {
        const QString executable = m_root.bin() + u'/' + WebTools::rawValue(tool);
        if (!entryExists(executable)) {
            continue;
        }
        const QString resolved = canonicalPath(executable);
        const bool isManaged = resolved.startsWith(commandFolder);
        std::optional<QString> version =
            isManaged ? WebToolVersionMetadata::load(tool, executable) : std::nullopt;
        QString source = QStringLiteral("receipt");
        if (!version) {
            // Read as data from the build information the Go linker embeds; never run.
            version = GoBuildVersion::versionOf(resolved, tool);
            source = versionSource(version);
        }
        m_components.push_back(Component{
            .category = QStringLiteral("tool"),
            .kind = WebTools::rawValue(tool),
            .name = webToolName(tool),
            .version = version,
            .source = isManaged ? managedSource : QStringLiteral("external"),
            .versionSource = source,
        });
        if (!version) {
            warn(WebTools::rawValue(tool) +
                 QStringLiteral(
                     " has no matching version receipt or release in its Go build metadata; the tool "
                     "was not executed."));
        }
    }
}

std::optional<QString> VersionReportReader::reverbVersion(const QString &hostFolder)
{
    return lockedVersion(hostFolder, QStringLiteral("laravel/reverb"));
}

void VersionReportReader::reverb()
{
    const QString hosts = ReverbInstanceSummary::hostsDirectory(m_root);
    QStringList installed;
    for (const QString &release : directories(hosts)) {
        installed << directories(release);
    }
    for (const QString &host : installed) {
        if (!entryExists(host + QStringLiteral("/vendor/autoload.php"))) {
            continue;
        }
        const std::optional<QString> version = reverbVersion(host);
        m_components.push_back(Component{
            .category = QStringLiteral("tool"),
            .kind = QStringLiteral("reverb"),
            .name =
                QStringLiteral("Laravel Reverb (%1)").arg(KIVVersionReport::clean(lastPathComponent(host))),
            .version = version,
            .source = managedSource,
            .versionSource = versionSource(version),
        });
    }

    std::vector<ReverbInstanceSummary> saved;
    decode(ReverbInstanceSummary::registryPath(m_root), 4'194'304,
           [&saved](const QByteArray &bytes) { saved = ReverbInstanceSummary::decodeList(bytes); });
    for (const ReverbInstanceSummary &server : saved) {
        bool isInstalled = false;
        std::optional<QString> version;
        // Only versions that look like versions may name a folder: no slash can walk elsewhere.
        if (isAcceptableVersion(server.version) && isAcceptableVersion(server.phpVersion)) {
            const QString host = hosts + u'/' + server.version + QStringLiteral("/php-") + server.phpVersion;
            isInstalled = entryExists(host + QStringLiteral("/vendor/autoload.php"));
            version = reverbVersion(host);
        }
        const QString name = KIVVersionReport::clean(server.name);
        m_components.push_back(Component{
            .category = QStringLiteral("service"),
            .kind = QStringLiteral("reverb"),
            .name = name,
            .version = version,
            .source = managedSource,
            .availability = isInstalled ? QStringLiteral("installed") : QStringLiteral("missing"),
            .versionSource = versionSource(version),
            .instance = KIVVersionReport::Instance{.id = StoredJson::uuid(server.id),
                                                   .name = name,
                                                   .port = server.port,
                                                   .autoStart = server.autoStart.value_or(false)},
        });
    }
}

} // namespace kiv
