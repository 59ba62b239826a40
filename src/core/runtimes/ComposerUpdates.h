#pragma once

#include <optional>

#include <QString>

namespace kiv {

/// The Composer program KIV keeps in the data root's command folder.
namespace ComposerUpdates {

/// True only for the command folder's own "composer": `path` names exactly `binDirectory` +
/// "/composer", still does so once links are resolved, and is not itself a symbolic link.
/// Never fails.
bool isManaged(const std::optional<QString> &path, const QString &binDirectory);

} // namespace ComposerUpdates
} // namespace kiv
