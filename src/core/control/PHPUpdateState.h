#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include <QString>

#include "core/control/PHPUpdatePlanning.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

class RuntimeManager;
class SiteManager;

/// Everything a PHP update touches at one moment: the PHP installations, the revision of the
/// PHP default, every PHP site with its pin, run state and stop revision, and the identity of the
/// executable the update replaces. Only its digest leaves the router; it is never stored or sent.
struct PHPUpdateState
{
    nlohmann::json json;                               ///< the form the confirmation digests
    std::vector<PHPUpdatePlanning::PlannedSite> sites; ///< the PHP sites, ordered by identifier text

    /// Reads the managers once each, without suspending, so the state is consistent with itself.
    /// Leaves out a managed installation at `ignoringPath`; the source executable's file number,
    /// size and modification time are read in any case and kept only with
    /// `includeExecutableIdentity`. Throws what reading a site's pin throws, and the platform's
    /// error when the source executable's attributes cannot be read.
    static PHPUpdateState capture(SiteManager &sites, const RuntimeManager &runtimes,
                                  const RuntimeInstallation &source,
                                  const std::optional<QString> &ignoringPath, bool includeExecutableIdentity);

    /// The SHA-256 of the state's compact JSON text.
    QString digest() const;
};

} // namespace kiv
