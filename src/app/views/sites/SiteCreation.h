#pragma once

#include <functional>

#include <QString>
#include <qcoro/qcorotask.h>

#include "core/creators/LaravelProjectOptions.h"
#include "core/foundation/CancellationToken.h"

namespace kiv {

class AppModel;

/// Everything the add-site sheet collected for one new site, as typed.
struct SiteCreationRequest
{
    QString name;
    /// "laravel", "wordpress", "phpmyadmin", "static" or "proxy".
    QString kind;
    QString proxyTarget;
    LaravelStarterKit starterKit = LaravelStarterKit::none;
    LaravelTestingFramework testing = LaravelTestingFramework::pest;
    LaravelAuthentication authentication = LaravelAuthentication::laravel;
    bool teams = false;
    bool installNode = true;
    bool boost = false;
    bool initializeGit = false;
    QString phpVersion; ///< empty: the default PHP
    QString nodeVersion;
    QString wordpressTitle;
    QString wordpressAdministrator;
    QString wordpressEmail;
    QString wordpressPassword;
    QString phpMyAdminServer; ///< a server choice's id, or "local" for `phpMyAdminPort`
    QString phpMyAdminPort;
    QString phpMyAdminPHPVersion;
    /// Called once the WordPress creator has used the password, so the form can forget it.
    std::function<void()> passwordUsed;
};

/// Makes a new site from the sheet's request: a proxy, or a project folder under the projects
/// folder (a static page, or what a creator builds) linked as a site, pinned, bound to its
/// services, recorded, selected, and for WordPress and phpMyAdmin started and opened. Nothing
/// done before a failure is undone.
namespace SiteCreation {

/// The whole project name pattern: lower-case letters, digits and hyphens, not starting with a
/// hyphen, 1 to 63 characters.
bool isValidProjectName(const QString &name);

/// The one-page site a new static project starts from.
QByteArray staticPage(const QString &name);

/// Runs the creation through the model's operation runner. Throws the first failure's KIVError,
/// or CancellationError.
QCoro::Task<> create(AppModel *model, SiteCreationRequest request, CancellationToken cancel);

} // namespace SiteCreation
} // namespace kiv
