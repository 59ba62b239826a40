// The project manifest commands: exporting a site into its project's manifest and importing one.
#include "core/control/ControlRequestText.h"
#include "core/control/ControlRouter.h"

#include <QDir>
#include <QFileInfo>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/PerceivedText.h"
#include "core/projects/ProjectManifest.h"
#include "core/projects/ProjectManifestImport.h"
#include "core/sites/Site.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

/// A file named elsewhere than the project's own manifest is written only under a name that
/// reads as itself: a name such as "-rf" turns into an option in the next command that names it, and one that
/// begins or ends with a space cannot be told apart from another.
void checkExportDestination(const QString &destination)
{
    const QString name = lastPathComponent(destination);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.startsWith(QLatin1Char('-')) || name.front().isSpace() || name.back().isSpace()) {
        throw KIVError(
            QStringLiteral("Give the project file a name that does not begin with a dash or begin or "
                           "end with a space."));
    }
}

} // namespace

QString ControlRouter::manifestPath(const front::ControlRequest &request, const Site &site)
{
    const auto found = request.arguments.find("file");
    if (found == request.arguments.end()) {
        return ProjectManifest::file(site.path);
    }
    const QString path = QString::fromStdString(found->second);
    // The command line makes paths absolute against its own folder; the app's working folder means
    // nothing to the caller, so a relative path is refused rather than resolved there. An empty
    // path stays empty, so the manifest's reader and writer refuse it as no local file.
    if (!path.isEmpty() && !QDir::isAbsolutePath(path)) {
        throw KIVError(QStringLiteral("Give the project file as an absolute path."));
    }
    // A name with escape characters, line breaks or direction marks shows as another name in a
    // terminal or a file manager.
    if (PerceivedText::hasControlCharacter(path)) {
        throw KIVError(QStringLiteral("Give the project file a name without control characters, line "
                                      "breaks or direction marks."));
    }
    return path.isEmpty() ? path : absolutePath(path);
}

front::ControlResponse ControlRouter::exportManifest(const front::ControlRequest &request) const
{
    const Site found = site(request);
    const QString destination = manifestPath(request, found);
    if (request.arguments.contains("file") && !destination.isEmpty()) {
        checkExportDestination(destination);
    }
    ProjectManifest::checkExportFolder(destination);
    // An export elsewhere still starts from the project's own manifest, so the services and
    // environment entries it declares travel along.
    const QString projectFile = ProjectManifest::file(found.path);
    const QString source = entryExists(projectFile) ? projectFile : destination;
    const ProjectManifest manifest = !source.isEmpty() && entryExists(source)
                                         ? ProjectManifest::read(source).updatingSite(found, std::nullopt)
                                         : ProjectManifest::fromSite(found, {}, {}, false);
    // Only a project configuration is ever replaced: another file at the destination is refused
    // by the reader, as it is when the export starts from the destination itself. (The writer
    // refuses folders, links and devices.)
    const QFileInfo target(destination);
    if (destination != source && !destination.isEmpty() && !target.isSymLink() && target.isFile()) {
        ProjectManifest::read(destination);
    }
    manifest.exportTo(destination);
    return response(request, QStringLiteral("Exported %1.").arg(destination),
                    front::ControlValue(destination.toStdString()));
}

QCoro::Task<front::ControlResponse> ControlRouter::importManifest(front::ControlRequest request)
{
    if (!m_sites) {
        throw KIVError(shuttingDownMessage());
    }
    const Site found = site(request);
    const QString file = manifestPath(request, found);
    const ProjectManifest manifest = ProjectManifest::read(file);
    // The review alone refuses a manifest that would collide with other sites; the import
    // reviews again against the site as it is stored then.
    ProjectManifestImport::reviewedSite(*m_sites, manifest, found);
    co_await ProjectManifestImport::apply(*m_sites, manifest, found);
    co_return response(request,
                       QStringLiteral("Imported %1 for %2.").arg(lastPathComponent(file), found.name));
}

} // namespace kiv
