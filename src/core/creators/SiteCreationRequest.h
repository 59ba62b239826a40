#pragma once

#include <functional>

#include <QString>

#include "core/creators/LaravelProjectOptions.h"

namespace kiv {

/// Everything a new site was asked for, as typed in the add-site form.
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

} // namespace kiv
