#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/creators/PHPMyAdminInstaller.h"
#include "core/creators/SiteCreationRequest.h"
#include "core/creators/WordPressProjectResult.h"
#include "core/foundation/CancellationToken.h"
#include "core/sites/Site.h"

namespace kiv {

class LaravelInstaller;
class RuntimeManager;
class ServiceManager;
class SiteManager;
class WordPressInstaller;

/// Makes a new site from a creation request: a proxy, or a project folder under the projects
/// folder (a static page, or what a creator builds) linked as a site, pinned to the runtimes the
/// request names, and for WordPress bound to its own database. Nothing done before a failure is
/// undone. Lives as long as one creation; every manager it is given outlives it.
class SiteCreator final
{
public:
    /// A database server a new phpMyAdmin site can be pointed at, by the id the request names.
    struct Server
    {
        QString id;
        QString host;
        std::int64_t port = 0;
    };

    struct Context
    {
        QString projects; ///< the projects folder, which exists
        RuntimeManager *runtimes = nullptr;
        ServiceManager *services = nullptr;
        SiteManager *sites = nullptr;
        LaravelInstaller *laravel = nullptr;
        WordPressInstaller *wordPress = nullptr;
        PHPMyAdminInstaller *phpMyAdmin = nullptr;
        std::vector<Server> servers;
    };

    /// The folder a creation made, and what its creator reported.
    struct Project
    {
        QString folder;
        std::optional<PHPMyAdminProjectResult> phpMyAdmin;
        std::optional<WordPressProjectResult> wordPress;
    };

    /// A site just linked, and the same record with the runtime pins it is to keep.
    struct Linked
    {
        Site linked;
        Site pinned;
    };

    explicit SiteCreator(Context context);

    /// The whole project name pattern: lower-case letters, digits and hyphens, not starting with a
    /// hyphen, 1 to 63 characters.
    static bool isValidProjectName(const QString &name);

    /// The one-page site a new static project starts from.
    static QByteArray staticPage(const QString &name);

    /// Links the request's proxy; a proxy has no project folder. Returns once the site is saved.
    static QCoro::Task<Site> linkProxy(SiteManager &sites, const SiteCreationRequest &request);

    /// Makes `<projects>/<name>` for the request's kind. Throws "A folder with that name already
    /// exists." before anything is made, then the creator's KIVError or CancellationError.
    QCoro::Task<Project> makeProject(SiteCreationRequest request, CancellationToken cancel);

    /// Links the made folder as a site of the request's name; returns once the site is saved.
    QCoro::Task<Linked> link(SiteCreationRequest request, Project project);

    /// Declares the WordPress site's own database in its project file and binds the project to it.
    void bindWordPressDatabase(const Site &site, const WordPressProjectResult &result);

    /// Waits while the site's automatic start is under way: such a start can be neither changed
    /// nor stopped halfway, and its outcome is near.
    QCoro::Task<> settleStart(Site site, CancellationToken cancel);

    /// The registry's record of `site` now; throws when it is no longer linked.
    Site stored(const Site &site) const;

private:
    QCoro::Task<PHPMyAdminProjectResult> createPHPMyAdmin(SiteCreationRequest request,
                                                          CancellationToken cancel);
    QCoro::Task<WordPressProjectResult> createWordPress(SiteCreationRequest request,
                                                        CancellationToken cancel);
    QCoro::Task<> createLaravel(SiteCreationRequest request, CancellationToken cancel);
    std::int64_t phpMyAdminPort(const SiteCreationRequest &request,
                                const std::optional<Server> &server) const;
    void createStaticSite(const QString &folder, const QString &name) const;

    Context m_context;
};

} // namespace kiv
