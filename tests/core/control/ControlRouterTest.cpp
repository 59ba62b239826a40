#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <tuple>

#include <qcoro/qcorotimer.h>

#include <QDir>
#include <QFile>
#include <QTcpServer>

#include "core/control/ControlRouter.h"

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/projects/ProjectManifest.h"
#include "core/projects/ProjectTaskManager.h"
#include "core/runtimechanges/RuntimeSiteWorkflow.h"
#include "core/runtimes/RuntimeContext.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/services/ServiceTestSupport.h"
#include "core/sites/SiteRegistryDocument.h"
#include "core/sites/SiteTestSupport.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include <unistd.h>

namespace kiv {
namespace {

using front::ControlRequest;
using front::ControlResponse;
using Arguments = std::map<std::string, std::string>;

/// Runtimes of the data root whose PHP configuration profiles are taken as prepared: the router
/// prepares one before a PHP task starts, and the PHP configuration code has tests of its own.
RuntimeContext runtimeContext(const DataRoot &root)
{
    RuntimeContext context{.root = root};
    context.prepareConfiguration = [](QString, QString dataRoot, CancellationToken) -> QCoro::Task<QString> {
        co_return dataRoot;
    };
    return context;
}

/// A router over real managers of one temporary data root; engines of services are stood in.
class ControlRouterTest : public ::testing::Test
{
protected:
    ControlRouterTest()
        : m_runtimes(runtimeContext(m_workspace.root()))
        , m_services(ServiceManager::Context{
              .root = m_workspace.root(), .engines = &m_engines, .ports = test::servicePortsOfItsOwn()})
        , m_tasks(m_workspace.root())
        , m_runtimeWorkflow(&m_workspace.manager(), &m_runtimes)
        , m_router(&m_workspace.manager(), &m_runtimes, &m_services, &m_tasks, &m_runtimeWorkflow)
    {}

    ControlResponse handle(const std::string &command, Arguments arguments = {})
    {
        return QCoro::waitFor(m_router.handle(ControlRequest{"REQ", command, std::move(arguments)}));
    }
    /// The reply's message, or "refused: <message>" for a failed one.
    std::string answer(const std::string &command, Arguments arguments = {})
    {
        const ControlResponse response = handle(command, std::move(arguments));
        EXPECT_EQ(response.id, "REQ");
        return response.ok ? response.message : "refused: " + response.message;
    }

    test::SiteWorkspace m_workspace;
    test::FakeEngines m_engines;
    RuntimeManager m_runtimes;
    ServiceManager m_services;
    ProjectTaskManager m_tasks;
    RuntimeSiteWorkflow m_runtimeWorkflow;
    ControlRouter m_router;
};

TEST_F(ControlRouterTest, AnswersEveryRequestWithOneReply)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"ping", "KIV is ready."},
        {"PING", "refused: Unknown command: PING."},
        {"tasks.restart", "refused: Unknown command: tasks.restart."},
        {"sites.frob", "refused: Unknown command: sites.frob."},
        {"services.frob", "refused: Unknown command: services.frob."},
        {"sites.list", "No items yet."},
        {"services.list", "No items yet."},
        {"runtimes.list", "No items yet."},
        {"sites.start", "refused: Missing argument: site."},
        {"sites.url", "refused: Missing argument: site."},
        {"sites.add", "refused: Missing argument: path."},
        {"sites.proxy", "refused: Missing argument: name."},
        {"services.start", "refused: Missing argument: service."},
        {"services.add", "refused: Missing argument: kind."},
    };
    for (const auto &[command, expected] : cases) {
        EXPECT_EQ(answer(command), expected) << command;
    }
    EXPECT_EQ(answer("sites.url", {{"site", ""}}), "refused: Missing argument: site.");
    // A group's handler acts on what a request carries, so an unlisted word of its group must
    // not reach it: this one would otherwise start the saved tunnel it names.
    EXPECT_EQ(answer("sharing.frobnicate", {{"confirmPublic", "yes"}, {"tunnel", "main"}}),
              "refused: Unknown command: sharing.frobnicate.");
    EXPECT_EQ(answer("capture.frob", {{"site", "blog"}}), "refused: Unknown command: capture.frob.");
    // The app's own working folder means nothing to a caller: a relative path is never linked.
    const std::string relative = "refused: Give the project folder as an absolute path.";
    EXPECT_EQ(answer("sites.add", {{"path", "blog"}}), relative);
    EXPECT_EQ(answer("sites.park", {{"path", "."}}), relative);
    EXPECT_TRUE(m_workspace.manager().sites().empty());
    const ControlResponse list = handle("sites.list");
    ASSERT_TRUE(list.data.has_value());
    EXPECT_EQ(list.data->kind(), front::ControlValue::Kind::array);
    EXPECT_TRUE(list.data->elements().empty());
}

TEST_F(ControlRouterTest, DrivesTheEventReceiverWithTheCaptureWords)
{
    const quint16 port = test::freeLoopbackPort();
    test::writeFile(m_workspace.root().inspectorConfiguration(),
                    "{\"token\":\"" + QByteArray(64, 'B') + "\",\"port\":" + QByteArray::number(port) + "}",
                    0600);
    const auto state = [this](const std::string &command, Arguments arguments = {}) {
        const ControlResponse response = handle(command, std::move(arguments));
        if (!response.ok || !response.data) {
            return "refused: " + response.message;
        }
        const front::ControlValue *scope = response.data->find("scope");
        return response.data->find("state")->text() + " " +
               (scope->isNull() ? std::string("all") : scope->text()) + " " +
               std::to_string(int(response.data->find("eventCount")->number()));
    };
    const std::string unexpected = "refused: This capture command received unexpected arguments.";
    EXPECT_EQ(answer("capture.status"),
              "Capture stopped. Projects must already have KIV's bridge configured.");
    EXPECT_EQ(state("capture.status"), "stopped all 0");
    EXPECT_EQ(state("capture.pause", {{"site", "x"}}), unexpected);
    EXPECT_EQ(state("capture.start", {{"port", "1"}}), unexpected);
    EXPECT_EQ(state("capture.start", {{"site", ""}}), "refused: Missing argument: site.");
    EXPECT_EQ(state("capture.pause"), "stopped all 0");
    EXPECT_EQ(state("capture.start"), "listening all 0");
    EXPECT_EQ(state("capture.pause"), "paused all 0");
    EXPECT_EQ(state("capture.resume"), "listening all 0");
    EXPECT_EQ(state("capture.stop"), "stopped all 0");
}

TEST_F(ControlRouterTest, ReportsTheReceiversAndTheHistorysFailures)
{
    // A history folder that cannot be read, and a port another program holds.
    test::writeFile(m_workspace.root().inspectorDumps(), "not a folder");
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, test::freeLoopbackPort()));
    test::writeFile(m_workspace.root().inspectorConfiguration(),
                    "{\"token\":\"" + QByteArray(64, 'B') +
                        "\",\"port\":" + QByteArray::number(holder.serverPort()) + "}",
                    0600);
    const std::string taken = "Capture port " + std::to_string(holder.serverPort()) +
                              " is in use by another program. Choose another capture port.";
    EXPECT_EQ(answer("capture.start"), "refused: " + taken);

    const ControlResponse status = handle("capture.status");
    ASSERT_TRUE(status.ok && status.data);
    const std::string unread = "Saved dump history could not be read and was preserved.";
    EXPECT_EQ(status.message.rfind("Capture stopped. Projects must already have KIV's bridge configured. " +
                                       taken + " " + unread,
                                   0),
              0u)
        << status.message;
    EXPECT_EQ(status.data->find("error")->text(), taken);
    EXPECT_EQ(status.data->find("historyError")->text().rfind(unread, 0), 0u);
}

TEST_F(ControlRouterTest, SavesThePHPBridgeOnlyOverAnEarlierBridge)
{
    test::writeFile(m_workspace.root().inspectorConfiguration(),
                    "{\"token\":\"" + QByteArray(64, 'B') + "\",\"port\":18800}", 0600);
    const QString bridge = m_workspace.project(QStringLiteral("kiv-debug.php"));
    const auto save = [this](const QString &path) {
        return answer("capture.bridge", {{"file", path.toStdString()}});
    };
    for (int time = 0; time < 2; ++time) {
        SCOPED_TRACE(time);
        EXPECT_EQ(save(bridge), "Saved the PHP bridge to " + bridge.toStdString() +
                                    ". Require it from your project's local code.");
        const QByteArray text = test::readFile(bridge);
        EXPECT_TRUE(text.startsWith("<?php\n// KIV local development bridge."));
        EXPECT_TRUE(text.contains("kiv_send('http://127.0.0.1:18800/events', '" + QByteArray(64, 'B') + "'"));
        // As root the group bits show the one account let read it besides (its entry's mask): the
        // account the project's PHP runs as.
        EXPECT_EQ(QFile::permissions(bridge) & 0x0077, ::geteuid() == 0
                                                           ? QFileDevice::Permissions(QFileDevice::ReadGroup)
                                                           : QFileDevice::Permissions())
            << "it holds the token";
    }

    const QString other = m_workspace.project(QStringLiteral("index.php"));
    test::writeFile(other, "<?php echo 'mine';\n");
    EXPECT_EQ(save(other),
              "refused: " + other.toStdString() +
                  " is not a KIV PHP bridge file, so KIV did not replace it. Choose another file.");
    EXPECT_EQ(test::readFile(other), QByteArray("<?php echo 'mine';\n"));
    EXPECT_EQ(
        save(m_workspace.makeProject(QStringLiteral("a-folder"))),
        "refused: Save the PHP bridge to a regular file. KIV does not replace folders, links or devices.");
    EXPECT_EQ(save(QStringLiteral("kiv-debug.php")), "refused: Give the bridge file as an absolute path.");
    EXPECT_EQ(answer("capture.bridge"), "refused: Missing argument: file.");
    EXPECT_EQ(answer("capture.bridge", {{"file", bridge.toStdString()}, {"site", "x"}}),
              "refused: This capture command received unexpected arguments.");
}

TEST_F(ControlRouterTest, FindsSitesByIdentifierNameOrPath)
{
    const QString blog = m_workspace.makeProject(QStringLiteral("blog"), {{"index.html", "<p>blog</p>"}});
    const ControlResponse added = handle("sites.add", {{"path", blog.toStdString()}, {"name", "blog"}});
    ASSERT_TRUE(added.ok) << added.message;
    EXPECT_EQ(added.message, "Added blog.");
    ASSERT_TRUE(added.data && added.data->find("id"));
    const std::string id = added.data->find("id")->text();
    {
        QFile registry(m_workspace.root().sitesRegistry());
        ASSERT_TRUE(registry.open(QIODevice::ReadOnly)) << "answered only once the site is durable";
        EXPECT_EQ(SiteRegistryDocument::decode(registry.readAll()).sites.size(), 1u);
    }

    const std::string url = answer("sites.url", {{"site", "blog"}});
    EXPECT_EQ(url.rfind("http://", 0), 0u) << url;
    EXPECT_EQ(answer("sites.url", {{"site", QString::fromStdString(id).toLower().toStdString()}}), url);
    EXPECT_EQ(answer("sites.url", {{"site", blog.toStdString()}}), url);
    EXPECT_EQ(answer("sites.url", {{"site", "BLOG"}}),
              "refused: No matching site. Run kiv sites to list them.");

    // One site named like another's stored path: ambiguous.
    const QString other = m_workspace.makeProject(QStringLiteral("other"), {{"index.html", "x"}});
    ASSERT_TRUE(handle("sites.add", {{"path", other.toStdString()}, {"name", blog.toStdString()}}).ok);
    EXPECT_EQ(answer("sites.url", {{"site", blog.toStdString()}}),
              "refused: Several sites have this name. Use the full site ID.");

    const ControlResponse list = handle("sites.list");
    ASSERT_EQ(list.data->elements().size(), 2u);
    const front::ControlValue &row = list.data->elements().front();
    EXPECT_EQ(row.find("status")->text(), "Stopped");
    EXPECT_EQ(row.find("kind")->text(), "staticSite");
    EXPECT_EQ(list.message.substr(0, list.message.find('\n')), "blog\tStopped\t" + url);

    EXPECT_EQ(answer("sites.inspect", {{"site", "blog"}}), "blog \u00B7 Stopped");
    EXPECT_EQ(answer("sites.php", {{"site", "blog"}, {"version", "default"}}),
              "Updated PHP for blog. Project version files apply before the global default.");
    EXPECT_EQ(answer("sites.remove", {{"site", "blog"}}), "Removed blog from KIV. Project files were kept.");
    EXPECT_TRUE(QFileInfo::exists(blog + QStringLiteral("/index.html")));
}

TEST_F(ControlRouterTest, ExportsAndImportsProjectManifests)
{
    const QString blog = m_workspace.makeProject(QStringLiteral("blog"), {{"index.html", "<p>blog</p>"}});
    const QString shop = m_workspace.makeProject(QStringLiteral("shop"), {{"index.html", "<p>shop</p>"}});
    ASSERT_TRUE(handle("sites.add", {{"path", blog.toStdString()}, {"name", "blog"}}).ok);
    ASSERT_TRUE(handle("sites.add", {{"path", shop.toStdString()}, {"name", "shop"}}).ok);
    const Site shopSite = m_workspace.manager().sites().back();
    const std::string manifest = QDir(blog).canonicalPath().toStdString() + "/kiv.json";

    // Without a manifest the project gets a new one at its default place.
    const ControlResponse exported = handle("sites.export", {{"site", "blog"}});
    ASSERT_TRUE(exported.ok) << exported.message;
    EXPECT_EQ(exported.message, "Exported " + manifest + ".");
    EXPECT_EQ(exported.data->text(), manifest);
    EXPECT_EQ(ProjectManifest::read(QString::fromStdString(manifest)).schemaVersion, 1);

    // An export elsewhere starts from the project's manifest and keeps what it declares.
    test::writeFile(QString::fromStdString(manifest),
                    R"({"schemaVersion": 2, "name": "Old", "services": [{"id": "db", "kind": "mysql"}]})");
    const QString elsewhere = m_workspace.project(QStringLiteral("out.json"));
    ASSERT_TRUE(handle("sites.export", {{"site", "blog"}, {"file", elsewhere.toStdString()}}).ok);
    const ProjectManifest copy = ProjectManifest::read(elsewhere);
    EXPECT_EQ(copy.name, QStringLiteral("blog"));
    ASSERT_EQ(copy.services.size(), 1u);
    EXPECT_EQ(copy.services.front().id, QStringLiteral("db"));

    // An import that asks for another site's name or port changes nothing.
    const Site before = m_workspace.manager().sites().front();
    const QString conflict = m_workspace.project(QStringLiteral("conflict.json"));
    test::writeFile(conflict,
                    QByteArray(R"({"schemaVersion": 3, "name": "blog", "network": {"hostname": ")") +
                        shopSite.preferredHostname().toUtf8() + "\"}}");
    EXPECT_EQ(answer("sites.import", {{"site", "blog"}, {"file", conflict.toStdString()}}),
              "refused: A KIV site already uses a hostname or alias requested by this project.");
    test::writeFile(conflict, QByteArray(R"({"schemaVersion": 3, "name": "blog", "network": {"httpPort": )") +
                                  QByteArray::number(shopSite.port) + "}}");
    EXPECT_EQ(answer("sites.import", {{"site", "blog"}, {"file", conflict.toStdString()}}),
              "refused: Another KIV site uses requested port " + std::to_string(shopSite.port) +
                  ". Review the project network settings.");
    EXPECT_EQ(m_workspace.manager().sites().front(), before);

    test::writeFile(QString::fromStdString(manifest),
                    R"({"schemaVersion": 1, "name": "blog", "group": "Clients"})");
    EXPECT_EQ(answer("sites.import", {{"site", "blog"}}), "Imported kiv.json for blog.");
    EXPECT_EQ(m_workspace.manager().sites().front().group, QStringLiteral("Clients"));
    EXPECT_EQ(answer("sites.import", {{"site", "blog"}, {"file", ""}}),
              "refused: Choose a local kiv.json file.");
    EXPECT_EQ(answer("sites.export", {{"site", "blog"}, {"file", "kiv.json"}}),
              "refused: Give the project file as an absolute path.");
    // Names that show as other names in a terminal or a file manager are never written.
    const QString projects = m_workspace.project(QString());
    for (const std::string name : {"kiv\x1b[2J.json", "kiv\n.json", "evil\u202Enosj.json", "a\u200B.json"}) {
        SCOPED_TRACE(name);
        const std::string path = projects.toStdString() + "/" + name;
        EXPECT_EQ(answer("sites.export", {{"site", "blog"}, {"file", path}}),
                  "refused: Give the project file a name without control characters, line breaks or "
                  "direction marks.");
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(path)));
    }

    // An export elsewhere replaces a project configuration there, never another kind of file.
    const QString notes = m_workspace.project(QStringLiteral("notes.json"));
    test::writeFile(notes, "[\"mine\"]");
    EXPECT_EQ(answer("sites.export", {{"site", "blog"}, {"file", notes.toStdString()}}),
              "refused: This project configuration is not a valid JSON object. The file was preserved.");
    EXPECT_EQ(test::readFile(notes), QByteArray("[\"mine\"]"));
    ASSERT_TRUE(handle("sites.export", {{"site", "blog"}, {"file", elsewhere.toStdString()}}).ok)
        << "an earlier export is replaced";
}

TEST_F(ControlRouterTest, AnExportElsewhereWritesOnlyAPlainNameIntoAFolderAProjectMayHave)
{
    const test::FakeHome home;
    const QString blog = m_workspace.makeProject(QStringLiteral("blog"), {{"index.html", "<p>blog</p>"}});
    ASSERT_TRUE(handle("sites.add", {{"path", blog.toStdString()}, {"name", "blog"}}).ok);
    const QString projects = m_workspace.project(QString());
    ASSERT_TRUE(QDir().mkpath(home.filePath(QStringLiteral(".config/autostart"))));
    ASSERT_TRUE(QDir().mkpath(home.filePath(QStringLiteral(".ssh"))));
    ASSERT_TRUE(QFile::link(home.filePath(QStringLiteral(".ssh")), projects + QStringLiteral("/keys")));
    const std::string nameSentence =
        "refused: Give the project file a name that does not begin with a dash or begin or end with a space.";
    const std::string folderSentence =
        "refused: Export the project file into a project folder: KIV never writes it into the file "
        "system\u2019s root, a system folder, the home folder itself or its hidden folders.";
    // The way out of the projects folder to the home, as "../.." leads an agent's relative path.
    const QString up = QDir(projects).relativeFilePath(home.path());
    struct Case
    {
        QString file;
        std::string answer;
    };
    const Case cases[] = {
        {projects + QStringLiteral("/-rf"), nameSentence},
        {projects + QStringLiteral("/ "), nameSentence},
        {projects + QStringLiteral("/ kiv.json"), nameSentence},
        {projects + QStringLiteral("/kiv.json "), nameSentence},
        {home.filePath(QStringLiteral(".config/autostart/kiv.json")), folderSentence},
        {projects + QLatin1Char('/') + up + QStringLiteral("/.ssh/kiv.json"), folderSentence},
        {projects + QStringLiteral("/keys/kiv.json"), folderSentence},
        {home.filePath(QStringLiteral("kiv.json")), folderSentence},
        {QStringLiteral("/proc/self/kiv.json"), folderSentence},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        EXPECT_EQ(answer("sites.export", {{"site", "blog"}, {"file", c.file.toStdString()}}), c.answer);
        EXPECT_FALSE(QFileInfo::exists(c.file));
    }
    EXPECT_TRUE(QDir(home.filePath(QStringLiteral(".ssh"))).isEmpty());
    // A plain name in a folder a project may have is written.
    const QString out = m_workspace.project(QStringLiteral("exports/blog-kiv.json"));
    ASSERT_TRUE(QDir().mkpath(m_workspace.project(QStringLiteral("exports"))));
    EXPECT_EQ(answer("sites.export", {{"site", "blog"}, {"file", out.toStdString()}}),
              "Exported " + out.toStdString() + ".");
}

TEST_F(ControlRouterTest, EveryRoadRefusesTheHomesHiddenFoldersLinkedIntoADotfilesFolder)
{
    // A dotfiles set-up: ~/.ssh and ~/.config are links into a repository in ~/code, with an
    // index.html that would make it a static site; a real ~/.aws whose credentials lead into a
    // stow-style repository file by file, and ~/.netrc into another.
    const test::FakeHome home;
    const QString dotfiles = home.filePath(QStringLiteral("code/dotfiles"));
    test::writeFile(dotfiles + QStringLiteral("/index.html"), "<p>dotfiles</p>");
    test::writeFile(dotfiles + QStringLiteral("/ssh/authorized_keys"), "ssh-ed25519 AAAA");
    test::writeFile(dotfiles + QStringLiteral("/config/gh/hosts.yml"), "oauth_token: secret");
    ASSERT_TRUE(QDir().mkpath(dotfiles + QStringLiteral("/config/autostart")));
    ASSERT_TRUE(QFile::link(dotfiles + QStringLiteral("/ssh"), home.filePath(QStringLiteral(".ssh"))));
    ASSERT_TRUE(QFile::link(dotfiles + QStringLiteral("/config"), home.filePath(QStringLiteral(".config"))));
    const QString stow = home.filePath(QStringLiteral("code/stow"));
    test::writeFile(stow + QStringLiteral("/index.html"), "<p>stow</p>");
    test::writeFile(stow + QStringLiteral("/aws/credentials"), "aws_secret_access_key = secret");
    ASSERT_TRUE(QDir().mkpath(home.filePath(QStringLiteral(".aws"))));
    ASSERT_TRUE(QFile::link(stow + QStringLiteral("/aws/credentials"),
                            home.filePath(QStringLiteral(".aws/credentials"))));
    const QString netrc = home.filePath(QStringLiteral("code/netrc"));
    test::writeFile(netrc + QStringLiteral("/netrc"), "machine example.invalid password secret");
    ASSERT_TRUE(QFile::link(netrc + QStringLiteral("/netrc"), home.filePath(QStringLiteral(".netrc"))));
    const QString blog = m_workspace.makeProject(QStringLiteral("blog"), {{"index.html", "<p>blog</p>"}});
    ASSERT_TRUE(handle("sites.add", {{"path", blog.toStdString()}, {"name", "blog"}}).ok);
    SiteManager &manager = m_workspace.manager();
    const QString sentence = QStringLiteral("Choose a project folder of its own: KIV never serves the file "
                                            "system\u2019s root, a system folder or the home folder itself.");
    const std::string exportSentence =
        "refused: Export the project file into a project folder: KIV never writes it into the file "
        "system\u2019s root, a system folder, the home folder itself or its hidden folders.";
    struct Case
    {
        QString folder;
        bool holdsOnly; ///< holds where a protected entry leads: it may be parked, never served
    };
    const Case cases[] = {
        {home.filePath(QStringLiteral(".ssh")), false},
        {home.filePath(QStringLiteral(".config")), false},
        {home.filePath(QStringLiteral(".config/gh")), false},
        {home.filePath(QStringLiteral(".config/autostart")), false},
        {dotfiles + QStringLiteral("/ssh"), false},
        {dotfiles, true},
        {dotfiles + QStringLiteral("/config/.."), true},
        {stow + QStringLiteral("/aws"), true},
        {stow, true},
        {netrc, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        EXPECT_EQ(test::outcome([&] { manager.link(c.folder); }), sentence) << "add";
        if (!c.holdsOnly) {
            EXPECT_EQ(test::outcome([&] { syncWait(manager.park(c.folder)); }), sentence) << "park";
        }
        Site edited = manager.sites().front();
        edited.path = c.folder;
        EXPECT_EQ(test::outcome([&] { syncWait(manager.updateInBackground(edited)); }), sentence) << "edit";
        EXPECT_EQ(answer("sites.add", {{"path", c.folder.toStdString()}}),
                  "refused: " + sentence.toStdString())
            << "agent's add";
        const QString file = c.folder + QStringLiteral("/kiv.json");
        EXPECT_EQ(answer("sites.export", {{"site", "blog"}, {"file", file.toStdString()}}), exportSentence)
            << "agent's export";
        EXPECT_FALSE(QFileInfo::exists(file));
    }
    EXPECT_EQ(manager.sites().size(), 1U);
    EXPECT_EQ(manager.sites().front().path, blog);
    EXPECT_TRUE(manager.parkedDirectories().isEmpty());

    // Parked, the folder holding the repositories links its other project and none of them, so
    // none starts by itself.
    test::writeFile(home.filePath(QStringLiteral("code/shop/index.html")), "<p>shop</p>");
    manager.stopWatchingParkedFolders();
    syncWait(manager.park(home.filePath(QStringLiteral("code"))));
    ASSERT_EQ(manager.sites().size(), 2U);
    EXPECT_EQ(manager.sites().back().path, home.filePath(QStringLiteral("code/shop")));
    EXPECT_TRUE(manager.lastError().value_or(QString()).endsWith(sentence));

    // The project's own kiv.json is not written through its folder once that is a link to ~/.ssh.
    ASSERT_TRUE(QDir().rename(blog, blog + QStringLiteral(".real")));
    ASSERT_TRUE(QFile::link(home.filePath(QStringLiteral(".ssh")), blog));
    EXPECT_EQ(answer("sites.export", {{"site", "blog"}}), exportSentence) << "default export";
    EXPECT_FALSE(QFileInfo::exists(dotfiles + QStringLiteral("/ssh/kiv.json")));
}

TEST_F(ControlRouterTest, ReadsTheTailOfALog)
{
    const QString path = m_workspace.project(QStringLiteral("log.txt"));
    EXPECT_EQ(ControlRouter::boundedLog(path), QStringLiteral("No log output yet."));
    test::writeFile(path, "");
    EXPECT_EQ(ControlRouter::boundedLog(path), QString());
    QByteArray content(250'000, 'a');
    content.replace(149'999, 1, "\xC3\xA9", 2); // an é cut in half by the window
    test::writeFile(path, content.left(250'000));
    const QString tail = ControlRouter::boundedLog(path);
    EXPECT_EQ(tail.size(), 100'000);
    EXPECT_EQ(tail.front(), QChar(0xFFFD));
    test::writeFile(path, QByteArray(99'999, 'b'));
    EXPECT_EQ(ControlRouter::boundedLog(path).size(), 99'999);
    // A FIFO never blocks the main thread.
    const QString fifo = m_workspace.project(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_EQ(ControlRouter::boundedLog(fifo), QStringLiteral("No log output yet."));
}

TEST_F(ControlRouterTest, ChecksRuntimeAndServiceArgumentsBeforeActing)
{
    const std::vector<std::pair<std::pair<std::string, Arguments>, std::string>> cases{
        {{"runtimes.install", {{"family", "PHP"}, {"version", "8.4"}}}, "refused: Choose php, node or bun."},
        {{"runtimes.default", {{"family", "ruby"}, {"version", "3"}}}, "refused: Choose php, node or bun."},
        {{"runtimes.default", {{"family", "php"}, {"version", "0.1"}}},
         "refused: Install this runtime version first."},
        {{"services.add", {{"kind", "postgres"}}},
         "refused: Unknown service. Available: mysql, mariaDB, postgresql, mongodb, redis, valkey, "
         "memcached, "
         "meilisearch, typesense, mailpit, minio, rustfs."},
        {{"services.add", {{"kind", "redis"}, {"port", "63a"}}}, "refused: Port must be a number."},
        {{"services.install", {{"kind", "postgres"}}}, "refused: Unknown service kind: postgres."},
        {{"services.autostart", {{"service", "nothing"}, {"enabled", "yes"}}},
         "refused: Use on or off for automatic startup."},
        {{"services.autostart", {{"service", "nothing"}, {"enabled", "on"}}},
         "refused: No matching service. Run kiv services to list them."},
        {{"services.retry-upgrade", {{"service", "nothing"}}},
         "refused: No matching service. Run kiv services to list them."},
    };
    for (const auto &[request, expected] : cases) {
        EXPECT_EQ(answer(request.first, request.second), expected) << request.first;
    }

    const ControlResponse added = handle("services.add", {{"kind", "REDIS"}, {"name", "cache"}});
    ASSERT_TRUE(added.ok) << added.message;
    EXPECT_EQ(added.message, "Added cache.");
    EXPECT_EQ(added.data->find("kind")->text(), "redis");
    EXPECT_EQ(answer("services.autostart", {{"service", "cache"}, {"enabled", "off"}}),
              "Automatic startup for cache is off.");
    const ControlResponse list = handle("services.list");
    ASSERT_EQ(list.data->elements().size(), 1u);
    EXPECT_EQ(list.data->elements().front().find("port")->kind(), front::ControlValue::Kind::number);
    EXPECT_EQ(list.message.rfind("cache\tStopped\t", 0), 0u) << list.message;
    const std::string removed = answer("services.remove", {{"service", "cache"}});
    EXPECT_EQ(removed.rfind("Removed cache. Its data was kept at ", 0), 0u) << removed;
}

TEST_F(ControlRouterTest, AnInstallSaysOnlyWhyItsOwnFamilysCatalogueFailed)
{
    // No package host here: every catalogue fails, each for its own reason, and a PHP install
    // is refused with PHP's alone.
    const std::string refused = answer("runtimes.install", {{"family", "php"}, {"version", "8.2"}});
    EXPECT_EQ(refused,
              "refused: " +
                  m_runtimes.catalogError(RuntimeFamily::php).value_or(QStringLiteral("none")).toStdString());
    ASSERT_TRUE(m_runtimes.catalogError(RuntimeFamily::bun)) << "Bun's catalogue failed as well";
    EXPECT_EQ(refused.find("Bun"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("Node.js"), std::string::npos) << refused;
}

TEST_F(ControlRouterTest, RunsProjectTasksOfASite)
{
    // A Laravel project whose artisan runs until it is stopped, under the machine's PHP.
    const QString shop = m_workspace.makeProject(
        QStringLiteral("shop"),
        {{"artisan", "<?php echo implode(' ', array_slice($argv, 1)), \"\\n\"; sleep(60);\n"},
         {"public/index.php", "<?php echo 1;"},
         {"composer.json", R"({"require": {"laravel/framework": "^11.0"}})"}});
    const ControlResponse added = handle("sites.add", {{"path", shop.toStdString()}, {"name", "shop"}});
    ASSERT_TRUE(added.ok) << added.message;
    ASSERT_EQ(m_workspace.manager().sites().front().kind, SiteKind::laravel);
    const ControlResponse empty = handle("tasks.list");
    EXPECT_EQ(empty.message, "No items yet.");
    EXPECT_TRUE(empty.data && empty.data->elements().empty());
    EXPECT_EQ(answer("tasks.list", {{"site", ""}}), "refused: Missing argument: site.");

    // Two starts at once: the second is turned away while the first looks the runtimes up; a stop
    // meanwhile makes the first give up.
    auto first = m_router.handle(ControlRequest{"REQ", "tasks.start", {{"site", "shop"}, {"kind", "queue"}}});
    EXPECT_EQ(answer("tasks.start", {{"site", "shop"}, {"kind", "queue"}}),
              "refused: This project task is already starting.");
    EXPECT_EQ(answer("tasks.stop", {{"site", "shop"}, {"kind", "queue"}}), "Stopped Queue Worker for shop.");
    const ControlResponse abandoned = QCoro::waitFor(std::move(first));
    EXPECT_FALSE(abandoned.ok);
    EXPECT_EQ(
        abandoned.message,
        "The site or task changed while preparing to start. Review its current settings and try again.");
    EXPECT_TRUE(m_tasks.tasks().empty());

    const std::vector<std::pair<Arguments, std::string>> refusals{
        {{{"site", "shop"}, {"kind", "Queue"}},
         "refused: Choose queue, scheduler, reverb, frontend, composer-install, or npm-install."},
        {{{"site", "shop"}, {"kind", "composer_install"}},
         "refused: Choose queue, scheduler, reverb, frontend, composer-install, or npm-install."},
        {{{"site", "shop"}}, "refused: Missing argument: kind."},
        {{{"site", "shop"}, {"kind", "queue"}, {"port", "8080"}},
         "refused: Only frontend and Reverb tasks accept a port between 1024 and 65535."},
        {{{"site", "shop"}, {"kind", "frontend"}, {"port", "80a"}},
         "refused: Only frontend and Reverb tasks accept a port between 1024 and 65535."},
        {{{"site", "shop"}, {"kind", "reverb"}, {"port", "65536"}},
         "refused: Only frontend and Reverb tasks accept a port between 1024 and 65535."},
    };
    for (const auto &[arguments, expected] : refusals) {
        EXPECT_EQ(answer("tasks.start", arguments), expected) << arguments.size();
    }
    // A port another program holds is said as such, not as the task manager's general refusal.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, test::freeLoopbackPort()));
    const std::string takenPort = std::to_string(taken.serverPort());
    EXPECT_EQ(answer("tasks.start", {{"site", "shop"}, {"kind", "reverb"}, {"port", takenPort}}),
              "refused: Port " + takenPort + " is in use by another program.");
    EXPECT_FALSE(m_tasks.task(m_workspace.manager().sites().front(), ProjectTaskKind::reverb));
    EXPECT_EQ(answer("tasks.logs", {{"site", "shop"}, {"kind", "queue"}}),
              "refused: This project task has not run in the current app session.");
    EXPECT_EQ(answer("tasks.stop", {{"site", "shop"}, {"kind", "scheduler"}}), "Stopped Scheduler for shop.");

    const ControlResponse started = handle("tasks.start", {{"site", "shop"}, {"kind", "queue"}});
    ASSERT_TRUE(started.ok) << started.message;
    EXPECT_EQ(started.message,
              "Started Queue Worker for shop. Use kiv tasks or task logs to check completion.");
    const std::string id = started.data->find("id")->text();
    EXPECT_EQ(started.data->find("kind")->text(), "queue");
    EXPECT_TRUE(started.data->find("running")->boolean());
    EXPECT_TRUE(started.data->find("exitCode")->isNull());
    EXPECT_EQ(answer("tasks.start", {{"site", "shop"}, {"kind", "queue"}, {"port", "nonsense"}}),
              "Queue Worker is already running for shop.");
    EXPECT_EQ(answer("tasks.list", {{"site", "shop"}}), id + "\tQueue Worker\tRunning");
    ASSERT_TRUE(test::waitUntil([&] {
        return answer("tasks.logs", {{"site", "shop"}, {"kind", "queue"}}) ==
               "queue:work --tries=3 --timeout=90\n";
    }));

    // Stopping the site stops its tasks; the log stays readable.
    EXPECT_EQ(answer("sites.stop", {{"site", "shop"}}), "Stopped shop.");
    EXPECT_EQ(answer("tasks.list"), id + "\tQueue Worker\tStopped");
    EXPECT_EQ(answer("tasks.logs", {{"site", "shop"}, {"kind", "queue"}}),
              "queue:work --tries=3 --timeout=90\n");

    // A proxy site owns no tasks, whatever the kind word.
    ASSERT_TRUE(handle("sites.proxy", {{"name", "api"}, {"target", "http://127.0.0.1:9000"}}).ok);
    {
        QFile registry(m_workspace.root().sitesRegistry());
        ASSERT_TRUE(registry.open(QIODevice::ReadOnly));
        const std::vector<Site> stored = SiteRegistryDocument::decode(registry.readAll()).sites;
        EXPECT_TRUE(std::any_of(stored.begin(), stored.end(), [](const Site &site) {
            return site.kind == SiteKind::proxy;
        })) << "answered only once the proxy is durable";
    }
    EXPECT_EQ(answer("tasks.start", {{"site", "api"}, {"kind", "nonsense"}}),
              "refused: Proxy sites do not own project tasks. Choose the linked application project.");
}

TEST_F(ControlRouterTest, ChecksPHPUpdateArgumentsBeforeAnythingElse)
{
    const std::string file(4097, 'a');
    const std::vector<std::tuple<std::string, Arguments, std::string>> cases{
        {"runtimes.php-update-plan",
         {{"source", "8.5"}, {"confirmation", "x"}},
         "Unexpected PHP update arguments."},
        {"runtimes.php-update", {{"force", "yes"}}, "Unexpected PHP update arguments."},
        {"runtimes.php-update", {}, "Missing argument: source."},
        {"runtimes.php-update-plan",
         {{"source", "8"}, {"target", "8.5.1"}, {"file", "/a"}},
         "Choose an installed PHP line or exact version, for example 8.5 or 8.5.11."},
        {"runtimes.php-update-plan",
         {{"source", "8.5"}, {"target", ""}, {"file", ""}},
         "Choose --to or --file, not both."},
        {"runtimes.php-update-plan",
         {{"source", "8.5"}, {"target", "8.6.1"}},
         "PHP updates must stay on the same minor line. Install a new line separately."},
        {"runtimes.php-update",
         {{"source", "8.5.11"}, {"target", "8.5.10"}},
         "PHP update does not downgrade installed versions."},
        {"runtimes.php-update-plan",
         {{"source", "8.5"}, {"file", " \n"}},
         "--file requires a path to a signed KIV runtime package."},
        {"runtimes.php-update-plan",
         {{"source", "8.5"}, {"file", file}},
         "--file requires a path to a signed KIV runtime package."},
        // The app's own working folder means nothing to a caller.
        {"runtimes.php-update",
         {{"source", "8.5"}, {"file", "kits/php.kiv-runtime"}},
         "Choose an absolute path to a KIV PHP runtime package."},
    };
    for (const auto &[command, arguments, expected] : cases) {
        SCOPED_TRACE(command);
        EXPECT_EQ(answer(command, arguments), "refused: " + expected);
    }
}

/// A catalogue that answers when the test lets it, so a request can be held mid-plan.
QCoro::Task<std::vector<RuntimeRelease>> heldCatalogue(std::shared_ptr<bool> calls,
                                                       std::shared_ptr<bool> release)
{
    *calls = true;
    while (!*release) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }
    throw KIVError(QStringLiteral("The PHP catalogue is unreachable."));
}

QCoro::Task<std::vector<RuntimeRelease>> noReleases()
{
    co_return std::vector<RuntimeRelease>();
}

TEST_F(ControlRouterTest, AdmitsOnePHPUpdateRequestAtATime)
{
    const auto called = std::make_shared<bool>(false);
    const auto released = std::make_shared<bool>(false);
    m_router.phpUpdateCatalog = [called, released] { return heldCatalogue(called, released); };
    QCoro::Task<ControlResponse> first =
        m_router.handle(ControlRequest{"FIRST", "runtimes.php-update-plan", {{"source", "8.5"}}});
    ASSERT_TRUE(test::waitUntil([&] { return *called; }));

    EXPECT_EQ(answer("runtimes.php-update", {{"source", "8.5"}, {"confirmation", "x"}}),
              "refused: Wait for the current runtime operation to finish.");
    *released = true;
    const ControlResponse failed = test::awaitWithin(std::move(first));
    EXPECT_EQ(failed.message, "The PHP catalogue is unreachable.");

    // Admitted again once the first has failed; a line nothing manages is refused by the plan.
    m_router.phpUpdateCatalog = noReleases;
    EXPECT_EQ(answer("runtimes.php-update-plan", {{"source", "7.1"}}),
              "refused: PHP 7.1 is not installed in KIV. Install it first.");
}

} // namespace
} // namespace kiv
