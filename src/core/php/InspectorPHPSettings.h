#pragma once

#include <map>
#include <optional>
#include <set>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"
#include "core/packages/php/PrebuiltPHPDownload.h"
#include "core/php/InspectorPHPSetting.h"
#include "core/php/InspectorPHPSettingsSnapshot.h"

namespace kiv {

/// Edits the four user settings of a php.ini file without disturbing any other byte of it.
/// The text functions are pure and run on any thread; `load` and `save` touch only the one file
/// they are given (and its backups); `read` runs on the main thread.
///
/// Ini text model: lines end where PHP ends them, at a line feed, a carriage return and line feed,
/// or a lone carriage return, and every line keeps its own ending; new lines end with a carriage
/// return and line feed when the text has one, else a line feed. From the first per-directory
/// section ("[PATH=...]", "[HOST=...]") to the end, lines are neither read nor changed.
namespace InspectorPHPSettings {

using Values = std::map<InspectorPHPSetting, QString>;

/// How many `.kiv-backup-` copies of one file a save keeps: the newest ones.
inline constexpr int keptBackups = 5;

/// A typed value in the form PHP reads it: sizes as digits with an optional K, M or G
/// (upper-cased, leading zeros dropped), -1 only for the memory limit, the time-out as whole
/// seconds up to 4294967295. Throws KIVError naming the setting for anything else.
QString normalized(const QString &typed, InspectorPHPSetting setting);

/// The values `text` assigns outside per-directory sections; a later line wins.
Values globalValues(const QString &text);

/// `text` with the last assignment line of each given setting rewritten in place (its quotes,
/// spacing and comment kept) and lines for the others added as "key = value", before the first
/// per-directory section or at the end. Throws the refusals of `normalized` before editing.
QString editedText(const QString &text, const Values &values);

/// `text` with every assignment of the given settings commented out as
/// "; Uses global default: <line>", so the global defaults apply again.
QString removingOverrides(const QString &text, const std::set<InspectorPHPSetting> &settings);

/// Reads the runtime's per-version settings file with the values PHP actually uses (asked from
/// PHP with the profile, without the per-version settings folder unless
/// `includingVersionOverrides`). Prepares the profile first. Throws KIVError "PHP did not load
/// its KIV configuration. Refresh the runtime before editing settings." when PHP used another
/// php.ini, and the errors of the preparation, the process runner and `load`.
QCoro::Task<InspectorPHPSettingsSnapshot> read(QString executable, DataRoot root,
                                               PrebuiltPHPDownload::Configuration phpPackages,
                                               bool includingVersionOverrides, CancellationToken cancel = {});

/// The snapshot of the file at `path` (links resolved). Throws KIVError "The PHP configuration is
/// larger than 2 MB. Open it in an editor.", "This php.ini file is not UTF-8 text. Open it in your
/// editor to preserve its encoding.", and the platform's errors.
InspectorPHPSettingsSnapshot load(const QString &path, const Values &effectiveValues = {},
                                  const std::map<InspectorPHPSetting, QString> &overriddenBy = {});

/// Writes `values` (and comments out the `inheriting` settings) into the snapshot's file: the
/// file is replaced in one step, keeping its permissions, and its previous content is kept
/// beside it as "<name>.kiv-backup-<UUID>"; only the newest `keptBackups` backups stay. Without
/// `explicitOverrides`, values equal to the snapshot's are left out. Returns the new backup's
/// path, or nothing when the bytes would not change. Refuses with KIVError, writing nothing, when
/// the file or its link changed since the snapshot ("php.ini changed since it was opened. Reload
/// it before saving to keep those changes." / "The php.ini link changed since it was opened.
/// Reload before saving."), for a setting another file overrides, and for values `normalized`
/// refuses.
std::optional<QString> save(const InspectorPHPSettingsSnapshot &snapshot, const Values &values,
                            const std::set<InspectorPHPSetting> &inheriting, bool explicitOverrides);

} // namespace InspectorPHPSettings
} // namespace kiv
