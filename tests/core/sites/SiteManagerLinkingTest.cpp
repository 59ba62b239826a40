#include "core/sites/SiteManager.h"

#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>

#include "SiteTestSupport.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SyncWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

QString messageOf(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const KIVError &error) {
        return error.message();
    }
    return QStringLiteral("no error");
}

/// A registry file holding sites on the given ports (and HTTPS ports) at folders that need not exist.
QByteArray registryWithPorts(const std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> &ports)
{
    nlohmann::json sites = nlohmann::json::array();
    for (const auto &[port, httpsPort] : ports) {
        nlohmann::json site = {{"id", StoredJson::uuid(QUuid::createUuid()).toStdString()},
                               {"name", "s" + std::to_string(port)},
                               {"path", "/kiv-test/s" + std::to_string(port)},
                               {"kind", "staticSite"},
                               {"port", port}};
        if (httpsPort) {
            site["httpsPort"] = *httpsPort;
        }
        sites.push_back(site);
    }
    return QByteArray::fromStdString(
        nlohmann::json{{"sites", sites}, {"parkedDirectories", nlohmann::json::array()}}.dump());
}

bool isFree(quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

TEST(SiteManagerLinking, ALinkedFolderIsOneSiteWhicheverWayItIsReached)
{
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    int started = 0;
    QObject::connect(&manager, &SiteManager::automaticStartupNeeded, [&started] { ++started; });
    const QString folder =
        workspace.makeProject(QStringLiteral("blog"), {{"artisan", ""}, {"public/index.php", ""}});
    const QString link = workspace.project(QStringLiteral("blog-link"));
    ASSERT_EQ(symlink(QFile::encodeName(folder).constData(), QFile::encodeName(link).constData()), 0);

    const Site site = manager.link(link);
    EXPECT_EQ(site.path, QDir(folder).canonicalPath());
    EXPECT_EQ(site.name, QStringLiteral("blog")) << "named after the folder, not the link";
    EXPECT_EQ(site.kind, SiteKind::laravel);
    EXPECT_EQ(site.customDocumentRoot, QStringLiteral("public"));
    EXPECT_EQ(site.localHost, QStringLiteral("localhost"));
    EXPECT_GE(site.port, 8100);
    EXPECT_LE(site.port, 8999);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(manager.driver(site)->framework, SiteFramework::laravel);

    EXPECT_EQ(manager.link(folder, QStringLiteral("Another name")), site) << "the folder is already a site";
    EXPECT_EQ(manager.sites().size(), 1u);
    EXPECT_EQ(started, 1) << "nothing new, nothing announced";

    workspace.reload();
    EXPECT_EQ(workspace.manager().sites(), std::vector<Site>{site});
}

TEST(SiteManagerLinking, TheNextPortSkipsRegistryPortsAndRealListeners)
{
    for (const quint16 needed : {8103, 8104}) {
        if (!isFree(needed)) {
            GTEST_SKIP() << "port " << needed << " is held by another program on this machine";
        }
    }
    QTcpServer listener;
    // When another program already holds 8101, the port is just as busy for the registry.
    listener.listen(QHostAddress::LocalHost, 8101);
    ASSERT_FALSE(isFree(8101));

    test::SiteWorkspace workspace;
    test::writeFile(workspace.root().sitesRegistry(),
                    registryWithPorts({{8100, std::nullopt}, {8102, std::nullopt}}));
    EXPECT_EQ(workspace.manager().link(workspace.makeProject(QStringLiteral("app"))).port, 8103);

    test::SiteWorkspace https;
    test::writeFile(https.root().sitesRegistry(), registryWithPorts({{8100, std::nullopt}, {8102, 8103}}));
    EXPECT_EQ(https.manager().link(https.makeProject(QStringLiteral("app"))).port, 8104);
}

TEST(SiteManagerLinking, WithEveryPortTakenNothingIsLinked)
{
    std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> ports;
    for (std::int64_t port = 8100; port <= 8999; ++port) {
        ports.emplace_back(port, std::nullopt);
    }
    test::SiteWorkspace workspace;
    test::writeFile(workspace.root().sitesRegistry(), registryWithPorts(ports));
    SiteManager &manager = workspace.manager();
    EXPECT_EQ(messageOf([&] { manager.link(workspace.makeProject(QStringLiteral("app"))); }),
              QStringLiteral("No free site port is available between 8100 and 8999."));
    EXPECT_EQ(manager.sites().size(), 900u);
}

// Tests side by side stay apart only while a manager given ranges of its own never looks at the
// standard ones: its sites take its own ports, and once those are taken nothing is linked.
TEST(SiteManagerLinking, ARootWithPortRangesOfItsOwnLinksOnlyOnThem)
{
    const SitePortRanges ports = test::sitePortsOfItsOwn();
    test::SiteWorkspace workspace(ports);
    test::writeFile(workspace.root().sitesRegistry(), registryWithPorts({{ports.firstHTTP, std::nullopt}}));
    EXPECT_EQ(workspace.manager().link(workspace.makeProject(QStringLiteral("app"))).port,
              ports.firstHTTP + 1);

    std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> taken;
    for (std::int64_t port = ports.firstHTTP; port <= ports.lastHTTP; ++port) {
        taken.emplace_back(port, std::nullopt);
    }
    test::SiteWorkspace full(ports);
    test::writeFile(full.root().sitesRegistry(), registryWithPorts(taken));
    EXPECT_EQ(messageOf([&] { full.manager().link(full.makeProject(QStringLiteral("app"))); }),
              QStringLiteral("No free site port is available between %1 and %2.")
                  .arg(ports.firstHTTP)
                  .arg(ports.lastHTTP));
}

TEST(SiteManagerLinking, NamesAreTrimmedAndBounded)
{
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    EXPECT_EQ(
        messageOf([&] { manager.link(workspace.makeProject(QStringLiteral("a")), QStringLiteral("   ")); }),
        QStringLiteral("Give the site a name between 1 and 120 characters."));
    EXPECT_EQ(messageOf([&] {
                  manager.link(workspace.makeProject(QStringLiteral("b")), QString(121, QLatin1Char('n')));
              }),
              QStringLiteral("Give the site a name between 1 and 120 characters."));
    EXPECT_EQ(manager.link(workspace.makeProject(QStringLiteral(" spaced "))).name, QStringLiteral("spaced"));
    EXPECT_EQ(messageOf([&] { manager.link(workspace.project(QStringLiteral("missing"))); }),
              QStringLiteral("Choose an existing, readable project folder."));
}

TEST(SiteManagerLinking, TheDriverFileWinsAndItsErrorsStopTheLink)
{
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    const QString shop = workspace.makeProject(
        QStringLiteral("shop"),
        {{"package.json", "{}"},
         {"kiv-driver.json",
          R"({"schemaVersion": 1, "name": "Shop", "kind": "static", "documentRoot": "dist"})"},
         {"dist/index.html", ""}});
    const Site site = manager.link(shop);
    EXPECT_EQ(site.kind, SiteKind::staticSite);
    EXPECT_EQ(site.customDocumentRoot, QStringLiteral("dist"));
    EXPECT_EQ(manager.frameworkLabel(site), QStringLiteral("Shop"));

    const QString broken =
        workspace.makeProject(QStringLiteral("broken"), {{"kiv-driver.json", R"({"hooks": 1})"}});
    EXPECT_EQ(messageOf([&] { manager.link(broken); }),
              QStringLiteral("Unknown kiv-driver.json fields: hooks. Executable hooks are not supported."));
}

TEST(SiteManagerLinking, TheProjectManifestNamesTheSite)
{
    test::SiteWorkspace workspace;
    SiteManager::Context context = workspace.context();
    context.projectManifest = [](const QString &folder,
                                 const Site &record) -> std::optional<LinkedProjectManifest> {
        if (!QFileInfo::exists(folder + QStringLiteral("/kiv.json"))) {
            return std::nullopt;
        }
        Site applied = record;
        applied.name = QStringLiteral("Blog");
        applied.phpVersion = QStringLiteral("8.3");
        return LinkedProjectManifest{QStringLiteral("Blog"), applied};
    };
    SiteManager manager(context);
    const QString folder = workspace.makeProject(QStringLiteral("blog"), {{"kiv.json", "{}"}});
    EXPECT_EQ(messageOf([&] { manager.link(folder, QStringLiteral("blog")); }),
              QStringLiteral(
                  "The requested name conflicts with kiv.json ('Blog'). Add this folder without a custom "
                  "name, then rename it in Site Settings if needed."));
    const Site site = manager.link(folder);
    EXPECT_EQ(site.name, QStringLiteral("Blog"));
    EXPECT_EQ(site.phpVersion, QStringLiteral("8.3"));
}

TEST(SiteManagerLinking, LinkingByHandLiftsAnEarlierRemoval)
{
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    const QString folder = workspace.makeProject(QStringLiteral("app"));
    manager.unlink(manager.link(folder));
    EXPECT_TRUE(manager.excludedPaths().contains(QDir(folder).canonicalPath()));
    manager.link(folder);
    EXPECT_TRUE(manager.excludedPaths().empty());
}

TEST(SiteManagerLinking, AFailedSaveLeavesTheRegistryAsItWas)
{
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    const QString folder = workspace.makeProject(QStringLiteral("app"));
    manager.unlink(manager.link(folder));
    const std::vector<Site> sites = manager.sites();
    const std::set<QString> excluded = manager.excludedPaths();
    // A folder that is not empty where the file should be makes the final rename fail.
    QFile::remove(workspace.root().sitesRegistry());
    QDir().mkpath(workspace.root().sitesRegistry() + QStringLiteral("/blocker"));
    EXPECT_THROW(manager.link(folder), std::exception);
    EXPECT_EQ(manager.sites(), sites);
    EXPECT_EQ(manager.excludedPaths(), excluded);
}

TEST(SiteManagerLinking, ProxySitesForwardToLoopbackOnly)
{
    struct Form
    {
        const char *label;
        std::function<Site(SiteManager &, const QString &, const QString &)> link;
    };
    const Form forms[] = {
        {"saved at once", [](SiteManager &manager, const QString &name,
                             const QString &target) { return manager.linkProxy(name, target); }},
        {"saved in the background",
         [](SiteManager &manager, const QString &name, const QString &target) {
             return syncWait(manager.linkProxyInBackground(name, target));
         }},
    };
    for (const Form &form : forms) {
        SCOPED_TRACE(form.label);
        test::SiteWorkspace workspace;
        SiteManager &manager = workspace.manager();
        const QDir sitesFolder(workspace.root().file(QStringLiteral("sites")));

        EXPECT_EQ(
            messageOf([&] {
                form.link(manager, QStringLiteral("API"), QStringLiteral("http://example.com:3000"));
            }),
            QStringLiteral("Proxy targets must be localhost, a 127.x.x.x address, or ::1. External hosts "
                           "and DNS aliases are not allowed."));
        EXPECT_TRUE(sitesFolder.isEmpty());
        EXPECT_EQ(messageOf([&] {
                      form.link(manager, QStringLiteral("  "), QStringLiteral("http://127.0.0.1:3000"));
                  }),
                  QStringLiteral("Give this site a name."));
        EXPECT_TRUE(sitesFolder.entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty())
            << "its folder is removed";

        const Site proxy =
            form.link(manager, QStringLiteral(" API "), QStringLiteral("http://127.0.0.1:3000"));
        EXPECT_EQ(proxy.kind, SiteKind::proxy);
        EXPECT_EQ(proxy.name, QStringLiteral("API"));
        EXPECT_EQ(proxy.path, workspace.root().proxySiteFolder(proxy.id));
        EXPECT_TRUE(QFileInfo(proxy.path).isDir());
        EXPECT_EQ(proxy.proxyTarget, QStringLiteral("http://127.0.0.1:3000"));
        EXPECT_EQ(manager.sites(), std::vector<Site>{proxy});
    }
}

} // namespace
} // namespace kiv
