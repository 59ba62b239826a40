#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/creators/LaravelProjectOptions.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

TEST(LaravelProjectOptions, ValidatesNameFolderDestinationAndStarterKitChoices)
{
    QTemporaryDir parent;
    test::writeFile(parent.filePath(QStringLiteral("file")), "not a folder");
    ASSERT_TRUE(
        QFile::link(parent.filePath(QStringLiteral("gone")), parent.filePath(QStringLiteral("dangling"))));
    const LaravelProjectOptions valid{.name = QStringLiteral("blog"), .parentDirectory = parent.path()};
    const QString nameError = QStringLiteral("Use 1–63 lowercase letters, numbers or hyphens for the project "
                                             "name, starting with a letter or number.");
    const QString folderError = QStringLiteral("Choose an existing folder for the project.");
    const QString workOSError = QStringLiteral("Choose a starter kit to use WorkOS authentication.");
    const QString teamsError = QStringLiteral("Team support requires a starter kit with authentication.");
    struct Case
    {
        const char *label;
        std::function<void(LaravelProjectOptions &)> change;
        QString expected;
    };
    const Case cases[] = {
        {"valid", [](auto &) {}, QStringLiteral("ok")},
        {"63 characters", [](auto &o) { o.name = QString(63, u'a'); }, QStringLiteral("ok")},
        {"64 characters", [](auto &o) { o.name = QString(64, u'a'); }, nameError},
        {"leading hyphen", [](auto &o) { o.name = QStringLiteral("-app"); }, nameError},
        {"capitals", [](auto &o) { o.name = QStringLiteral("My-App"); }, nameError},
        {"dot", [](auto &o) { o.name = QStringLiteral("app.test"); }, nameError},
        {"empty", [](auto &o) { o.name.clear(); }, nameError},
        {"parent is a file",
         [&parent](auto &o) { o.parentDirectory = parent.filePath(QStringLiteral("file")); }, folderError},
        {"missing parent",
         [&parent](auto &o) { o.parentDirectory = parent.filePath(QStringLiteral("missing")); }, folderError},
        {"dangling link", [](auto &o) { o.name = QStringLiteral("dangling"); },
         QStringLiteral("A file or folder named dangling already exists. Choose another project name.")},
        {"WorkOS without a kit, teams on",
         [](auto &o) {
             o.authentication = LaravelAuthentication::workOS;
             o.teams = true;
         },
         workOSError},
        {"teams without a kit", [](auto &o) { o.teams = true; }, teamsError},
        {"teams without authentication",
         [](auto &o) {
             o.starterKit = LaravelStarterKit::react;
             o.authentication = LaravelAuthentication::none;
             o.teams = true;
         },
         teamsError},
        {"teams with WorkOS and a kit",
         [](auto &o) {
             o.starterKit = LaravelStarterKit::react;
             o.authentication = LaravelAuthentication::workOS;
             o.teams = true;
         },
         QStringLiteral("ok")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        LaravelProjectOptions options = valid;
        c.change(options);
        EXPECT_EQ(test::outcome([&] { options.validate(); }), c.expected);
    }
}

TEST(LaravelProjectOptions, BuildsTheInstallerCommandLine)
{
    LaravelProjectOptions blog{.name = QStringLiteral("blog"), .parentDirectory = QStringLiteral("/tmp")};
    blog.installNodeDependencies = true;
    EXPECT_EQ(blog.installerArguments(), (QStringList{"new", "blog", "--no-interaction", "--no-ansi",
                                                      "--database=sqlite", "--pest", "--npm", "--no-boost"}));
    const LaravelProjectOptions shop{.name = QStringLiteral("shop"),
                                     .parentDirectory = QStringLiteral("/tmp"),
                                     .starterKit = LaravelStarterKit::vue,
                                     .testing = LaravelTestingFramework::phpunit,
                                     .authentication = LaravelAuthentication::workOS,
                                     .teams = true,
                                     .installNodeDependencies = false,
                                     .boost = true,
                                     .initializeGit = true};
    EXPECT_EQ(
        shop.installerArguments(),
        (QStringList{"new", "shop", "--no-interaction", "--no-ansi", "--database=sqlite", "--phpunit",
                     "--no-node", "--boost", "--vue", "--workos", "--teams", "--git", "--branch=main"}));
    EXPECT_EQ(LaravelOptionNames::authentication(QStringLiteral("workOS")), LaravelAuthentication::workOS);
    EXPECT_EQ(LaravelOptionNames::authentication(QStringLiteral("workos")), std::nullopt);
    EXPECT_EQ(LaravelOptionNames::title(LaravelStarterKit::livewire), QStringLiteral("Livewire"));
}

} // namespace
} // namespace kiv
