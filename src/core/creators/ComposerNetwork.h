#pragma once

#include <optional>

#include "core/foundation/EnvironmentMap.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"

namespace kiv {

class DataRoot;

/// How the app's Composer runs reach the package registry: the way the app's own downloads do.
/// A download session through an HTTP proxy of its own is a developer's package host on loopback
/// (`--package-origin-config`), which also answers under the registry's name: Composer then goes
/// through that proxy, trusts the session's authorities alone and caches apart from what it
/// fetched from the public registry. With any other session Composer keeps its own settings, and
/// the user's own Composer configuration is never touched either way.
namespace ComposerNetwork {

/// Whether `session` sends Composer to a package host of its own.
bool isDiverted(const std::optional<NetworkSessionConfiguration> &session);

/// The variables a Composer run adds for `session`; none unless it is diverted. The authorities
/// are written to `<root>/tools/package-origin-composer/authorities.pem` (0600) for Composer to
/// read, and its cache is the folder `cache` beside them. Throws the file system's error.
EnvironmentMap environment(const std::optional<NetworkSessionConfiguration> &session, const DataRoot &root);

} // namespace ComposerNetwork
} // namespace kiv
