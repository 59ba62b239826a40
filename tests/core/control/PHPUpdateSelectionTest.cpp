#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/control/PHPUpdateCommand.h"
#include "core/control/PHPUpdateSelection.h"
#include "core/foundation/KIVError.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString root = u"/data"_s;

RuntimeInstallation selectableInstallation(const QString &version, const QString &path = {})
{
    return RuntimeInstallation::make(
        RuntimeFamily::php, version,
        path.isEmpty() ? root + u"/runtimes/php/"_s + version + u"/bin/php"_s : path, u"KIV"_s);
}

RuntimeRelease selectableRelease(const QString &version, bool installed = false,
                                 std::optional<QString> package = {})
{
    RuntimeRelease result;
    result.version = version;
    result.installIdentifier = u"staticphp-"_s + version + u"-x86_64"_s;
    result.publishedPackageID = package ? *package : u"php-"_s + version;
    result.isInstalled = installed;
    return result;
}

/// "<from> -> <to>" of the selection, or "refused: <sentence>".
QString choose(const QString &source, const std::optional<QString> &target,
               const std::vector<RuntimeInstallation> &installations,
               const std::vector<RuntimeRelease> &releases)
{
    try {
        const PHPUpdateCommand command = PHPUpdateCommand::validated(source, target, std::nullopt);
        const PHPUpdateSelection selection =
            PHPUpdateSelection::resolve(command, installations, releases, root);
        EXPECT_EQ(selection.release.updateFromVersion, selection.source.version);
        EXPECT_EQ(selection.release.isUpdate, !selection.release.isInstalled);
        return selection.source.version + u" -> "_s + selection.release.version;
    } catch (const KIVError &error) {
        return u"refused: "_s + error.message();
    }
}

TEST(PHPUpdateSelection, ChoosesTheNewestManagedPatchAndTheNewestCompatibleRelease)
{
    const RuntimeInstallation homebrew =
        RuntimeInstallation::make(RuntimeFamily::php, u"8.5.11"_s, u"/opt/homebrew/bin/php"_s, u"Homebrew"_s);
    const std::vector<RuntimeInstallation> retained{selectableInstallation(u"8.5.10"_s),
                                                    selectableInstallation(u"8.5.11"_s)};
    const std::vector<RuntimeRelease> stable{
        selectableRelease(u"8.5.12"_s), selectableRelease(u"8.5.13RC1"_s), selectableRelease(u"8.4.30"_s)};
    struct Case
    {
        const char *label;
        QString source;
        std::optional<QString> target;
        std::vector<RuntimeInstallation> installations;
        std::vector<RuntimeRelease> releases;
        QString expected;
    };
    const Case cases[] = {
        {"line", u"8.5"_s, {}, retained, stable, u"8.5.11 -> 8.5.12"_s},
        {"preview is no candidate of a stable runtime",
         u"8.5.11"_s,
         {},
         retained,
         stable,
         u"8.5.11 -> 8.5.12"_s},
        {"external only",
         u"8.5"_s,
         {},
         {homebrew},
         stable,
         u"refused: PHP 8.5 is externally managed. Move it to KIV in the app before updating it."_s},
        {"not installed",
         u"8.5"_s,
         {},
         {},
         stable,
         u"refused: PHP 8.5 is not installed in KIV. Install it first."_s},
        {"older retained patch",
         u"8.5.10"_s,
         {},
         retained,
         stable,
         u"refused: PHP 8.5.11 is already installed on this line. Update that version instead of an older "
         u"retained patch."_s},
        {"absent patch",
         u"8.5.9"_s,
         {},
         retained,
         stable,
         u"refused: KIV-managed PHP 8.5.9 is not installed."_s},
        {"duplicates",
         u"8.5"_s,
         {},
         {selectableInstallation(u"8.5.11"_s), selectableInstallation(u"8.5.11"_s, root + u"/other/php"_s)},
         stable,
         u"refused: More than one managed PHP 8.5 was found. Resolve the duplicate installations before updating."_s},
        {"outside the data root",
         u"8.5"_s,
         {},
         {selectableInstallation(u"8.5.11"_s, u"/elsewhere/8.5.11/bin/php"_s)},
         stable,
         u"refused: This PHP executable is not owned by KIV. Move it to KIV in the app first."_s},
        {"dot components still pass",
         u"8.5"_s,
         {},
         {selectableInstallation(u"8.5.11"_s, root + u"/runtimes/./php/x/../8.5.11/bin/php"_s)},
         stable,
         u"8.5.11 -> 8.5.12"_s},
        {"preview target for stable", u"8.5"_s, u"8.5.13RC1"_s, retained, stable,
         u"refused: Stable PHP cannot update to a preview. Install preview versions separately."_s},
        {"preview runtime takes the final release",
         u"8.5"_s,
         {},
         {selectableInstallation(u"8.5.0RC1"_s)},
         {selectableRelease(u"8.5.0RC2"_s), selectableRelease(u"8.5.0"_s)},
         u"8.5.0RC1 -> 8.5.0"_s},
        {"preview runtime with a preview target",
         u"8.5"_s,
         u"8.5.0RC2"_s,
         {selectableInstallation(u"8.5.0RC1"_s)},
         {selectableRelease(u"8.5.0RC2"_s), selectableRelease(u"8.5.0"_s)},
         u"8.5.0RC1 -> 8.5.0RC2"_s},
        {"target absent", u"8.5"_s, u"8.5.14"_s, retained, stable,
         u"refused: PHP 8.5.14 is not available in KIV\u2019s signed catalog for this computer. No other "
         u"version "
         u"was selected."_s},
        {"no release of the line",
         u"8.5"_s,
         {},
         retained,
         {selectableRelease(u"8.4.30"_s)},
         u"refused: No compatible PHP 8.5 package is available for this computer."_s},
        {"ambiguous",
         u"8.5"_s,
         {},
         retained,
         {selectableRelease(u"8.5.12"_s), selectableRelease(u"8.5.12"_s, false, u"other"_s)},
         u"refused: The PHP catalog contains ambiguous packages for this version. Check for updates again later."_s},
        {"ambiguous target",
         u"8.5"_s,
         u"8.5.12"_s,
         retained,
         {selectableRelease(u"8.5.12"_s), selectableRelease(u"8.5.12"_s, false, u"other"_s)},
         u"refused: The PHP catalog contains ambiguous packages for this version. Check for updates again later."_s},
        {"downgrade",
         u"8.5"_s,
         {},
         {selectableInstallation(u"8.5.12"_s)},
         {selectableRelease(u"8.5.11"_s)},
         u"refused: PHP update does not downgrade 8.5.12 to 8.5.11."_s},
        {"same version installed",
         u"8.5"_s,
         {},
         {selectableInstallation(u"8.5.12"_s)},
         {selectableRelease(u"8.5.12"_s, true)},
         u"8.5.12 -> 8.5.12"_s},
        {"no package identity",
         u"8.5"_s,
         {},
         retained,
         {selectableRelease(u"8.5.12"_s, false, u""_s)},
         u"refused: The selected PHP package has no verified package identity."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(choose(c.source, c.target, c.installations, c.releases), c.expected);
    }
}

TEST(PHPUpdateSelection, MarksANewerPackageOfTheInstalledVersionAsAnUpdate)
{
    const PHPUpdateCommand command = PHPUpdateCommand::validated(u"8.5"_s, std::nullopt, std::nullopt);
    RuntimeRelease listed = selectableRelease(u"8.5.12"_s);
    listed.updateFromVersion = u"1.0.0"_s;
    const PHPUpdateSelection selection =
        PHPUpdateSelection::resolve(command, {selectableInstallation(u"8.5.12"_s)}, {listed}, root);
    EXPECT_TRUE(selection.release.isUpdate);
    EXPECT_TRUE(selection.release.isPackageUpdate());
    EXPECT_EQ(selection.release.updateFromVersion, u"8.5.12"_s);
}

TEST(PHPUpdateSelection, CoversThePHPInstallationsByPathExceptTheNewManagedOne)
{
    const RuntimeInstallation node =
        RuntimeInstallation::make(RuntimeFamily::node, u"22.1.0"_s, u"/a/node"_s, u"KIV"_s);
    const RuntimeInstallation newRuntime = selectableInstallation(u"8.5.12"_s);
    const RuntimeInstallation externalAtThatPath =
        RuntimeInstallation::make(RuntimeFamily::php, u"8.5.12"_s, newRuntime.executablePath, u"System"_s);
    const RuntimeInstallation system =
        RuntimeInstallation::make(RuntimeFamily::php, u"8.2.1"_s, u"/usr/bin/php8.2"_s, u"System"_s);
    const std::vector<RuntimeInstallation> inventory = PHPUpdateSelection::confirmationInventory(
        {system, node, newRuntime, externalAtThatPath, selectableInstallation(u"8.5.11"_s)},
        newRuntime.executablePath);
    ASSERT_EQ(inventory.size(), 3u);
    EXPECT_EQ(inventory[0], selectableInstallation(u"8.5.11"_s));
    EXPECT_EQ(inventory[1], externalAtThatPath);
    EXPECT_EQ(inventory[2], system);
    EXPECT_TRUE(PHPUpdateSelection::confirmationInventory({}, std::nullopt).empty());
}

TEST(PHPUpdateSelection, DigestsTheSortedCompactJsonText)
{
    const nlohmann::json record{{"b", "/x"}, {"a", 1}};
    // The SHA-256 of {"a":1,"b":"\/x"}.
    EXPECT_EQ(PHPUpdateSelection::digest(record),
              u"24b616e2eb9b6acfb7aae3fd864ca75ac187aef8fbc5cede91d1a49b058cc9e5"_s);
    nlohmann::json changed = record;
    changed["a"] = 2;
    EXPECT_NE(PHPUpdateSelection::digest(changed), PHPUpdateSelection::digest(record));
}

} // namespace
} // namespace kiv
