#pragma once

#include <QString>
#include <QStringList>

#include "core/foundation/EnvironmentMap.h"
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
};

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
