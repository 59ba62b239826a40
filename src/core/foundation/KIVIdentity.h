#pragma once

#include <functional>
#include <memory>

#include <QString>

#include "core/foundation/EnvironmentMap.h"

namespace kiv {

class UserDefaults;

/// The product's fixed identifiers, those of the sibling product Marlo (whose data folder KIV
/// adopts and shares), and the rule that chooses the data root. Every function is a pure function
/// of its arguments unless it says otherwise.
namespace KIVIdentity {

inline const QString name = QStringLiteral("KIV");
inline const QString bundleID = QStringLiteral("com.qon.kiv");
inline const QString legacyBundleID = QStringLiteral("org.marlosrc.Marlo");
/// The sibling app is recognised by its program's name among the running processes.
inline const QString legacyExecutableName = QStringLiteral("Marlo");
/// The per-user application-data folder, relative to the home folder.
inline const QString applicationSupportDirectory = QStringLiteral(".local/share");
inline const QString dataDirectory = applicationSupportDirectory + QStringLiteral("/KIV");
inline const QString legacyDataDirectory = applicationSupportDirectory + QStringLiteral("/Marlo");

inline const QString customHomeVariable = QStringLiteral("KIV_HOME");
inline const QString legacyCustomHomeVariable = QStringLiteral("MARLO_HOME");

inline const QString migrationCompletedKey = QStringLiteral("kivIdentityMigrationV1");
inline const QString needsLoginRegistrationMigrationKey =
    QStringLiteral("kivNeedsLoginRegistrationMigration");
inline const QString launchAtLoginPreferenceKey = QStringLiteral("launchAtLoginPreference");

/// The product's web address (https, no path).
QString website();

using ExistsTest = std::function<bool(const QString &path)>;
/// True for any file-system object at the path, following symbolic links.
bool pathExists(const QString &path);

bool hasCustomHome(const EnvironmentMap &environment);

/// The data root: `KIV_HOME`, else `MARLO_HOME` (each only when non-empty, relative values taken
/// from the current folder), else the sibling's data folder when it exists, else KIV's own.
/// Decided afresh on every call.
QString dataRoot(const QString &home, const EnvironmentMap &environment,
                 const ExistsTest &exists = pathExists);

/// Copies, once, the sibling's stored preferences that the app does not have yet. Never fails.
void migratePreferences(UserDefaults &defaults, const UserDefaults &legacyDefaults,
                        const EnvironmentMap &environment);

/// The project file to use in `folder`: the current name when it exists, else the inherited
/// name when that exists, else the current name (for a file still to be created).
QString projectFile(const QString &folder, const QString &filename, const QString &legacyFilename);

/// The app's own preferences and the sibling's, under the user's configuration folder.
std::unique_ptr<UserDefaults> userDefaults();
std::unique_ptr<UserDefaults> legacyUserDefaults();

} // namespace KIVIdentity
} // namespace kiv
