#pragma once

#include <set>

#include <QString>

class QUrl;

namespace kiv {

/// The upstream hosts the PHP release build may fetch from, by role. Host names are matched
/// exactly: no case folding, no subdomains. Production uses `upstream()`; tests name the hosts
/// their loopback origin plays.
struct PHPBuildHosts
{
    QString phpWebsite;      ///< release metadata, distributions, the pre-release page
    QString phpDomain;       ///< the PHP project's bare domain
    QString phpPreviews;     ///< release managers' preview archives
    QString peclHost;        ///< PECL extension archives
    QString xdebugHost;      ///< Xdebug releases
    QString gnuHost;         ///< GNU tools and libraries
    QString codeHost;        ///< release downloads of the code-hosting service
    QString codeSnapshots;   ///< tag and commit archives of the code-hosting service
    std::set<QString> other; ///< the remaining roles: asset storage, raw files, library sites

    static PHPBuildHosts upstream();

    /// Every host of the list.
    std::set<QString> all() const;
    /// https only, no user or password, no port but 443, and a host of the list.
    bool allows(const QUrl &url) const;
};

} // namespace kiv
