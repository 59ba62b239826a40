#pragma once

#include <QDateTime>
#include <QString>

#include "core/foundation/DataRoot.h"

namespace kiv {

/// What KIV's own multi-step writes leave behind when the app ends in the middle of one, found
/// by their exact names in the folders where KIV makes them:
/// - `.download-<UUID>` staging folders of PHP, Bun, Node.js and service-engine installs (and
///   `.local-<UUID>` of a PHP package imported from a file, in the PHP package cache), and
///   `.authority-<UUID>` of a local certificate authority being made, in `certificates`;
/// - `.<file name>.<uuid>.tmp` temporary files of the atomic writes, in the data root, its
///   `cache`, `routing`, `terminal` and `certificates/authority` folders, the service instance
///   folders and the `sites/<UUID>` and `projects/<UUID>` folders (never in a user's project).
/// - `.creation-<UUID>` working folders of the site creators, in the data root's `cache` folder,
///   and beside one that is left the site's own temporary folder `cache/phpmyadmin/<UUID>` made
///   for it (see `creationTemporaryFolder`), and the copy a creator was making beside a user's
///   folder that the working folder records (see `recordCreationCopy`).
/// No state.
namespace CrashLeftovers {

/// The name of a site creator's working folder in `cache`, before its upper-case UUID.
inline const QString creationPrefix = QStringLiteral(".creation-");

/// Where a site creator makes its working folder: `chosen`, or when that is empty the data
/// root's `cache`, created when missing. Throws the platform's error.
QString creationFolder(const DataRoot &root, const QString &chosen = {});

/// The temporary folder a site made by the creation working in `cache/<workingName>` keeps for
/// itself: `cache/phpmyadmin/<UUID>`, the UUID of the working folder's name. Until the working
/// folder is removed, the site is not in place, and the launch sweep removes both.
QString creationTemporaryFolder(const DataRoot &root, const QString &workingName);

/// The name of a creator's copy beside a user's folder, before its upper-case UUID: a creation
/// whose working folder lies on another file system copies there, so that its result appears in
/// one rename.
inline const QString creationCopyPrefix = QStringLiteral(".KIVLaravel-");

/// Records in the working folder `workingFolder` the exact path of the copy `copy`
/// (`<folder>/.KIVLaravel-<UUID>`) before it is made; until `dropCreationCopyRecord`, a launch
/// that finds the working folder left over removes that copy, and only that path, when it is
/// still a real folder of KIV's user with that name. Throws the platform's error.
void recordCreationCopy(const QString &workingFolder, const QString &copy);
/// Forgets the copy once it is renamed into place or removed. Never throws.
void dropCreationCopyRecord(const QString &workingFolder) noexcept;

/// A staging folder's name as `StagingFolder` makes it: `prefix` and an upper-case UUID.
bool isStagingName(const QString &name, const QString &prefix);
/// A temporary file's name as the atomic writer makes it: "." + the file's name + "." + a
/// lower-case UUID + ".tmp".
bool isTemporaryName(const QString &name);

/// Deletes the leftovers last changed before `before` (the launch of this app, so nothing a
/// write under way makes is touched). Only real folders and regular files of exactly those
/// names go; a link of such a name, or a folder on the way that is a link, is left alone, and
/// nothing is followed. Blocking (run it on a pool thread); never throws: what cannot be
/// listed or removed stays for the next launch.
void sweep(const DataRoot &root, const QDateTime &before);

} // namespace CrashLeftovers
} // namespace kiv
