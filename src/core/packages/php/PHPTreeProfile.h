#pragma once

#include <optional>

#include <QString>

#include "core/packages/php/PHPReleaseCompatibility.h"

namespace kiv {

/// The compatibility profile a PHP package tree or installed runtime carries in its
/// "licenses/kiv-php-profile.json". For deciding how a verified tree's modules load; the tree's
/// files have been proven against their signed digests before this is asked.
namespace PHPTreeProfile {

/// The profile of the tree at `folder`, or none when it has no such file, the file is a link or
/// larger than a profile can be, or it is no profile.
std::optional<PHPReleaseCompatibility::Profile> read(const QString &folder);

/// The build the tree at `folder` declares (the release build when it declares none).
PHPReleaseCompatibility::Build build(const QString &folder);

} // namespace PHPTreeProfile
} // namespace kiv
