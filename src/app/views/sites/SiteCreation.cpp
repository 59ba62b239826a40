#include "app/views/sites/SiteCreation.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <qcoro/qcorosignal.h>

#include "app/model/AppModel.h"
#include "app/views/sites/DatabaseServerChoice.h"
#include "app/views/sites/SiteActions.h"
#include "core/creators/LaravelInstaller.h"
#include "core/creators/PHPMyAdminInstaller.h"
#include "core/creators/WordPressInstaller.h"
#include "core/creators/WordPressProjectOptions.h"
#include "core/creators/WordPressProjectResult.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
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

/// What the kind's own step made, for the common tail.
struct Made
{
    std::optional<PHPMyAdminProjectResult> phpMyAdmin;
    std::optional<WordPressProjectResult> wordPress;
};

QCoro::Task<PHPMyAdminProjectResult> createPHPMyAdmin(AppModel *model, SiteCreationRequest request,
                                                      QString projects, CancellationToken cancel)
{
    const std::vector<RuntimeInstallation> &installations = model->runtimes().installations();
    const std::optional<RuntimeInstallation> php =
        request.phpMyAdminPHPVersion.isEmpty()
            ? phpMyAdminDefault(installations)
            : model->runtimes().resolve(RuntimeFamily::php, request.phpMyAdminPHPVersion);
    const std::vector<RuntimeInstallation> compatible =
        PHPMyAdminInstaller::compatibleInstallations(installations);
    if (!php || std::find(compatible.begin(), compatible.end(), *php) == compatible.end()) {
        throw KIVError(
            QStringLiteral("Install a stable PHP version in the PHP tab before creating phpMyAdmin."));
    }
    std::optional<DatabaseServerChoice> server;
    for (const DatabaseServerChoice &choice :
         DatabaseServerChoice::list(model->services(), model->externalDatabases())) {
        if (choice.id == request.phpMyAdminServer) {
            server = choice;
            break;
        }
    }
    if (request.phpMyAdminServer != QLatin1String("local") && !server) {
        throw KIVError(QStringLiteral("Choose an existing database server or enter its local port."));
    }
    std::int64_t port = 0;
    if (server) {
        port = server->port;
    } else {
        static const QRegularExpression blanks(QStringLiteral("\\A[ \\t]+|[ \\t]+\\z"));
        QString typed = request.phpMyAdminPort;
        typed.remove(blanks);
        bool isNumber = false;
        port = typed.toLongLong(&isNumber, 10);
        if (!isNumber) {
            throw KIVError(QStringLiteral("Enter a port between 1 and 65535."));
        }
    }
    // The options turn "localhost" into the loopback address, which is what the server listens on.
    const QString host = server ? server->host : QStringLiteral("127.0.0.1");
    co_return co_await model->phpMyAdmin().create(
        PHPMyAdminProjectOptions::make(request.name, projects, host, port), *php, cancel);
}

QCoro::Task<WordPressProjectResult> createWordPress(AppModel *model, SiteCreationRequest request,
                                                    QString projects, CancellationToken cancel)
{
    const std::optional<RuntimeInstallation> php =
        model->runtimes().resolve(RuntimeFamily::php, pin(request.phpVersion));
    if (!php) {
        throw KIVError(QStringLiteral("Install PHP in the PHP tab first."));
    }
    WordPressProjectOptions options{
        .name = request.name,
        .parentDirectory = projects,
        .title = request.wordpressTitle.isEmpty() ? request.name : request.wordpressTitle,
        .administrator = request.wordpressAdministrator,
        .email = request.wordpressEmail,
        .password = request.wordpressPassword,
    };
    WordPressProjectResult result =
        co_await model->wordPressInstaller().create(std::move(options), *php, &model->services(), cancel);
    if (request.passwordUsed) {
        request.passwordUsed();
    }
    co_return result;
}

QCoro::Task<> createLaravel(AppModel *model, SiteCreationRequest request, QString projects,
                            CancellationToken cancel)
{
    const std::optional<RuntimeInstallation> php =
        model->runtimes().resolve(RuntimeFamily::php, pin(request.phpVersion));
    const std::optional<QString> composer = model->runtimes().composerPath();
    if (!php || !composer) {
        throw KIVError(QStringLiteral("Install PHP and Composer in the PHP tab first."));
    }
    std::optional<RuntimeInstallation> node;
    if (request.installNode) {
        node = model->runtimes().resolve(RuntimeFamily::node, pin(request.nodeVersion));
    }
    const bool hasKit = request.starterKit != LaravelStarterKit::none;
    LaravelProjectOptions options{
        .name = request.name,
        .parentDirectory = projects,
        .starterKit = request.starterKit,
        .testing = request.testing,
        .authentication = hasKit ? request.authentication : LaravelAuthentication::laravel,
        .teams = hasKit && request.authentication != LaravelAuthentication::none && request.teams,
        .installNodeDependencies = request.installNode,
        .boost = request.boost,
        .initializeGit = request.initializeGit,
    };
    co_await model->laravelInstaller().create(std::move(options), *php, *composer, node, cancel);
}

void createStaticSite(const QString &folder, const QString &name)
{
    // The projects folder exists by now; a missing parent here is a real fault worth its message.
    if (::mkdir(QFile::encodeName(folder).constData(), 0755) != 0) {
        throw std::system_error(errno, std::generic_category(), QFile::encodeName(folder).toStdString());
    }
    FileCommit::writeAtomically(QDir(folder).filePath(QStringLiteral("index.html")),
                                SiteCreation::staticPage(name), 0644);
}

/// Declares the WordPress site's own database in its project file and binds the project to it.
void bindWordPressDatabase(AppModel *model, const Site &site, const WordPressProjectResult &result)
{
    const ProjectServiceSpecification database{
        .id = QStringLiteral("database"),
        .kind = result.database.kind,
        .version = result.database.version,
        .database = QStringLiteral("wordpress"),
        .autoStart = true,
    };
    ProjectManifest::fromSite(site, {database}, {}, false).write(ProjectManifest::file(site.path));
    ProjectProvisioner provisioner(model->sites().root(), &model->services());
    provisioner.registerExisting(result.database, database, site);
}

/// The registry's record of `site` now.
Site stored(const SiteManager &sites, const Site &site)
{
    for (const Site &record : sites.sites()) {
        if (record.id == site.id) {
            return record;
        }
    }
    throw KIVError(QStringLiteral("This site is no longer linked."));
}

/// Saves the runtime pins of a site just linked. Sites in the projects folder start on their own
/// as soon as they are linked, so a site already on its way up takes the pins the way every
/// settings change of a running site does: stopped, saved and started again.
/// Waits while the site's automatic start is under way: such a start can be neither changed nor
/// stopped halfway, and its outcome is near.
QCoro::Task<> settleStart(SiteManager *sites, Site site, CancellationToken cancel)
{
    while (sites->state(site).phase() == SiteState::Phase::starting) {
        co_await qCoro(sites, &SiteManager::changed, std::chrono::seconds(1));
        cancel.throwIfCancelled();
    }
}

QCoro::Task<> savePins(AppModel *model, Site site, Site linked, CancellationToken cancel)
{
    SiteManager &sites = model->sites();
    co_await settleStart(&sites, linked, cancel);
    if (!sites.state(linked).isRunning()) {
        sites.update(site);
        co_return;
    }
    if (!co_await model->reconfigureSite(site, linked, false)) {
        const std::optional<QString> failure = model->error();
        model->setError(std::nullopt);
        throw KIVError(
            failure.value_or(QStringLiteral("The new site's runtime version could not be saved.")));
    }
}

/// Starts a site the user wants to use at once and opens it when it runs.
QCoro::Task<> startAndOpen(AppModel *model, Site site, QString path, CancellationToken cancel)
{
    co_await settleStart(&model->sites(), site, cancel);
    co_await model->startSite(site);
    if (model->sites().state(site).isRunning()) {
        QUrl address = SiteActions::address(model, site);
        address.setPath(QLatin1Char('/') + path);
        SiteActions::openWithDesktop(model, address);
    }
}

QCoro::Task<> createSite(AppModel *model, SiteCreationRequest request, CancellationToken cancel)
{
    if (request.kind == QLatin1String("proxy")) {
        const Site site = model->sites().linkProxy(request.name, request.proxyTarget);
        model->setSelectedSiteID(site.id);
        model->setSelection(Destination::sites);
        model->record(QStringLiteral("Added proxy ") + request.name, false);
        co_return;
    }
    const QString projects = KIVPaths::ensureDirectory(KIVPaths::projects());
    const QString folder = QDir(projects).filePath(request.name);
    const QFileInfo existing(folder);
    if (existing.exists() || existing.isSymLink()) {
        throw KIVError(QStringLiteral("A folder with that name already exists."));
    }
    Made made;
    if (request.kind == QLatin1String("phpmyadmin")) {
        made.phpMyAdmin = co_await createPHPMyAdmin(model, request, projects, cancel);
    } else if (request.kind == QLatin1String("wordpress")) {
        made.wordPress = co_await createWordPress(model, request, projects, cancel);
    } else if (request.kind == QLatin1String("laravel")) {
        co_await createLaravel(model, request, projects, cancel);
    } else {
        createStaticSite(folder, request.name);
    }

    cancel.throwIfCancelled();
    WorkspaceCoexistence::require(model->sites().root().path());
    const Site linked = model->sites().link(folder, request.name);
    Site site = linked;
    if (request.kind == QLatin1String("laravel") || request.kind == QLatin1String("wordpress")) {
        site.phpVersion = pin(request.phpVersion);
        site.nodeVersion = pin(request.nodeVersion);
    }
    if (made.phpMyAdmin) {
        site.phpVersion = RuntimeRelease::releaseLine(RuntimeFamily::php, made.phpMyAdmin->phpVersion);
    }
    if (site != linked) {
        co_await savePins(model, site, linked, cancel);
        site = stored(model->sites(), site);
    }
    if (made.wordPress) {
        bindWordPressDatabase(model, site, *made.wordPress);
    }
    model->setSelectedSiteID(site.id);
    model->setSelection(Destination::sites);
    model->record(QStringLiteral("Created ") + request.name, false);
    if (made.wordPress) {
        model->record(QStringLiteral("Created WordPress %1 with a dedicated %2 database")
                          .arg(made.wordPress->version, title(made.wordPress->database.kind)),
                      false);
        co_await startAndOpen(model, site, QStringLiteral("wp-admin/"), cancel);
    }
    if (made.phpMyAdmin) {
        model->record(QStringLiteral("Created phpMyAdmin %1 for an existing local database")
                          .arg(made.phpMyAdmin->version),
                      false);
        co_await startAndOpen(model, site, QString(), cancel);
    }
}

} // namespace

bool SiteCreation::isValidProjectName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[a-z0-9][a-z0-9-]{0,62}\\z"));
    return pattern.match(name).hasMatch();
}

QByteArray SiteCreation::staticPage(const QString &name)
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

QCoro::Task<> SiteCreation::create(AppModel *model, SiteCreationRequest request, CancellationToken cancel)
{
    const AppModel::Operation operation = [model, request](CancellationToken operationCancel) {
        return createSite(model, request, std::move(operationCancel));
    };
    co_await model->runOperation(operation, std::move(cancel));
}

} // namespace kiv
