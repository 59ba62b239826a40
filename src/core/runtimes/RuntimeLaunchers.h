#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include "core/software/RuntimeFamily.h"

namespace kiv {

/// The launchers in `<root>/bin`: symbolic links to the programs of each family's default.
namespace RuntimeLaunchers {

/// "php"; "node", "npm", "npx", "corepack"; "bun". The first is the family's main launcher.
QStringList names(RuntimeFamily family);

/// The text of the symbolic link at `path`; nothing when no link is there.
std::optional<QString> linkText(const QString &path);

} // namespace RuntimeLaunchers
} // namespace kiv
