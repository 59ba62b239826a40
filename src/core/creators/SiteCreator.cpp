#include "core/creators/SiteCreator.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/creators/LaravelInstaller.h"
#include "core/creators/WordPressInstaller.h"
#include "core/creators/WordPressProjectOptions.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/NextSignal.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/projects/ProjectManifest.h"
#include "core/projects/ProjectProvisioner.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"
#include "core/software/RuntimeRelease.h"

namespace kiv {

namespace {

std::optional<QString> pin(const QString &version)
{
    return version.isEmpty() ? std::nullopt : std::optional<QString>(version);
}

} // namespace

SiteCreator::SiteCreator(Context context)
    : m_context(std::move(context))
{}

bool SiteCreator::isValidProjectName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[a-z0-9][a-z0-9-]{0,62}\\z"));
    return pattern.match(name).hasMatch();
}

QByteArray SiteCreator::staticPage(const QString &name)
{
    const QByteArray shown = name.toUtf8();
    return QByteArrayLiteral(
               "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><meta name=\"viewport\" "
               "content=\"width=device-width\"><title>") +
           shown +
           QByteArrayLiteral(
               "</title><style>body{font:20px system-ui;background:#f5f5f0;color:#263b30;"
               "display:grid;place-content:center;min-height:90vh;margin:0}h1{font-size:64px;"
               "letter-spacing:-3px;margin:0}p{color:#677568}</style><main><p>HELLO FROM KIV</p><h1>") +
           shown + QByteArrayLiteral("</h1><p>A good place to start.</p></main></html>");
}

QCoro::Task<Site> SiteCreator::linkProxy(SiteManager &sites, const SiteCreationRequest &request)
{
    // Not a coroutine itself: the manager's task holds its own copies of the name and target.
    return sites.linkProxyInBackground(request.name, request.proxyTarget);
}

QCoro::Task<SiteCreator::Project> SiteCreator::makeProject(SiteCreationRequest request,
                                                           CancellationToken cancel)
{
    Project made{.folder = QDir(m_context.projects).filePath(request.name)};
    const QFileInfo existing(made.folder);
    if (existing.exists() || existing.isSymLink()) {
        throw KIVError(QStringLiteral("A folder with that name already exists."));
    }
    switch (request.kind) {
    case SiteCreationKind::phpMyAdmin:
        made.phpMyAdmin = co_await createPHPMyAdmin(request, cancel);
        break;
    case SiteCreationKind::wordPress:
        made.wordPress = co_await createWordPress(request, cancel);
        break;
    case SiteCreationKind::laravel:
        co_await createLaravel(request, cancel);
        break;
    case SiteCreationKind::staticPage:
    case SiteCreationKind::proxy:
        Q_ASSERT(request.kind != SiteCreationKind::proxy && "a proxy is linked, not made");
        createStaticSite(made.folder, request.name);
        break;
    }
    co_return made;
}

QCoro::Task<PHPMyAdminProjectResult> SiteCreator::createPHPMyAdmin(SiteCreationRequest request,
                                                                   CancellationToken cancel)
{
    const std::vector<RuntimeInstallation> &installations = m_context.runtimes->installations();
    const std::optional<RuntimeInstallation> php =
        request.phpMyAdminPHPVersion.isEmpty()
            ? PHPMyAdminInstaller::defaultInstallation(installations)
            : m_context.runtimes->resolve(RuntimeFamily::php, request.phpMyAdminPHPVersion);
    const std::vector<RuntimeInstallation> compatible =
        PHPMyAdminInstaller::compatibleInstallations(installations);
    if (!php || std::find(compatible.begin(), compatible.end(), *php) == compatible.end()) {
        throw KIVError(
            QStringLiteral("Install a stable PHP version in the PHP tab before creating phpMyAdmin."));
    }
    std::optional<Server> server;
    for (const Server &choice : m_context.servers) {
        if (choice.id == request.phpMyAdminServer) {
            server = choice;
            break;
        }
    }
    if (request.phpMyAdminServer != QLatin1String("local") && !server) {
        throw KIVError(QStringLiteral("Choose an existing database server or enter its local port."));
    }
    const std::int64_t port = phpMyAdminPort(request, server);
    // The options turn "localhost" into the loopback address, which is what the server listens on.
    const QString host = server ? server->host : QStringLiteral("127.0.0.1");
    co_return co_await m_context.phpMyAdmin->create(
        PHPMyAdminProjectOptions::make(request.name, m_context.projects, host, port), *php, cancel);
}

std::int64_t SiteCreator::phpMyAdminPort(const SiteCreationRequest &request,
                                         const std::optional<Server> &server) const
{
    if (server) {
        return server->port;
    }
    static const QRegularExpression blanks(QStringLiteral("\\A[ \\t]+|[ \\t]+\\z"));
    QString typed = request.phpMyAdminPort;
    typed.remove(blanks);
    bool isNumber = false;
    const std::int64_t port = typed.toLongLong(&isNumber, 10);
    if (!isNumber) {
        throw KIVError(QStringLiteral("Enter a port between 1 and 65535."));
    }
    return port;
}

QCoro::Task<WordPressProjectResult> SiteCreator::createWordPress(SiteCreationRequest request,
                                                                 CancellationToken cancel)
{
    const std::optional<RuntimeInstallation> php =
        m_context.runtimes->resolve(RuntimeFamily::php, pin(request.phpVersion));
    if (!php) {
        throw KIVError(QStringLiteral("Install PHP in the PHP tab first."));
    }
    WordPressProjectOptions options{
        .name = request.name,
        .parentDirectory = m_context.projects,
        .title = request.wordpressTitle.isEmpty() ? request.name : request.wordpressTitle,
        .administrator = request.wordpressAdministrator,
        .email = request.wordpressEmail,
        .password = request.wordpressPassword,
    };
    WordPressProjectResult result =
        co_await m_context.wordPress->create(std::move(options), *php, m_context.services, cancel);
    if (request.passwordUsed) {
        request.passwordUsed();
    }
    co_return result;
}

QCoro::Task<> SiteCreator::createLaravel(SiteCreationRequest request, CancellationToken cancel)
{
    const std::optional<RuntimeInstallation> php =
        m_context.runtimes->resolve(RuntimeFamily::php, pin(request.phpVersion));
    const std::optional<QString> composer = m_context.runtimes->composerPath();
    if (!php || !composer) {
        throw KIVError(QStringLiteral("Install PHP and Composer in the PHP tab first."));
    }
    std::optional<RuntimeInstallation> node;
    if (request.installNode) {
        node = m_context.runtimes->resolve(RuntimeFamily::node, pin(request.nodeVersion));
    }
    const bool hasKit = request.starterKit != LaravelStarterKit::none;
    LaravelProjectOptions options{
        .name = request.name,
        .parentDirectory = m_context.projects,
        .starterKit = request.starterKit,
        .testing = request.testing,
        .authentication = hasKit ? request.authentication : LaravelAuthentication::laravel,
        .teams = hasKit && request.authentication != LaravelAuthentication::none && request.teams,
        .installNodeDependencies = request.installNode,
        .boost = request.boost,
        .initializeGit = request.initializeGit,
    };
    co_await m_context.laravel->create(std::move(options), *php, *composer, node, cancel);
}

void SiteCreator::createStaticSite(const QString &folder, const QString &name) const
{
    // The projects folder exists by now; a missing parent here is a real fault worth its message.
    if (::mkdir(QFile::encodeName(folder).constData(), 0755) != 0) {
        throw std::system_error(errno, std::generic_category(), QFile::encodeName(folder).toStdString());
    }
    FileCommit::writeAtomically(QDir(folder).filePath(QStringLiteral("index.html")), staticPage(name), 0644);
}

QCoro::Task<SiteCreator::Linked> SiteCreator::link(SiteCreationRequest request, Project project)
{
    WorkspaceCoexistence::require(m_context.sites->root().path());
    QCoro::Task<Site> linking = m_context.sites->linkInBackground(project.folder, request.name);
    // Awaited apart: g++ 12 destroys a co_await's result twice inside a braced initialiser.
    const Site site = co_await std::move(linking);
    Linked made{.linked = site, .pinned = {}};
    made.pinned = made.linked;
    if (request.kind == SiteCreationKind::laravel || request.kind == SiteCreationKind::wordPress) {
        made.pinned.phpVersion = pin(request.phpVersion);
        made.pinned.nodeVersion = pin(request.nodeVersion);
    }
    if (project.phpMyAdmin) {
        made.pinned.phpVersion =
            RuntimeRelease::releaseLine(RuntimeFamily::php, project.phpMyAdmin->phpVersion);
    }
    co_return made;
}

void SiteCreator::bindWordPressDatabase(const Site &site, const WordPressProjectResult &result)
{
    const ProjectServiceSpecification database{
        .id = QStringLiteral("database"),
        .kind = result.database.kind,
        .version = result.database.version,
        .database = QStringLiteral("wordpress"),
        .autoStart = true,
    };
    ProjectManifest::fromSite(site, {database}, {}, false).write(ProjectManifest::file(site.path));
    ProjectProvisioner provisioner(m_context.sites->root(), m_context.services);
    provisioner.registerExisting(result.database, database, site);
}

QCoro::Task<> SiteCreator::settleStart(Site site, CancellationToken cancel)
{
    SiteManager *sites = m_context.sites;
    while (sites->state(site).phase() == SiteState::Phase::starting) {
        co_await NextSignal(sites, &SiteManager::changed, std::chrono::seconds(1));
        cancel.throwIfCancelled();
    }
}

Site SiteCreator::stored(const Site &site) const
{
    for (const Site &record : m_context.sites->sites()) {
        if (record.id == site.id) {
            return record;
        }
    }
    throw KIVError(QStringLiteral("This site is no longer linked."));
}

} // namespace kiv
