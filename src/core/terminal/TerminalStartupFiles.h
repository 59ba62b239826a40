#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "core/foundation/EnvironmentMap.h"
#include "core/terminal/KIVShell.h"

namespace kiv {

/// The pieces the review of a start-up file is made from: where the block points, the block
/// forms earlier installations wrote, which file a shell uses, and the one guarded reader every
/// start-up file is opened with.
namespace TerminalStartupFiles {

/// The folders whose `shims` and `bin` entries the block drops from PATH.
QStringList commandRoots(const QString &root, const QString &home, const EnvironmentMap &environment);
/// The older one-line form of the block for the folder `folder`.
QString previousBlock(KIVShell shell, const QString &folder);
/// The start-up file to edit. Throws when both fish files hold sections.
QString configurationFile(KIVShell shell, const QString &home);
/// The contents of a start-up file, none when nothing is there. Refuses links, files of another
/// owner or kind, files others may write, and files over 1 MiB.
std::optional<QByteArray> read(const QString &path);

} // namespace TerminalStartupFiles
} // namespace kiv
