#include "core/foundation/KIVIdentity.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include "BuildSettings.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVPaths.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv::KIVIdentity {

namespace {

std::optional<QString> setVariable(const EnvironmentMap &environment, const QString &name)
{
    const auto found = environment.find(name);
    if (found == environment.end() || found->second.isEmpty()) {
        return std::nullopt;
    }
    return found->second;
}

QString folderFromVariable(const QString &value)
{
    // "link/../data" is the folder beside the link's target, as every program that is handed
    // the path will find it; tidying the text would name another one.
    return absolutePath(value);
}

QString configurationFolder()
{
    return KIVPaths::configuration();
}

} // namespace

QString website()
{
    static const QString address = QUrl(QString::fromUtf8(BuildSettings::websiteUrl)).toString();
    return address;
}

bool pathExists(const QString &path)
{
    return QFileInfo::exists(path);
}

bool hasCustomHome(const EnvironmentMap &environment)
{
    return setVariable(environment, customHomeVariable) || setVariable(environment, legacyCustomHomeVariable);
}

QString dataRoot(const QString &home, const EnvironmentMap &environment, const ExistsTest &exists)
{
    if (const auto custom = setVariable(environment, customHomeVariable)) {
        return folderFromVariable(*custom);
    }
    if (const auto legacy = setVariable(environment, legacyCustomHomeVariable)) {
        return folderFromVariable(*legacy);
    }
    const QString legacyFolder = QDir(home).filePath(legacyDataDirectory);
    if (exists(legacyFolder)) {
        return QDir::cleanPath(legacyFolder);
    }
    return QDir::cleanPath(QDir(home).filePath(dataDirectory));
}

void migratePreferences(UserDefaults &defaults, const UserDefaults &legacyDefaults,
                        const EnvironmentMap &environment)
{
    if (hasCustomHome(environment) || defaults.isTrue(migrationCompletedKey)) {
        return;
    }
    const QVariantMap own = defaults.snapshot();
    const QVariantMap legacy = legacyDefaults.snapshot();
    for (auto entry = legacy.cbegin(); entry != legacy.cend(); ++entry) {
        if (entry.key() != migrationCompletedKey && !own.contains(entry.key())) {
            defaults.setValue(entry.key(), entry.value());
        }
    }
    if (!own.contains(launchAtLoginPreferenceKey) &&
        UserDefaults::isBooleanTrue(legacy.value(launchAtLoginPreferenceKey))) {
        defaults.setValue(needsLoginRegistrationMigrationKey, true);
    }
    defaults.setValue(migrationCompletedKey, true);
    defaults.sync();
}

QString projectFile(const QString &folder, const QString &filename, const QString &legacyFilename)
{
    const QDir directory(folder);
    const QString current = directory.filePath(filename);
    if (QFileInfo::exists(current)) {
        return current;
    }
    const QString legacy = directory.filePath(legacyFilename);
    if (QFileInfo::exists(legacy)) {
        return legacy;
    }
    return current;
}

std::unique_ptr<UserDefaults> userDefaults()
{
    // The keys whose kind a damaged file would betray; the window's own keys are named as the
    // window stores them. A selection naming no site or service is left to its reader, which
    // drops it.
    static const UserDefaults::Kinds kinds = {
        {migrationCompletedKey, UserDefaults::Kind::boolean},
        {needsLoginRegistrationMigrationKey, UserDefaults::Kind::boolean},
        {launchAtLoginPreferenceKey, UserDefaults::Kind::boolean},
        {QStringLiteral("showMenuBar"), UserDefaults::Kind::boolean},
        {QStringLiteral("lastDestination"), UserDefaults::Kind::text},
        {QStringLiteral("settingsPage"), UserDefaults::Kind::text},
        {QStringLiteral("appearance"), UserDefaults::Kind::text},
    };
    return std::make_unique<UserDefaults>(
        bundleID, configurationFolder() + QStringLiteral("/KIV/") + bundleID + QStringLiteral(".conf"),
        kinds);
}

std::unique_ptr<UserDefaults> legacyUserDefaults()
{
    return std::make_unique<UserDefaults>(legacyBundleID, configurationFolder() + QStringLiteral("/Marlo/") +
                                                              legacyBundleID + QStringLiteral(".conf"));
}

} // namespace kiv::KIVIdentity
