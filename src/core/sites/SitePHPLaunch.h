#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include "core/foundation/EnvironmentMap.h"
#include "core/serving/SiteServerAccount.h"
#include "core/sites/Site.h"

namespace kiv {

/// What the PHP branch of a site start has settled before its debugging set-up.
struct SitePHPStart
{
    QString php;
    QString fpm;
    QString workspace;
    QString siteFolder;
    QStringList phpArguments;
    /// The caller's variables, as given.
    EnvironmentMap callerEnvironment;
    /// The caller's variables with the configuration profile's laid over them.
    EnvironmentMap environment;
    /// The account the pools' workers and the gateway run as, while KIV runs as root.
    std::optional<SiteServerAccount::Account> account;
};

/// `pool`, the text of a pool's configuration, with the settings that run its workers as the
/// start's account, if it has one.
inline QString poolRunAs(const SitePHPStart &start, QString pool)
{
    if (start.account) {
        pool += QLatin1Char('\n') + SiteServerAccount::poolSettings(*start.account);
    }
    return pool;
}

/// What the debugging set-up hands back to the PHP branch.
struct SitePHPDebugSetup
{
    QStringList mainArguments;
    EnvironmentMap mainEnvironment;
};

/// Whether the site's debugging set-up does anything: with none of its switches on, the main
/// pool runs with no extra arguments in the site PHP environment.
inline bool needsPHPDebugSetup(const Site &site)
{
    return site.debugEnabled || site.automaticDebugging || site.profileEnabled || site.spxEnabled;
}

} // namespace kiv
