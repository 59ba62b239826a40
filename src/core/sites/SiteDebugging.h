#pragma once

#include <optional>

#include <QString>

namespace kiv {

struct Site;

/// The one rule of which debugging tools a site may have on together: manual Xdebug debugging
/// and profiling (which go together), automatic request debugging, and SPX exclude each other.
namespace SiteDebugging {

/// The sentence refusing the change of a site's switches from `before` to `after`, naming what
/// to turn off for the switch just turned on; none when `after` is allowed. A site new to the
/// registry changes from a record with every switch off.
std::optional<QString> refusal(const Site &before, const Site &after);

/// Whether a site's recorded extension file is `extension`: the same file by its resolved path,
/// so that a link or another spelling of the path still counts as in use. None never is.
bool isSameExtension(const std::optional<QString> &recorded, const QString &extension);

} // namespace SiteDebugging
} // namespace kiv
