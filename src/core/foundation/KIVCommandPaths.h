#pragma once

#include <sys/stat.h>

#include <QString>

#include "core/foundation/EnvironmentMap.h"

namespace kiv {

/// Decides under which folder terminal commands, shell start-up lines and command shims address
/// the data root. Normally that is the data root itself; when the data root is the sibling
/// product's folder, commands go through an alias with KIV's own name: a symbolic link that
/// `prepare` creates and checks.
namespace KIVCommandPaths {

/// The command root, without touching the disk.
QString root(const QString &dataRoot, const QString &home, const EnvironmentMap &environment);

/// `location` expressed under the command root; locations outside the data root are unchanged.
QString path(const QString &location, const QString &dataRoot, const QString &home,
             const EnvironmentMap &environment);

/// The command root after making sure the alias exists and is the expected one. Throws KIVError
/// for a refusal (nothing existing is ever changed or removed), the platform's error when the
/// link's text cannot be read.
QString prepare(const QString &dataRoot, const QString &home, const EnvironmentMap &environment);

/// Throws KIVError unless `info` (read without following links) describes a symbolic link owned
/// by this user whose text is exactly `target`.
void validateAlias(const QString &alias, const QString &target, const struct stat &info);

} // namespace KIVCommandPaths
} // namespace kiv
