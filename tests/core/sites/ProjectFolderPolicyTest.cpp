#include "core/sites/ProjectFolderPolicy.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "SiteTestSupport.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVIdentity.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SyncWait.h"
#include "core/sites/SiteManager.h"
#include "platform/defaults/UserDefaults.h"
#include "support/EventWait.h"
#include "support/SmallFileSystem.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

TEST(ProjectFolderPolicy, RefusesTheRootSystemFoldersTheHomeFolderItselfAndItsSecrets)
{
    const QString home = QStringLiteral("/home/ada");
    struct Case
    {
        const char *folder;
        bool allowed;
    };
    const Case cases[] = {
        {"/", false},
        {"/etc", false},
        {"/etc/nginx", false},
        {"/proc/1234", false},
        {"/usr/share/doc", false},
        {"/var/lib/mysql", false},
        {"/var/www", false},
        {"/var/www/html", true},
        {"/tmp", false},
        {"/srv", false},
        {"/srv/app", true},
        {"/home", false},
        {"/home/ada", false},
        {"/home/ada/", false},
        {"/home/ada/Projects/blog", true},
        {"/home/adam", false},
        {"/home/adam/site", true},
        {"/tmp/kiv-test/blog", true},
        {"relative/path", false},
        {"/home/ada/.ssh", false},
        {"/home/ada/.ssh/keys", false},
        {"/home/ada/.aws", false},
        {"/home/ada/.config/app", false},
        {"/home/ada/.local/share/keyrings", false},
        {"/home/ada/.cache/site", false},
        {"/home/ada/Projects/.drafts/blog", true},
        {"/home/adam/.gnupg", false},
        {"/srv/backup/home/.kube/config", false},
        {"/srv/dotfiles/.docker", false},
        {"/srv/.configs/app", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(ProjectFolderPolicy::isAllowed(QString::fromUtf8(c.folder), home), c.allowed);
    }
}

TEST(ProjectFolderPolicy, AHomeUnderASystemTreeKeepsItsProjectsAndItsRules)
{
    const QString home = QStringLiteral("/var/home/ada");
    struct Case
    {
        const char *folder;
        bool allowed;
    };
    const Case cases[] = {
        {"/var/home/ada/Projects/blog", true},     {"/var/home/ada", false},      {"/var/home", false},
        {"/var/home/ada/.mozilla/firefox", false}, {"/var/home/bob/site", false}, {"/var/lib/mysql", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(ProjectFolderPolicy::isAllowed(QString::fromUtf8(c.folder), home), c.allowed);
    }
    // The root's home and a home directly under the root lend no folder of the system trees.
    EXPECT_FALSE(ProjectFolderPolicy::isAllowed(QStringLiteral("/etc/nginx"), QStringLiteral("/")));
    EXPECT_FALSE(ProjectFolderPolicy::isAllowed(QStringLiteral("/etc/nginx"), QStringLiteral("/etc")));
}

TEST(ProjectFolderPolicy, AHomeReachedThroughALinkKeepsItsRulesOnEveryRoad)
{
    // The home lives in var/home/ada, reached as home/ada (home linked to var/home, as some
    // systems have it), with a trailing slash, or through a ".." after a link (which the kernel
    // takes from the link's target, unlike a cleaning of the text).
    QTemporaryDir disk;
    const QString real = disk.filePath(QStringLiteral("var/home/ada"));
    ASSERT_TRUE(QDir().mkpath(real + QStringLiteral("/.mozilla/firefox")));
    ASSERT_TRUE(QDir().mkpath(real + QStringLiteral("/.thunderbird/p")));
    ASSERT_TRUE(QDir().mkpath(disk.filePath(QStringLiteral("var/home/other"))));
    test::writeFile(real + QStringLiteral("/notes.txt"), "private");
    ASSERT_TRUE(
        QFile::link(disk.filePath(QStringLiteral("var/home")), disk.filePath(QStringLiteral("home"))));
    ASSERT_TRUE(
        QFile::link(disk.filePath(QStringLiteral("var/home/other")), disk.filePath(QStringLiteral("up"))));
    const QString sentence = QStringLiteral("Choose a project folder of its own: KIV never serves the file "
                                            "system\u2019s root, a system folder or the home folder itself.");
    for (const QString &written :
         {disk.filePath(QStringLiteral("home/ada")), disk.filePath(QStringLiteral("home/ada/")),
          disk.filePath(QStringLiteral("up/../ada"))}) {
        SCOPED_TRACE(written.toStdString());
        const test::ScopedEnvironmentVariable homeVariable("HOME", written);
        ASSERT_EQ(KIVPaths::resolvedHome(), real);
        test::SiteWorkspace workspace;
        SiteManager &manager = workspace.manager();
        const QString linked = disk.filePath(QStringLiteral("home/ada"));
        for (const QString &folder :
             {linked, real, disk.filePath(QStringLiteral("var/home")),
              real + QStringLiteral("/.mozilla/firefox"), linked + QStringLiteral("/.thunderbird/p")}) {
            SCOPED_TRACE(folder.toStdString());
            EXPECT_FALSE(ProjectFolderPolicy::isAllowed(canonicalPath(folder), written));
            EXPECT_EQ(test::outcome([&] { manager.link(folder); }), sentence);
            EXPECT_EQ(test::outcome([&] { syncWait(manager.park(folder)); }), sentence);
        }
        EXPECT_TRUE(manager.sites().empty());
        EXPECT_TRUE(manager.parkedDirectories().isEmpty());
        // The home's own project folders are still projects.
        const QString blog = real + QStringLiteral("/Projects/blog");
        test::writeFile(blog + QStringLiteral("/index.html"), "blog");
        EXPECT_EQ(manager.link(blog).path, blog);
        QDir(real + QStringLiteral("/Projects")).removeRecursively();
    }
}

TEST(ProjectFolderPolicy, HoldsWhenLinkingAndParkingAndForLinksToSuchFolders)
{
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    const QString sentence = QStringLiteral("Choose a project folder of its own: KIV never serves the file "
                                            "system\u2019s root, a system folder or the home folder itself.");
    QDir().mkpath(workspace.project(QString()));
    const QString linkToEtc = workspace.project(QStringLiteral("etc-link"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc"), linkToEtc));
    for (const QString &folder : {QStringLiteral("/"), QStringLiteral("/etc"), QStringLiteral("/proc/self"),
                                  KIVPaths::home(), linkToEtc}) {
        SCOPED_TRACE(folder.toStdString());
        EXPECT_EQ(test::outcome([&] { manager.link(folder); }), sentence);
        EXPECT_EQ(test::outcome([&] { syncWait(manager.park(folder)); }), sentence);
    }
    // A NUL names no file; it is refused before the path reaches the file system.
    const QString withNul =
        workspace.makeProject(QStringLiteral("blog")) + QChar(u'\0') + QStringLiteral("x");
    EXPECT_EQ(test::outcome([&] { manager.link(withNul); }),
              QStringLiteral("Choose an existing, readable project folder."));
    EXPECT_TRUE(manager.sites().empty());
    EXPECT_TRUE(manager.parkedDirectories().isEmpty());
}

TEST(ProjectFolderPolicy, RefusesTheHomesHiddenFoldersAndLinksToThemOnEveryRoad)
{
    const test::FakeHome home;
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    const QString sentence = QStringLiteral("Choose a project folder of its own: KIV never serves the file "
                                            "system\u2019s root, a system folder or the home folder itself.");
    const QString keys = KIVPaths::home() + QStringLiteral("/.ssh");
    const QString keyrings = KIVPaths::home() + QStringLiteral("/.local/share/keyrings");
    for (const QString &folder : {keys, keyrings, KIVPaths::home() + QStringLiteral("/.aws/site")}) {
        ASSERT_TRUE(QDir().mkpath(folder));
        test::writeFile(folder + QStringLiteral("/index.html"), "secret");
    }
    const QString linkToKeys = workspace.project(QStringLiteral("keys"));
    QDir().mkpath(workspace.project(QString()));
    ASSERT_TRUE(QFile::link(keys, linkToKeys));
    for (const QString &folder :
         {keys, keyrings, KIVPaths::home() + QStringLiteral("/.aws/site"), linkToKeys}) {
        SCOPED_TRACE(folder.toStdString());
        EXPECT_EQ(test::outcome([&] { manager.link(folder); }), sentence);
        EXPECT_EQ(test::outcome([&] { syncWait(manager.park(folder)); }), sentence);
    }
    // Editing a site to point at such a folder is refused the same way.
    Site site =
        manager.link(workspace.makeProject(QStringLiteral("blog"), {{QStringLiteral("index.html"), "x"}}));
    site.path = keys;
    EXPECT_EQ(test::outcome([&] { syncWait(manager.updateInBackground(site)); }), sentence);
    EXPECT_EQ(manager.sites().size(), 1U);
    EXPECT_TRUE(manager.parkedDirectories().isEmpty());
}

TEST(ProjectFolderPolicy, AHomeBindMountedAtAnotherPathKeepsItsRulesThere)
{
    // As /home mounted from /srv/home: the folder holding the home seen at a second path. Inside
    // the home, system folders mounted in as root can mount them.
    QTemporaryDir disk;
    const QString homes = disk.filePath(QStringLiteral("homes"));
    const QString home = homes + QStringLiteral("/ada");
    for (const char *folder :
         {"/.mozilla/firefox", "/Projects/blog", "/work/etc", "/work/lib", "/work/p/etc"}) {
        ASSERT_TRUE(QDir().mkpath(home + QLatin1String(folder)));
    }
    QString why;
    const std::optional<QByteArray> report = test::onBindMount(
        homes,
        [&](const QString &mirror) {
            for (const auto &[source, point] :
                 {std::pair{"/etc", "/work/etc"}, std::pair{"/var/lib", "/work/lib"},
                  std::pair{"/etc", "/work/p/etc"}}) {
                if (::mount(source, QFile::encodeName(home + QLatin1String(point)).constData(), nullptr,
                            MS_BIND, nullptr) != 0) {
                    return QByteArray("no bind mount of ") + source;
                }
            }
            // Each folder with the home written at its first path and at its mirror's.
            QByteArray found;
            for (const QString &written : {home, mirror + QStringLiteral("/ada")}) {
                for (const QString &folder :
                     {mirror, mirror + QStringLiteral("/ada"), mirror + QStringLiteral("/ada/.mozilla"),
                      mirror + QStringLiteral("/ada/.mozilla/firefox"),
                      mirror + QStringLiteral("/ada/Projects/blog"), homes, disk.path(),
                      home + QStringLiteral("/Projects/blog"), home + QStringLiteral("/work/etc"),
                      home + QStringLiteral("/work/lib"), home + QStringLiteral("/work/p")}) {
                    if (ProjectFolderPolicy::isAllowed(folder, written)) {
                        found += QString(folder)
                                     .replace(mirror, QStringLiteral("(mirror)"))
                                     .replace(disk.path(), QStringLiteral("(disk)"))
                                     .toUtf8() +
                                 " allowed\n";
                    }
                }
            }
            return found;
        },
        why);
    if (!report) {
        GTEST_SKIP() << why.toStdString();
    }
    EXPECT_EQ(report->toStdString(),
              std::string("(mirror)/ada/Projects/blog allowed\n(disk)/homes/ada/Projects/blog allowed\n"
                          "(mirror)/ada/Projects/blog allowed\n(disk)/homes/ada/Projects/blog allowed\n"));
}

TEST(ProjectFolderPolicy, AHomeWithAParentStepAfterALinkIsTheKernelsFolderEverywhere)
{
    // HOME names disk/link/.. with link leading into real/ada: the kernel takes ".." from the
    // link's target to real/ada, a cleaning of the text to disk.
    const test::FakeHome fakeHome;
    QTemporaryDir disk;
    const QString real = disk.filePath(QStringLiteral("real/ada"));
    ASSERT_TRUE(QDir().mkpath(real + QStringLiteral("/inner")));
    ASSERT_TRUE(QDir().mkpath(real + QStringLiteral("/.ssh")));
    test::writeFile(real + QStringLiteral("/work/p/index.html"), "p");
    ASSERT_TRUE(QFile::link(real + QStringLiteral("/inner"), disk.filePath(QStringLiteral("link"))));
    const QString written = disk.filePath(QStringLiteral("link/.."));
    const test::ScopedEnvironmentVariable homeVariable("HOME", written);
    const test::ScopedEnvironmentVariable configVariable("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(KIVPaths::home(), real);
    EXPECT_EQ(KIVPaths::root(), real + QStringLiteral("/.local/share/KIV"));
    EXPECT_EQ(QFileInfo(KIVIdentity::userDefaults()->filePath()).path(),
              real + QStringLiteral("/.config/KIV"));

    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    EXPECT_EQ(manager.link(written + QStringLiteral("/work/p")).path, real + QStringLiteral("/work/p"));
    const QString sentence = QStringLiteral("Choose a project folder of its own: KIV never serves the file "
                                            "system’s root, a system folder or the home folder itself.");
    for (const QString &folder : {written, written + QStringLiteral("/.ssh")}) {
        SCOPED_TRACE(folder.toStdString());
        EXPECT_EQ(test::outcome([&] { manager.link(folder); }), sentence);
        EXPECT_EQ(test::outcome([&] { syncWait(manager.park(folder)); }), sentence);
    }
    EXPECT_EQ(manager.sites().size(), 1U);
}

} // namespace
} // namespace kiv
