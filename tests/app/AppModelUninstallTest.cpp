// Uninstalling from the app model in a fake home whose data root is the default one: every site
// and service stops first, then exactly what the review listed goes (the shell's PATH block, the
// login item, the data root, the app's installed files, the preferences) and everything else
// stays: project folders, other files of the install prefix, start-up files without the block.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/model/AppInstallation.h"
#include "app/model/AppModel.h"
#include "app/model/AppSiteStart.h"
#include "app/model/AppUninstaller.h"
#include "app/model/LoginItemManager.h"
#include "app/model/UninstallReview.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/KIVIdentity.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SyncWait.h"
#include "core/routing/LocalCertificateTrust.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"
#include "core/terminal/TerminalIntegration.h"
#include "core/upgrades/app/NativeAppUpdater.h"
#include "core/upgrades/coordinator/UpdateCoordinator.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "platform/defaults/UserDefaults.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
namespace Fixture = test::ServicePackageFixture;

bool exists(const QString &path)
{
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

QByteArray ping(int port)
{
    QProcess client;
    client.start(u"redis-cli"_s, {u"-p"_s, QString::number(port), u"PING"_s});
    client.waitForFinished(30'000);
    return client.readAllStandardOutput().trimmed();
}

/// An install prefix as `cmake --install` leaves it, with one program of another product beside.
QString writeInstallPrefix(const QString &prefix)
{
    test::writeFile(prefix + u"/bin/KIV"_s, "app", 0755);
    test::writeFile(prefix + u"/bin/kiv-cli"_s, "cli", 0755);
    test::writeFile(prefix + u"/libexec/kiv/kiv-cli-full"_s, "cli", 0755);
    test::writeFile(prefix + u"/bin/other-tool"_s, "not ours", 0755);
    test::writeFile(prefix + u"/share/kiv/app-info.json"_s,
                    R"({"build": "1", "identifier": "com.qon.kiv", "version": "0.2.0"})");
    return prefix + u"/bin/KIV"_s;
}

TEST(AppInstallation, OnlyAnInstalledKIVIsOne)
{
    QTemporaryDir folder;
    const QString prefix = folder.filePath(u"usr"_s);
    const QString program = writeInstallPrefix(prefix);
    test::writeFile(prefix + u"/bin/kiv"_s, "front", 0755);
    test::writeFile(folder.filePath(u"build/src/app/KIV"_s), "app", 0755);
    test::writeFile(folder.filePath(u"noinfo/bin/KIV"_s), "app", 0755);
    test::writeFile(folder.filePath(u"noid/bin/KIV"_s), "app", 0755);
    test::writeFile(folder.filePath(u"noid/share/kiv/app-info.json"_s), R"({"version": "0.2.0"})");
    const AppInstallation installed = AppInstallation::of(program);
    EXPECT_EQ(installed.prefix, prefix);
    EXPECT_EQ(installed.identifier, u"com.qon.kiv"_s);
    EXPECT_EQ(installed.items, (QStringList{program, prefix + u"/bin/kiv"_s, prefix + u"/bin/kiv-cli"_s,
                                            prefix + u"/libexec/kiv"_s, prefix + u"/share/kiv"_s}));
    const struct
    {
        const char *label;
        QString program;
    } refused[] = {
        {"a build folder", folder.filePath(u"build/src/app/KIV"_s)},
        {"another name", prefix + u"/bin/kiv-cli"_s},
        {"the name in another case", prefix + u"/bin/kiv"_s},
        {"no information file", folder.filePath(u"noinfo/bin/KIV"_s)},
        {"no identifier", folder.filePath(u"noid/bin/KIV"_s)},
        {"no program", folder.filePath(u"gone/bin/KIV"_s)},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test::failure([&] { AppInstallation::of(c.program); }),
                  u"Run the installed KIV app to uninstall it."_s);
    }
}

// dpkg's own record says whether a package installed the program, wherever the program lies: a
// packaged KIV keeps its files for apt, and one from a prefix of its own is still uninstalled whole.
TEST(AppInstallation, DpkgsFilesListTellsAPackagedProgram)
{
    QTemporaryDir folder;
    const QString program = writeInstallPrefix(folder.filePath(u"usr"_s));
    const QString dpkg = folder.filePath(u"info"_s);
    struct Case
    {
        const char *label;
        QString list;
        QByteArray content;
        std::optional<QString> package;
    };
    const QByteArray listed =
        "/.\n" + QFile::encodeName(QFileInfo(program).path()) + "\n" + QFile::encodeName(program) + "\n";
    const Case cases[] = {
        {"KIV's package lists it", u"kiv.list"_s, listed, u"kiv"_s},
        {"of one architecture among several", u"kiv:amd64.list"_s, listed, u"kiv"_s},
        {"KIV's package lists another program", u"kiv.list"_s, "/usr/bin/KIV\n", std::nullopt},
        {"only a prefix of the path", u"kiv.list"_s, QFile::encodeName(program).chopped(1) + "\n",
         std::nullopt},
        {"another package's list", u"other.list"_s, listed, std::nullopt},
        {"a package named like it", u"kiv-data.list"_s, listed, std::nullopt},
        {"KIV's package's other file", u"kiv.md5sums"_s, listed, std::nullopt},
        {"no list at all", QString(), {}, std::nullopt},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.label);
        QDir(dpkg).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dpkg));
        if (!entry.list.isEmpty()) {
            test::writeFile(dpkg + u'/' + entry.list, entry.content);
        }
        EXPECT_EQ(AppInstallation::debianPackageOf(program, dpkg), entry.package);
        const AppInstallation installation = AppInstallation::of(program, dpkg);
        EXPECT_EQ(installation.debianPackage, entry.package);
        EXPECT_EQ(installation.items.isEmpty(), entry.package.has_value());
    }
    // A program reached through a linked folder is the one dpkg listed.
    ASSERT_TRUE(QFile::link(folder.filePath(u"usr/bin"_s), folder.filePath(u"bin"_s)));
    test::writeFile(dpkg + u"/kiv.list"_s, listed);
    EXPECT_EQ(AppInstallation::debianPackageOf(folder.filePath(u"bin/KIV"_s), dpkg), u"kiv"_s);
}

class AppModelUninstall : public testing::Test
{
protected:
    AppModelUninstall()
    {
        Fixture::publish(origin, Fixture::redis());
        Fixture::publishCatalogue(origin, key, {Fixture::redis().package});
    }

    std::unique_ptr<AppModel> makeModel(const QString &root)
    {
        KIVPaths::ensureDirectory(root);
        const bool isDefault = root == KIVIdentity::dataRoot(home.path(), EnvironmentMap());
        PackageSources sources = PackageSources::fromBuildSettings();
        sources.signedPackages = PackageSource{.origin = origin.origin(), .publicKey = key.publicKey()};
        return std::make_unique<AppModel>(AppModel::Settings{
            .root = DataRoot(root),
            .sources = std::move(sources),
            .downloadSession = origin.sessionConfiguration(),
            .isDefaultRoot = isDefault,
            .hasCustomHome = !isDefault,
            .routing = LocalRoutingManager::Context{.root = DataRoot(root)},
            .applicationProgram = program,
            .dpkgInfo = dpkgInfo.path(),
            .sitePorts = test::sitePortsOfItsOwn(),
            .servicePorts = test::servicePortsOfItsOwn(),
        });
    }

    test::FakeHome home;
    QTemporaryDir served;
    test::LoopbackPackageOrigin origin{served.path()};
    test::TestSigningKey key;
    const QString program = writeInstallPrefix(home.filePath(u"opt/kiv"_s));
    QTemporaryDir dpkgInfo;
};

TEST_F(AppModelUninstall, APackagedProgramStaysForAptAndTheLastLineSaysHow)
{
    test::writeFile(dpkgInfo.filePath(u"kiv.list"_s), QFile::encodeName(program) + "\n");
    const QString root = KIVIdentity::dataRoot(home.path(), EnvironmentMap());
    std::unique_ptr<AppModel> model = makeModel(root);
    model->loginItem().applyEnabled(true);
    const UninstallReview review = model->uninstaller().review(false);
    EXPECT_EQ(review.installation.debianPackage, u"kiv"_s);
    EXPECT_TRUE(review.trashItems().isEmpty());
    model->updates().app().check();
    EXPECT_EQ(
        model->updates().app().error(),
        u"apt updates KIV, which its Debian package installed: run sudo apt update && sudo apt upgrade."_s);

    QStringList lines;
    QObject::connect(model.get(), &AppModel::recorded, model.get(),
                     [&lines](const QString &text, bool) { lines.append(text); });
    int terminated = 0;
    QObject::connect(model.get(), &AppModel::terminationRequested, model.get(),
                     [&terminated] { ++terminated; });
    test::awaitWithin(model->uninstaller().uninstall(false), 120s);
    EXPECT_EQ(terminated, 1);
    EXPECT_FALSE(exists(home.filePath(u".config/autostart/kiv.desktop"_s)));
    const QString prefix = home.filePath(u"opt/kiv"_s);
    for (const QString &file :
         {program, prefix + u"/bin/kiv-cli"_s, prefix + u"/share/kiv/app-info.json"_s}) {
        EXPECT_TRUE(exists(file)) << file.toStdString();
    }
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.back(), u"KIV’s own set-up is removed; remove the program with: sudo apt remove kiv"_s);
}

TEST_F(AppModelUninstall, StopsEverythingAndRemovesWhatTheReviewListedAndNothingElse)
{
    const QString root = KIVIdentity::dataRoot(home.path(), EnvironmentMap());
    std::unique_ptr<AppModel> model = makeModel(root);
    test::writeFile(root + u"/logs/kiv.log"_s, "a log line");
    const QString notes = home.filePath(u"notes.txt"_s);
    test::writeFile(notes, "mine");
    const QString project = home.filePath(u"projects/blog"_s);
    test::writeFile(project + u"/index.html"_s, "blog");
    test::writeFile(home.filePath(u".zshrc"_s), "export EDITOR=vim\n");
    test::writeFile(home.filePath(u".bashrc"_s), "alias ll='ls -l'\n");
    TerminalIntegration::apply(
        TerminalIntegration::review(KIVShell::zsh, home.path(), root, false, currentEnvironment()), root);
    model->loginItem().applyEnabled(true);
    ASSERT_EQ(model->loginItem().status(), LoginItemManager::Status::enabled);
    const QString preferences = model->defaults().filePath();
    model->defaults().setValue(u"editor"_s, u"Zed"_s);

    Site site = model->sites().link(project);
    site.port = test::freeLoopbackPort();
    site.httpsPort = test::freeLoopbackPort();
    syncWait(model->sites().updateInBackground(site));
    test::awaitWithin(model->siteStart().startSiteProcess(site, false), 120s);
    ASSERT_TRUE(model->sites().state(site).isRunning());
    const ServiceInstance redis = test::awaitWithin(
        model->services().add(ServiceKind::redis, u"cache"_s, test::freeLoopbackPort(), u"Default"_s, false),
        240s);
    test::awaitWithin(model->services().start(redis), 120s);
    ASSERT_EQ(ping(redis.port), "PONG");

    const UninstallReview review = model->uninstaller().review(true);
    const QString prefix = home.filePath(u"opt/kiv"_s);
    EXPECT_EQ(review.trashItems(), (QStringList{root, prefix + u"/bin/KIV"_s, prefix + u"/bin/kiv-cli"_s,
                                                prefix + u"/libexec/kiv"_s, prefix + u"/share/kiv"_s}));
    ASSERT_EQ(review.shellFiles.size(), 1U) << "only the file that holds the block";
    EXPECT_EQ(review.shellFiles.front().file, home.filePath(u".zshrc"_s));
    EXPECT_EQ(review.preferences, preferences);
    EXPECT_EQ(review.loginItem, home.filePath(u".config/autostart/kiv.desktop"_s));
    EXPECT_FALSE(review.removesHelper) << "no helper was registered";
    EXPECT_EQ(review.removesTrust,
              QFileInfo::exists(LocalCertificateTrust::authorityPath(model->sites().root())));
    EXPECT_FALSE(model->uninstaller().review(false).removesTrust) << "trust goes only with the data";

    int terminated = 0;
    QObject::connect(model.get(), &AppModel::terminationRequested, model.get(),
                     [&terminated] { ++terminated; });
    test::awaitWithin(model->uninstaller().uninstall(true), 120s);
    EXPECT_EQ(terminated, 1);
    EXPECT_TRUE(model->isShuttingDown());
    EXPECT_FALSE(model->sites().state(site).isRunning());
    EXPECT_FALSE(model->services().status(redis.id).isRunning());
    EXPECT_NE(ping(redis.port), "PONG");

    for (const QString &item : review.trashItems()) {
        SCOPED_TRACE(item.toStdString());
        EXPECT_FALSE(exists(item));
        EXPECT_TRUE(exists(home.filePath(u".local/share/Trash/files/"_s) + QFileInfo(item).fileName()));
    }
    EXPECT_EQ(test::readFile(home.filePath(u".zshrc"_s)), "export EDITOR=vim\n");
    EXPECT_EQ(test::readFile(home.filePath(u".bashrc"_s)), "alias ll='ls -l'\n");
    EXPECT_FALSE(exists(home.filePath(u".config/autostart/kiv.desktop"_s)));
    EXPECT_FALSE(UserDefaults(u"com.qon.kiv"_s, preferences).contains(u"editor"_s));
    // What the review did not list stays where it was.
    EXPECT_EQ(test::readFile(notes), "mine");
    EXPECT_EQ(test::readFile(project + u"/index.html"_s), "blog");
    EXPECT_EQ(test::readFile(prefix + u"/bin/other-tool"_s), "not ours");
}

TEST_F(AppModelUninstall, ADataRootOfTheEnvironmentIsKeptOrRefusedBeforeAnyChange)
{
    const QString root = home.filePath(u"elsewhere/data"_s);
    std::unique_ptr<AppModel> model = makeModel(root);
    test::writeFile(home.filePath(u".zshrc"_s), "export EDITOR=vim\n");
    TerminalIntegration::apply(
        TerminalIntegration::review(KIVShell::zsh, home.path(), root, false, currentEnvironment()), root);
    const QByteArray configured = test::readFile(home.filePath(u".zshrc"_s));

    EXPECT_EQ(test::failure([&] { test::awaitWithin(model->uninstaller().uninstall(true)); }),
              u"This app is using a custom data folder. Keep its data during uninstall and remove that "
              "folder separately after reviewing its contents."_s);
    EXPECT_FALSE(model->isShuttingDown());
    EXPECT_EQ(test::readFile(home.filePath(u".zshrc"_s)), configured) << "nothing changed";
    EXPECT_TRUE(exists(program));

    // Without the option the folder is simply left alone.
    const UninstallReview review = model->uninstaller().review(false);
    EXPECT_FALSE(review.dataRoot.has_value());
    EXPECT_FALSE(review.preferences.has_value());
    test::awaitWithin(model->uninstaller().uninstall(false), 120s);
    EXPECT_TRUE(QDir(root).exists());
    EXPECT_FALSE(exists(program));
    EXPECT_EQ(test::readFile(home.filePath(u".zshrc"_s)), "export EDITOR=vim\n");
}

} // namespace
} // namespace kiv
