#pragma once

#include <functional>
#include <optional>

#include <QString>

#include "core/creators/LaravelProjectOptions.h"

namespace kiv {

/// What a new site is made from: a project a creator builds, a one-page static project, or a
/// proxy to an address that already serves.
enum class SiteCreationKind
{
    laravel,
    wordPress,
    phpMyAdmin,
    staticPage,
    proxy,
};

namespace SiteCreationKinds {

/// "laravel", "wordpress", "phpmyadmin", "static" or "proxy": the add-site form's word.
QString rawValue(SiteCreationKind kind);
/// The kind called exactly `name`, or none.
std::optional<SiteCreationKind> fromRawValue(const QString &name);

} // namespace SiteCreationKinds

/// Everything a new site was asked for, as typed in the add-site form.
struct SiteCreationRequest
{
    QString name;
    SiteCreationKind kind = SiteCreationKind::staticPage;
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

} // namespace kiv
