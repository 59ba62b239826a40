#include "core/sites/SiteManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include "SiteTestSupport.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/sites/SiteMigration.h"
#include "core/sites/SiteRegistryDocument.h"
#include "runtimerules/FrontError.h"
#include "runtimerules/ShimInventory.h"
#include "support/HeldThreadPool.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

/// A registry as the sibling product writes it: sorted keys, escaped slashes, 2001-based dates,
/// upper-case identifiers and folder addresses.
const QByteArray goldenRegistry = R"({
  "automaticStartupDisabledFolders": [],
  "defaultProjectFolderConfigured": true,
  "excludedPaths": [
    "\/kiv-golden\/removed"
  ],
  "parkedDirectories": [
    "file:\/\/\/kiv-golden\/parked%20projects\/"
  ],
  "sites": [
    {
      "aliases": [
        "blog-admin.test"
      ],
      "automaticDebugging": false,
      "certificateSource": "generated",
      "createdAt": 725846400.5,
      "debugEnabled": false,
      "detectPhpStormBreakpoints": false,
      "directoryListing": false,
      "frontController": "index.php",
      "group": "Work",
      "httpsEnabled": true,
      "httpsPort": 9100,
      "id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
      "isFavorite": false,
      "kind": "laravel",
      "localHost": "localhost",
      "name": "Blog",
      "nodeScript": "dev",
      "path": "\/kiv-golden\/blog",
      "phpVersion": "8.3",
      "phpWorkers": 4,
      "port": 8100,
      "profileEnabled": false,
      "responseHeaders": {
        "X-Frame-Options": "DENY"
      },
      "spaFallback": false,
      "spxEnabled": false
    }
  ]
}
)";

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(SiteManagerRegistry, AMissingFileIsAnEmptyRegistryAndStaysMissing)
{
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    EXPECT_TRUE(manager.sites().empty());
    EXPECT_EQ(manager.lastError(), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(workspace.root().sitesRegistry()));
}

TEST(SiteManagerRegistry, AGoldenRegistryRoundTripsByteForByte)
{
    test::SiteWorkspace workspace;
    test::writeFile(workspace.root().sitesRegistry(), goldenRegistry);
    SiteManager &manager = workspace.manager();
    ASSERT_EQ(manager.lastError(), std::nullopt);
    ASSERT_EQ(manager.sites().size(), 1u);
    const Site blog = manager.sites().front();
    EXPECT_EQ(blog.createdAt, QDateTime::fromMSecsSinceEpoch(978'307'200'000 + 725'846'400'500, Qt::UTC));
    EXPECT_EQ(manager.parkedDirectories(), QStringList{QStringLiteral("/kiv-golden/parked projects")});

    manager.toggleFavorite(blog);
    EXPECT_TRUE(manager.sites().front().isFavorite);
    manager.toggleFavorite(blog);
    EXPECT_EQ(readAll(workspace.root().sitesRegistry()), goldenRegistry);
}

TEST(SiteManagerRegistry, ADamagedFileRefusesSavesAndStaysByteIdentical)
{
    struct Case
    {
        const char *label;
        QByteArray content;
    };
    const Case cases[] = {
        {"not JSON", "{\"sites\": ["},
        {"no parked folders", R"({"sites": []})"},
        {"a site of an unknown kind",
         R"({"sites": [{"id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "name": "a", "path": "/a", "kind": "rails", "port": 8100}], "parkedDirectories": []})"},
        {"sites as an object", R"({"sites": {}, "parkedDirectories": []})"},
        {"a list at the top", "[]"},
        {"a site that is no object", R"({"sites": [7], "parkedDirectories": []})"},
        {"a port as text",
         R"({"sites": [{"id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "name": "a", "path": "/a", "kind": "php", "port": "8100"}], "parkedDirectories": []})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::SiteWorkspace workspace;
        test::writeFile(workspace.root().sitesRegistry(), c.content);
        SiteManager &manager = workspace.manager();
        EXPECT_TRUE(manager.sites().empty());
        ASSERT_TRUE(manager.lastError().has_value());
        EXPECT_TRUE(manager.lastError()->startsWith(
            QStringLiteral("KIV could not read its site configuration. Your file has been preserved. ")));
        ASSERT_TRUE(manager.registryFailure().has_value());
        EXPECT_TRUE(
            manager.registryFailure()->startsWith(QStringLiteral("KIV could not read its site list (") +
                                                  workspace.root().sitesRegistry() + QStringLiteral("): ")))
            << manager.registryFailure()->toStdString();
        try {
            manager.link(workspace.makeProject(QStringLiteral("app"), {{"index.html", ""}}));
            FAIL() << "saved over a damaged registry";
        } catch (const KIVError &error) {
            EXPECT_EQ(error.message(),
                      QStringLiteral("The existing sites.json is unreadable. Restore or move that "
                                     "file before changing sites; KIV has preserved it."));
        }
        EXPECT_TRUE(manager.sites().empty());
        EXPECT_EQ(readAll(workspace.root().sitesRegistry()), c.content);
    }

    test::SiteWorkspace folderInPlace;
    QDir().mkpath(folderInPlace.root().sitesRegistry());
    EXPECT_TRUE(folderInPlace.manager().lastError().has_value());
    EXPECT_THROW(folderInPlace.manager().link(folderInPlace.makeProject(QStringLiteral("app"))), KIVError);
    EXPECT_TRUE(QFileInfo(folderInPlace.root().sitesRegistry()).isDir());
}

TEST(SiteManagerRegistry, AFileFromANewerVersionIsReadButNeverRewritten)
{
    const QByteArray newer =
        QByteArray(goldenRegistry)
            .replace("\"excludedPaths\"",
                     "\"formatVersion\": 99,\n  \"newerSetting\": {\"on\": true},\n  \"excludedPaths\"");
    test::SiteWorkspace workspace;
    test::writeFile(workspace.root().sitesRegistry(), newer);
    SiteManager &manager = workspace.manager();
    EXPECT_EQ(manager.registryFailure(), std::nullopt);
    ASSERT_EQ(manager.sites().size(), 1u);
    EXPECT_EQ(manager.sites().front().name, QStringLiteral("Blog"));
    try {
        manager.toggleFavorite(manager.sites().front());
        FAIL() << "saved over a newer registry";
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(),
                  QStringLiteral("sites.json was written by a newer version of KIV; update KIV "
                                 "to change sites, as this version would drop what it cannot "
                                 "read."));
    }
    EXPECT_FALSE(manager.sites().front().isFavorite) << "the refused change is undone";
    EXPECT_EQ(readAll(workspace.root().sitesRegistry()), newer);
}

TEST(SiteManagerRegistry, MembersItDoesNotKnowSurviveAChange)
{
    QByteArray unknown =
        QByteArray(goldenRegistry)
            .replace("\"parkedDirectories\"", "\"formatVersion\": 1,\n  \"parkedDirectories\"")
            .replace("\"nodeScript\": \"dev\",",
                     "\"nodeScript\": \"dev\",\n      \"nodeWatch\": [\n        \"src\"\n      ],");
    test::SiteWorkspace workspace;
    test::writeFile(workspace.root().sitesRegistry(), unknown);
    SiteManager &manager = workspace.manager();
    ASSERT_EQ(manager.lastError(), std::nullopt);
    manager.toggleFavorite(manager.sites().front());
    EXPECT_EQ(readAll(workspace.root().sitesRegistry()).toStdString(),
              QByteArray(unknown).replace("\"isFavorite\": false", "\"isFavorite\": true").toStdString());
}

TEST(SiteManagerRegistry, KeepsToTheSizeTheTerminalCommandsRead)
{
    // The shims read at most 8 MiB of sites.json: the app writes no more and reads no more.
    constexpr qsizetype largest = 8'388'608;
    test::SiteWorkspace workspace;
    const QString path = workspace.root().sitesRegistry();
    ASSERT_TRUE(QDir().mkpath(workspace.root().path()));
    const auto registryWith = [](qsizetype pathLength) {
        SiteRegistryDocument document;
        document.excludedPaths = {QStringLiteral("/") + QString(pathLength, u'x')};
        return document;
    };
    registryWith(largest - 1000).write(path);
    const QByteArray written = readAll(path);
    EXPECT_GT(written.size(), largest - 1000);
    EXPECT_NO_THROW(front::matchingSite(workspace.root().path().toStdString(), "/"));
    try {
        registryWith(largest).write(path);
        ADD_FAILURE() << "saved";
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(),
                  QStringLiteral("The site list is too large to save: sites.json may hold at most "
                                 "8388608 bytes, the most KIV's terminal commands read. Remove "
                                 "sites you no longer need."));
    }
    EXPECT_EQ(readAll(path), written);
    EXPECT_EQ(workspace.manager().lastError(), std::nullopt);

    const QByteArray empty = R"({"sites": [], "parkedDirectories": []})";
    test::SiteWorkspace exact;
    test::writeFile(exact.root().sitesRegistry(), empty + QByteArray(largest - empty.size(), ' '));
    EXPECT_EQ(exact.manager().lastError(), std::nullopt)
        << "the limit itself is allowed, as the sentence says";
    test::SiteWorkspace larger;
    test::writeFile(larger.root().sitesRegistry(), empty + QByteArray(largest - empty.size() + 1, ' '));
    EXPECT_EQ(
        larger.manager().lastError(),
        QStringLiteral("KIV could not read its site configuration. Your file has been preserved. sites.json "
                       "must be a regular file of at most 8388608 bytes."));
}

TEST(SiteManagerRegistry, AChangeThatCannotBeSavedIsUndone)
{
    constexpr qsizetype largest = 8'388'608;
    test::SiteWorkspace workspace;
    const QString path = workspace.root().sitesRegistry();
    ASSERT_TRUE(QDir().mkpath(workspace.root().path()));
    Site blog;
    blog.id = QUuid::createUuid();
    blog.name = QStringLiteral("blog");
    blog.path = workspace.makeProject(QStringLiteral("blog"), {{"index.html", ""}});
    blog.kind = SiteKind::staticSite;
    blog.port = 8100;
    blog.isFavorite = true;
    blog.createdAt = QDateTime::fromMSecsSinceEpoch(978'307'200'000, Qt::UTC);
    // A registry exactly as large as allowed, so that a change adding one byte cannot be saved.
    SiteRegistryDocument document;
    document.sites = {blog};
    document.excludedPaths = {QStringLiteral("/x")};
    document.write(path);
    document.excludedPaths = {QStringLiteral("/") + QString(largest - readAll(path).size() + 1, u'x')};
    document.write(path);
    const QByteArray written = readAll(path);
    ASSERT_EQ(written.size(), largest);
    SiteManager &manager = workspace.manager();
    ASSERT_EQ(manager.lastError(), std::nullopt);

    EXPECT_THROW(manager.toggleFavorite(blog), KIVError); // "false" is one byte longer than "true"
    EXPECT_TRUE(manager.sites().front().isFavorite);
    Site renamed = manager.sites().front();
    renamed.name = QStringLiteral("blog 2");
    EXPECT_THROW(syncWait(manager.updateInBackground(renamed)), KIVError);
    EXPECT_EQ(manager.sites().front().name, QStringLiteral("blog"));
    EXPECT_EQ(readAll(path), written);
}

TEST(SiteManagerRegistry, OptionalKeysDefaultAndTheNextSaveWritesAllFive)
{
    test::SiteWorkspace workspace;
    const QString parked = workspace.makeProject(QStringLiteral("parked"));
    const QString link = workspace.project(QStringLiteral("parked-link"));
    ASSERT_EQ(symlink(QFile::encodeName(parked).constData(), QFile::encodeName(link).constData()), 0);
    // Keys from a later version, nested or not, are passed over.
    test::writeFile(workspace.root().sitesRegistry(),
                    QByteArray(R"({"sites": [], "parkedDirectories": [")") +
                        QUrl::fromLocalFile(link + "/").toEncoded() +
                        R"("], "automaticStartupDisabledFolders": [")" + link.toUtf8() +
                        R"(/"], "later": {"keys": [1, {"nested": null}]}})");
    SiteManager &manager = workspace.manager();
    ASSERT_EQ(manager.lastError(), std::nullopt);
    const QString resolved = QDir(parked).canonicalPath();
    EXPECT_EQ(manager.parkedDirectories(), QStringList{resolved}) << "held in its resolved form";
    EXPECT_EQ(manager.automaticStartupDisabledFolders(), std::set<QString>{resolved});
    EXPECT_TRUE(manager.excludedPaths().empty());

    manager.link(workspace.makeProject(QStringLiteral("app"), {{"index.html", ""}}));
    const QByteArray saved = readAll(workspace.root().sitesRegistry());
    for (const char *key :
         {"\"automaticStartupDisabledFolders\"", "\"defaultProjectFolderConfigured\": false",
          "\"excludedPaths\": []", "\"parkedDirectories\"", "\"sites\""}) {
        EXPECT_TRUE(saved.contains(key)) << key;
    }
    EXPECT_TRUE(saved.contains(QStringLiteral("file://%1/").arg(resolved).replace("/", "\\/").toUtf8()));
}

TEST(SiteManagerRegistry, SmallAccessorsOfTheRegistry)
{
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    Site site;
    site.id = QUuid::fromString(QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
    site.kind = SiteKind::node;
    EXPECT_EQ(manager.state(site), SiteState::stopped());
    const QUuid revision = manager.stopRevision(site);
    EXPECT_EQ(manager.stopRevision(site), revision);
    manager.stopProcesses(site, false, false);
    EXPECT_NE(manager.stopRevision(site), revision) << "every stop renews it";
    EXPECT_TRUE(manager.logPath(site).endsWith(
        QStringLiteral("/logs/sites/E621E1F8-C36C-495A-93FC-0C247A3E6E5F.log")));
    EXPECT_TRUE(manager.profileDirectory(site).endsWith(
        QStringLiteral("/debug/profiles/E621E1F8-C36C-495A-93FC-0C247A3E6E5F")));
    EXPECT_EQ(manager.driver(site), std::nullopt);
    EXPECT_EQ(manager.frameworkLabel(site), QStringLiteral("Node.js"));
    EXPECT_EQ(manager.runningCount(), 0);
}

/// A background link as a change with no result.
QCoro::Task<> linked(QCoro::Task<Site> linking)
{
    co_await std::move(linking);
}

/// A background import as a change with no result.
QCoro::Task<> imported(QCoro::Task<std::vector<Site>> importing)
{
    co_await std::move(importing);
}

/// Another tool's site in `folder` with a PHP pin and an alias, as the migration finds it.
SiteMigrationCandidate candidateAt(const QString &folder)
{
    SiteMigrationCandidate candidate;
    candidate.name = QStringLiteral("imported");
    candidate.directory = QDir(folder).canonicalPath();
    candidate.phpVersion = QStringLiteral("8.2");
    candidate.aliases = {QStringLiteral("imported-admin.test")};
    return candidate;
}

/// A pair for `names` from a local authority of the test's own, written into `folder`: the
/// certificate and the key, in that order.
std::pair<QString, QString> certificatePair(const QString &folder, const QStringList &names)
{
    EXPECT_TRUE(QDir().mkpath(folder));
    const QString certificate = folder + QStringLiteral("/certificate.pem");
    const QString key = folder + QStringLiteral("/key.pem");
    QProcess mkcert;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CAROOT"), folder + QStringLiteral("/authority"));
    mkcert.setProcessEnvironment(environment);
    mkcert.start(QStringLiteral("mkcert"), QStringList{"-cert-file", certificate, "-key-file", key} + names);
    EXPECT_TRUE(mkcert.waitForFinished(60'000));
    EXPECT_EQ(mkcert.exitCode(), 0) << mkcert.readAllStandardError().toStdString();
    return {certificate, key};
}

/// Turns HTTPS on with a pair of the site's own, put in place as the user would before.
QCoro::Task<> enableWithOwnCertificate(SiteManager &manager, Site site)
{
    const auto [certificate, key] =
        certificatePair(QFileInfo(manager.certificatePath(site)).path(), site.hostnames());
    Q_UNUSED(certificate);
    Q_UNUSED(key);
    site.certificateSource = SiteCertificateSource::custom;
    return manager.enableHTTPS(site);
}

/// The registered site of `folder`.
Site siteAt(const SiteManager &manager, const QString &folder)
{
    const auto found = std::find_if(manager.sites().begin(), manager.sites().end(),
                                    [&folder](const Site &site) { return site.path == folder; });
    return found == manager.sites().end() ? Site{} : *found;
}

/// What `change` throws, as the user would read it; empty when it succeeds.
QString failureOf(const std::function<void()> &change)
{
    try {
        change();
    } catch (const std::exception &error) {
        return describeError(error);
    }
    return {};
}

/// The manager's reports of changes, and those sent while the registry file still held what it
/// held when `expect` was last called: a change is reported only once it is durable. The write may
/// end before the caller looks again, so the report itself may come before the call returns.
struct DurableReports
{
    DurableReports(SiteManager &manager, QString path)
        : m_path(std::move(path))
    {
        QObject::connect(&manager, &SiteManager::changed, [this] {
            ++count;
            early += readAll(m_path) == m_before ? 1 : 0;
        });
    }
    /// Marks the file as it is before the next change.
    void expect() { m_before = readAll(m_path); }

    int count = 0;
    int early = 0;

private:
    QString m_path;
    QByteArray m_before;
};

TEST(SiteManagerRegistry, AChangeWrittenInTheBackgroundIsReportedOnceDurableAndInOrder)
{
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    const Site blog = manager.link(workspace.makeProject(QStringLiteral("blog"), {{"index.html", ""}}));
    DurableReports changes(manager, workspace.root().sitesRegistry());

    changes.expect();
    QCoro::Task<> marking = manager.toggleFavoriteInBackground(blog);
    EXPECT_TRUE(manager.sites().front().isFavorite);
    syncWait(std::move(marking));
    EXPECT_EQ(changes.count, 1);
    EXPECT_EQ(changes.early, 0) << "reported before it was durable";

    // An edit is saved the same way.
    Site edited = manager.sites().front();
    edited.name = QStringLiteral("blog 1");
    changes.expect();
    QCoro::Task<> editing = manager.updateInBackground(edited);
    EXPECT_EQ(manager.sites().front().name, QStringLiteral("blog 1"));
    syncWait(std::move(editing));
    EXPECT_EQ(changes.count, 2);
    EXPECT_EQ(changes.early, 0) << "reported before it was durable";

    // A change made while the write is still running waits for it, so the file ends with both.
    QCoro::Task<> unmarking = manager.toggleFavoriteInBackground(blog);
    Site renamed = manager.sites().front();
    renamed.name = QStringLiteral("blog 2");
    syncWait(manager.updateInBackground(renamed));
    syncWait(std::move(unmarking));
    workspace.reload();
    ASSERT_EQ(workspace.manager().sites().size(), 1u);
    EXPECT_EQ(workspace.manager().sites().front().name, QStringLiteral("blog 2"));
    EXPECT_FALSE(workspace.manager().sites().front().isFavorite);

    // A removal too: the site is gone at once and reported once durable.
    SiteManager &reloaded = workspace.manager();
    DurableReports removals(reloaded, workspace.root().sitesRegistry());
    removals.expect();
    QCoro::Task<> removing = reloaded.unlinkInBackground(reloaded.sites().front());
    EXPECT_TRUE(reloaded.sites().empty());
    syncWait(std::move(removing));
    EXPECT_GT(removals.count, 0);
    EXPECT_EQ(removals.early, 0) << "reported before it was durable";
    workspace.reload();
    EXPECT_TRUE(workspace.manager().sites().empty());

    // A link, a park, the automatic-start switch, an unpark, a proxy site, an import and the
    // default projects folder too: each shows at once, is reported once durable, and the file
    // holds it.
    const QString shop =
        QDir(workspace.makeProject(QStringLiteral("shop"), {{"index.html", ""}})).canonicalPath();
    const QString parked = QDir(workspace.makeProject(QStringLiteral("parked"))).canonicalPath();
    const QString other =
        QDir(workspace.makeProject(QStringLiteral("other"), {{"index.html", ""}})).canonicalPath();
    const QString projects = workspace.project(QStringLiteral("KIV"));
    const auto hasSite = [](const SiteManager &manager, const std::function<bool(const Site &)> &test) {
        return std::any_of(manager.sites().begin(), manager.sites().end(), test);
    };
    struct Step
    {
        const char *label;
        std::function<QCoro::Task<>(SiteManager &)> inBackground;
        std::function<bool(const SiteManager &)> isMade;
        /// False for a change that first checks a certificate off the main thread.
        bool showsAtOnce = true;
    };
    const auto securedWith = [](SiteCertificateSource source) {
        return [source](const Site &site) { return site.httpsEnabled && site.certificateSource == source; };
    };
    const Step steps[] = {
        {"a link", [&](SiteManager &manager) { return linked(manager.linkInBackground(shop)); },
         [&](const SiteManager &manager) {
             return manager.sites().size() == 1 && manager.sites().front().path == shop;
         }},
        {"a park", [&](SiteManager &manager) { return manager.park(parked); },
         [&](const SiteManager &manager) { return manager.parkedDirectories() == QStringList{parked}; }},
        {"the automatic start switched off",
         [&](SiteManager &manager) { return manager.setAutomaticallyStartsSitesInBackground(false, parked); },
         [&](const SiteManager &manager) {
             return manager.automaticStartupDisabledFolders() == std::set<QString>{parked};
         }},
        {"an unpark", [&](SiteManager &manager) { return manager.unparkInBackground(parked); },
         [](const SiteManager &manager) { return manager.parkedDirectories().isEmpty(); }},
        {"a proxy site",
         [](SiteManager &manager) {
             return linked(manager.linkProxyInBackground(QStringLiteral("api"),
                                                         QStringLiteral("http://127.0.0.1:5173")));
         },
         [&](const SiteManager &manager) {
             return hasSite(manager, [](const Site &site) {
                 return site.kind == SiteKind::proxy &&
                        site.proxyTarget == QStringLiteral("http://127.0.0.1:5173");
             });
         }},
        {"an import",
         [&](SiteManager &manager) {
             return imported(manager.importCandidatesWithSettings({candidateAt(other)}, true, false));
         },
         [&](const SiteManager &manager) {
             return hasSite(manager, [&](const Site &site) {
                 return site.path == other && site.phpVersion == QStringLiteral("8.2") &&
                        site.aliases == QStringList{QStringLiteral("imported-admin.test")};
             });
         }},
        {"the default projects folder",
         [&](SiteManager &manager) { return manager.configureDefaultProjectFolderIfNeeded(projects, false); },
         [&](const SiteManager &manager) {
             return manager.parkedDirectories() == QStringList{QDir(projects).canonicalPath()};
         }},
        {"HTTPS on with the site's own certificate",
         [&](SiteManager &manager) { return enableWithOwnCertificate(manager, siteAt(manager, shop)); },
         [&](const SiteManager &manager) {
             return securedWith(SiteCertificateSource::custom)(siteAt(manager, shop));
         },
         false},
        {"a certificate imported",
         [&](SiteManager &manager) {
             const Site site = siteAt(manager, other);
             const auto [certificate, key] =
                 certificatePair(workspace.project(QStringLiteral("pair")), site.hostnames());
             return manager.importCertificate(site, certificate, key);
         },
         [&](const SiteManager &manager) {
             return securedWith(SiteCertificateSource::custom)(siteAt(manager, other));
         },
         false},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.label);
        SiteManager &current = workspace.manager();
        DurableReports reports(current, workspace.root().sitesRegistry());
        reports.expect();
        QCoro::Task<> saving = step.inBackground(current);
        EXPECT_TRUE(!step.showsAtOnce || step.isMade(current)) << "shown at once";
        syncWait(std::move(saving));
        EXPECT_GT(reports.count, 0);
        EXPECT_EQ(reports.early, 0) << "reported before it was durable";
        workspace.reload();
        EXPECT_TRUE(step.isMade(workspace.manager())) << "in the file";
    }
}

Site renamedTo(const Site &site, const QString &name)
{
    Site renamed = site;
    renamed.name = name;
    return renamed;
}

TEST(SiteManagerRegistry, ChangesMadeWhileAWriteRunsJoinTheNextWriteWithoutWaitingForIt)
{
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    const Site blog = manager.link(workspace.makeProject(QStringLiteral("blog"), {{"index.html", ""}}));
    const QString path = workspace.root().sitesRegistry();
    DurableReports changes(manager, path);
    changes.expect();
    const QByteArray before = readAll(path);
    {
        test::HeldThreadPool held;
        QCoro::Task<> first = manager.updateInBackground(renamedTo(blog, QStringLiteral("blog 1")));
        QCoro::Task<> marking = manager.toggleFavoriteInBackground(blog);
        QCoro::Task<> second =
            manager.updateInBackground(renamedTo(manager.sites().front(), QStringLiteral("blog 2")));
        EXPECT_EQ(readAll(path), before) << "a change waited for the write before it on the main thread";
        EXPECT_EQ(manager.sites().front().name, QStringLiteral("blog 2"));
        EXPECT_TRUE(manager.sites().front().isFavorite);
        held.release();
        syncWait(std::move(first));
        syncWait(std::move(marking));
        syncWait(std::move(second));
    }
    EXPECT_EQ(changes.count, 3);
    EXPECT_EQ(changes.early, 0) << "reported before it was durable";
    workspace.reload();
    ASSERT_EQ(workspace.manager().sites().size(), 1u);
    EXPECT_EQ(workspace.manager().sites().front().name, QStringLiteral("blog 2"));
    EXPECT_TRUE(workspace.manager().sites().front().isFavorite);
}

TEST(SiteManagerRegistry, ChangesQueuedBehindAWriteThatFailsAreUndoneNewestFirstAndFailWithIt)
{
    // A registry at its largest, so the first change, which grows it, cannot be written.
    test::SiteWorkspace workspace;
    const QString path = workspace.root().sitesRegistry();
    ASSERT_TRUE(QDir().mkpath(workspace.root().path()));
    Site blog;
    blog.id = QUuid::createUuid();
    blog.name = QStringLiteral("blog");
    blog.path = workspace.makeProject(QStringLiteral("blog"), {{"index.html", ""}});
    blog.kind = SiteKind::staticSite;
    blog.port = 8100;
    blog.createdAt = QDateTime::fromMSecsSinceEpoch(978'307'200'000, Qt::UTC);
    SiteRegistryDocument document;
    document.sites = {blog};
    document.excludedPaths = {QStringLiteral("/x")};
    document.write(path);
    document.excludedPaths = {QStringLiteral("/") + QString(8'388'608 - readAll(path).size() + 1, u'x')};
    document.write(path);
    const QByteArray before = readAll(path);
    SiteManager &manager = workspace.manager();
    ASSERT_EQ(manager.lastError(), std::nullopt);
    const std::vector<Site> sites = manager.sites();
    int reports = 0;
    QObject::connect(&manager, &SiteManager::changed, [&] { ++reports; });

    test::HeldThreadPool held;
    QCoro::Task<> growing = manager.updateInBackground(renamedTo(blog, QStringLiteral("a longer name")));
    QCoro::Task<> marking = manager.toggleFavoriteInBackground(blog);
    // Taken back before the rename it follows, or the rename's undo would restore this name.
    QCoro::Task<> renaming =
        manager.updateInBackground(renamedTo(manager.sites().front(), QStringLiteral("b")));
    held.release();
    const QString sentence = failureOf([&] { syncWait(std::move(growing)); });
    EXPECT_FALSE(sentence.isEmpty());
    EXPECT_EQ(failureOf([&] { syncWait(std::move(marking)); }), sentence);
    EXPECT_EQ(failureOf([&] { syncWait(std::move(renaming)); }), sentence);
    EXPECT_EQ(manager.sites(), sites);
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(readAll(path), before);
}

TEST(SiteManagerRegistry, ABackgroundWriteThatFailsIsUndoneAndReportedLikeAnyOther)
{
    struct Case
    {
        const char *label;
        /// Links a favourite site and makes the next save of it fail.
        std::function<Site(test::SiteWorkspace &)> prepare;
        /// Root writes into any folder, whatever its mode.
        bool needsOrdinaryUser;
        /// Only a change that grows the file fails there.
        bool failsOnlyWhatGrows;
    };
    const Case cases[] = {
        {"a registry at its largest, which the change would grow by one byte",
         [](test::SiteWorkspace &workspace) {
             constexpr qsizetype largest = 8'388'608;
             const QString path = workspace.root().sitesRegistry();
             EXPECT_TRUE(QDir().mkpath(workspace.root().path()));
             Site blog;
             blog.id = QUuid::createUuid();
             blog.name = QStringLiteral("blog");
             blog.path = workspace.makeProject(QStringLiteral("blog"), {{"index.html", ""}});
             blog.kind = SiteKind::staticSite;
             blog.port = 8100;
             blog.isFavorite = true;
             blog.createdAt = QDateTime::fromMSecsSinceEpoch(978'307'200'000, Qt::UTC);
             SiteRegistryDocument document;
             document.sites = {blog};
             document.parkedDirectories = {
                 QDir(workspace.makeProject(QStringLiteral("parked"))).canonicalPath(),
                 QDir(workspace.makeProject(QStringLiteral("second"))).canonicalPath()};
             document.excludedPaths = {QStringLiteral("/x")};
             document.write(path);
             document.excludedPaths = {QStringLiteral("/") +
                                       QString(largest - readAll(path).size() + 1, u'x')};
             document.write(path);
             return blog;
         },
         false, true},
        {"a data root the user may no longer write into",
         [](test::SiteWorkspace &workspace) {
             Site blog = workspace.manager().link(
                 workspace.makeProject(QStringLiteral("blog"), {{"index.html", ""}}));
             workspace.manager().toggleFavorite(blog);
             syncWait(workspace.manager().park(workspace.makeProject(QStringLiteral("parked"))));
             syncWait(workspace.manager().park(workspace.makeProject(QStringLiteral("second"))));
             // Its sites' and certificates' folders stay writable, so a proxy site's folder and a
             // certificate's are made and only the registry's write fails.
             EXPECT_TRUE(QDir().mkpath(workspace.root().file(QStringLiteral("sites"))));
             EXPECT_TRUE(QDir().mkpath(workspace.root().file(QStringLiteral("certificates"))));
             EXPECT_EQ(chmod(QFile::encodeName(workspace.root().path()).constData(), 0500), 0);
             workspace.reload();
             return blog;
         },
         true, false},
    };
    struct Change
    {
        const char *label;
        std::function<QCoro::Task<>(SiteManager &, test::SiteWorkspace &, const Site &)> inBackground;
        /// By one byte at least.
        bool growsTheFile;
        /// A start tells of its run state, starting and back, even when its save fails.
        bool reportsItsRunState = false;
        /// The site's live pair is the change's own, not one the change replaces.
        bool placesItsOwnPair = false;
    };
    const Change changes[] = {
        {"a favourite mark",
         [](SiteManager &manager, test::SiteWorkspace &, const Site &site) {
             return manager.toggleFavoriteInBackground(site);
         },
         true},
        {"an edit",
         [](SiteManager &manager, test::SiteWorkspace &, const Site &site) {
             Site renamed = site;
             renamed.name = QStringLiteral("blog2");
             return manager.updateInBackground(renamed);
         },
         true},
        {"a removal",
         [](SiteManager &manager, test::SiteWorkspace &, const Site &site) {
             return manager.unlinkInBackground(site);
         },
         false},
        {"a link",
         [](SiteManager &manager, test::SiteWorkspace &workspace, const Site &) {
             return linked(manager.linkInBackground(
                 workspace.makeProject(QStringLiteral("shop"), {{"index.html", ""}})));
         },
         true},
        {"a park",
         [](SiteManager &manager, test::SiteWorkspace &workspace, const Site &) {
             return manager.park(workspace.makeProject(QStringLiteral("more")));
         },
         true},
        {"a rescan that finds a new project in a parked folder",
         [](SiteManager &manager, test::SiteWorkspace &workspace, const Site &) {
             // The folder's watcher would rescan on its own as well, after its quiet time, and
             // link the project again while the test looks.
             manager.stopWatchingParkedFolders();
             workspace.makeProject(QStringLiteral("parked/new"), {{"index.html", ""}});
             return manager.rescanParkedInBackground();
         },
         true},
        {"an unpark of the first parked folder",
         [](SiteManager &manager, test::SiteWorkspace &workspace, const Site &) {
             return manager.unparkInBackground(workspace.project(QStringLiteral("parked")));
         },
         false},
        {"the automatic start switched off",
         [](SiteManager &manager, test::SiteWorkspace &workspace, const Site &) {
             return manager.setAutomaticallyStartsSitesInBackground(
                 false, workspace.project(QStringLiteral("parked")));
         },
         true},
        {"a proxy site",
         [](SiteManager &manager, test::SiteWorkspace &, const Site &) {
             return linked(manager.linkProxyInBackground(QStringLiteral("api"),
                                                         QStringLiteral("http://127.0.0.1:5173")));
         },
         true},
        {"an import",
         [](SiteManager &manager, test::SiteWorkspace &workspace, const Site &) {
             return imported(manager.importCandidatesWithSettings(
                 {candidateAt(workspace.makeProject(QStringLiteral("imported"), {{"index.html", ""}}))}, true,
                 false));
         },
         true},
        {"the default projects folder",
         [](SiteManager &manager, test::SiteWorkspace &workspace, const Site &) {
             // Configured once: a flag the failed write left on would make the second try pass.
             return manager.configureDefaultProjectFolderIfNeeded(workspace.project(QStringLiteral("KIV")),
                                                                  false);
         },
         true},
        {"HTTPS on with the site's own certificate",
         [](SiteManager &manager, test::SiteWorkspace &, const Site &site) {
             return enableWithOwnCertificate(manager, site);
         },
         true, false, true},
        {"a certificate imported",
         [](SiteManager &manager, test::SiteWorkspace &workspace, const Site &site) {
             const auto [certificate, key] =
                 certificatePair(workspace.project(QStringLiteral("pair")), site.hostnames());
             return manager.importCertificate(site, certificate, key);
         },
         true},
        {"a start that saves what the project's driver file says",
         [](SiteManager &manager, test::SiteWorkspace &workspace, const Site &site) {
             workspace.makeProject(
                 QStringLiteral("blog"),
                 {{"public/index.html", ""},
                  {"kiv-driver.json",
                   R"({"schemaVersion": 1, "name": "Blog", "kind": "static", "documentRoot": "public"})"}});
             return manager.start(site);
         },
         true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needsOrdinaryUser && test::isRoot()) {
            continue;
        }
        for (const Change &change : changes) {
            if (c.failsOnlyWhatGrows && !change.growsTheFile) {
                continue;
            }
            SCOPED_TRACE(change.label);
            test::SiteWorkspace workspace;
            const Site blog = c.prepare(workspace);
            SiteManager &manager = workspace.manager();
            ASSERT_EQ(manager.lastError(), std::nullopt);
            ASSERT_TRUE(manager.sites().front().isFavorite);
            ASSERT_EQ(manager.parkedDirectories().size(), 2);
            const std::vector<Site> sites = manager.sites();
            const QStringList parked = manager.parkedDirectories();
            const std::set<QString> excluded = manager.excludedPaths();
            const QByteArray written = readAll(workspace.root().sitesRegistry());
            const QString sentence = failureOf([&] { manager.toggleFavorite(blog); });
            ASSERT_FALSE(sentence.isEmpty());
            int reports = 0;
            int recordReports = 0;
            QObject::connect(&manager, &SiteManager::changed, [&] {
                ++reports;
                recordReports += manager.sites() != sites ? 1 : 0;
            });

            const auto expectAsBefore = [&] {
                EXPECT_EQ(manager.sites(), sites);
                EXPECT_EQ(manager.parkedDirectories(), parked) << "each folder where it was";
                EXPECT_TRUE(manager.automaticStartupDisabledFolders().empty());
                EXPECT_EQ(manager.excludedPaths(), excluded);
            };

            QCoro::Task<> saving = change.inBackground(manager, workspace, blog);
            // A change queued behind the failing write starts from the registry as it was before.
            EXPECT_EQ(failureOf([&] { manager.toggleFavorite(blog); }), sentence);
            expectAsBefore();
            EXPECT_EQ(failureOf([&] { syncWait(std::move(saving)); }), sentence);
            EXPECT_EQ(failureOf([&] { syncWait(change.inBackground(manager, workspace, blog)); }), sentence);
            expectAsBefore();
            EXPECT_EQ(recordReports, 0) << "a record was reported that is not durable";
            if (!change.reportsItsRunState) {
                EXPECT_EQ(reports, 0);
            }
            EXPECT_EQ(manager.state(blog), SiteState::stopped());
            if (!change.placesItsOwnPair) {
                EXPECT_FALSE(QFileInfo::exists(manager.certificatePath(blog)))
                    << "the pair it replaced is back";
            }
            EXPECT_EQ(readAll(workspace.root().sitesRegistry()), written);
            EXPECT_TRUE(QDir(workspace.root().file(QStringLiteral("sites")))
                            .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                            .isEmpty())
                << "no folder is left of a site that is not linked";
            chmod(QFile::encodeName(workspace.root().path()).constData(), 0700);
        }
    }
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0) << "a folder an ordinary user cannot write into";
    }
}

} // namespace
} // namespace kiv
