#include "core/services/registry/ServiceManager.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/JsonQt.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SyncWait.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/instances/ServiceDirectorySummary.h"
#include "core/services/instances/ServiceInstanceFolder.h"
#include "core/services/instances/UnfinishedServiceCopy.h"
#include "platform/host/HostPlatform.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

class ServiceRemoval : public testing::Test
{
protected:
    ServiceManager &manager() { return m_fixture.manager(); }
    ServiceInstance create(ServiceKind kind, int port)
    {
        return manager().create(kind, u"Shop"_s, port, u"Default"_s, false, u"kiv"_s);
    }

    test::FakeHome m_home;
    test::ServiceRegistryFixture m_fixture;
};

TEST_F(ServiceRemoval, RemovesWithOrWithoutItsData)
{
    const ServiceInstance kept = create(ServiceKind::redis, 22000);
    const ServiceInstance deleted = create(ServiceKind::redis, 22001);
    syncWait(manager().remove(kept, false));
    syncWait(manager().remove(deleted, true));
    EXPECT_TRUE(manager().instances().empty());
    EXPECT_TRUE(QFile::exists(manager().directory(kept) + u"/secret"_s));
    EXPECT_FALSE(QFile::exists(manager().directory(deleted)));
    EXPECT_EQ(m_fixture.registryFile(), "[]\n");
}

TEST_F(ServiceRemoval, MovesTheReviewedFolderToTheFreedesktopTrash)
{
    const ServiceInstance redis = create(ServiceKind::redis, 22010);
    test::writeFile(manager().directory(redis) + u"/data/dump.rdb"_s, QByteArray(1000, 'x'));
    const ServiceRemovalPlan plan = syncWait(manager().removalPlan(redis));
    EXPECT_EQ(plan.fileCount, 4); // secret, service.conf, runtime-policy.json, dump.rdb
    EXPECT_GE(plan.approximateBytes, 1000U);
    EXPECT_FALSE(plan.countWasLimited);

    const QString location = syncWait(manager().moveToTrash(plan));
    const QString trash = m_home.filePath(u".local/share/Trash"_s);
    EXPECT_EQ(location, trash + u"/files/"_s + StoredJson::uuid(redis.id));
    EXPECT_TRUE(QFile::exists(location + u"/data/dump.rdb"_s));
    QFile info(trash + u"/info/"_s + StoredJson::uuid(redis.id) + u".trashinfo"_s);
    ASSERT_TRUE(info.open(QIODevice::ReadOnly));
    const QByteArray text = info.readAll();
    EXPECT_TRUE(text.startsWith("[Trash Info]\nPath=")) << text.constData();
    EXPECT_TRUE(manager().instances().empty());
    EXPECT_FALSE(QFile::exists(plan.directory));
}

TEST_F(ServiceRemoval, RefusesAFolderThatChangedAfterReview)
{
    const ServiceInstance redis = create(ServiceKind::redis, 22020);
    const ServiceRemovalPlan plan = syncWait(manager().removalPlan(redis));
    const QString folder = manager().directory(redis);
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    EXPECT_EQ(test::outcome([&] { (void)syncWait(manager().moveToTrash(plan)); }),
              u"The service folder changed after review. Review the removal again."_s);
    EXPECT_EQ(manager().instances().size(), 1U);
    EXPECT_FALSE(manager().isMaintaining(redis));

    ServiceInstance renamed = redis;
    renamed.name = u"Other"_s;
    EXPECT_EQ(
        test::outcome([&] { (void)syncWait(manager().removalPlan(renamed)); }),
        u"The service changed after it was selected. Review the current instance before removing it."_s);

    QDir(folder).removeRecursively();
    QFile::link(m_home.path(), folder);
    EXPECT_EQ(test::outcome([&] { (void)syncWait(manager().removalPlan(redis)); }),
              u"This service’s data folder was replaced by a link or another file. KIV left it untouched."_s);
    EXPECT_FALSE(manager().isMaintaining(redis));
}

TEST_F(ServiceRemoval, SummarisesFoldersWithoutFollowingLinks)
{
    const QString folder = m_home.filePath(u"summary"_s);
    QDir().mkpath(folder + u"/sub"_s);
    EXPECT_EQ(ServiceDirectorySummary::read(folder), ServiceDirectorySummary{});
    QFile::link(m_home.path(), folder + u"/link"_s);
    EXPECT_EQ(ServiceDirectorySummary::read(folder), ServiceDirectorySummary{});
    test::writeFile(folder + u"/sub/a"_s, "12345");
    test::writeFile(folder + u"/b"_s, "");
    EXPECT_EQ(ServiceDirectorySummary::read(folder), (ServiceDirectorySummary{5, 2, false}));
    EXPECT_EQ(test::outcome([&] { (void)ServiceDirectorySummary::read(folder + u"/missing"_s); }),
              u"The service data folder could not be read."_s);
}

TEST_F(ServiceRemoval, ExportsAnAnonymousDiagnosticsReport)
{
    ServiceInstance redis = create(ServiceKind::redis, 22030);
    const ServiceInstance minio = create(ServiceKind::minio, 22031);
    manager().setAutoStart(true, redis);
    test::writeFile(manager().directory(minio) + u"/service.log"_s, "started");
    QDir(manager().directory(redis) + u"/data"_s).removeRecursively();

    const QString path = manager().exportDiagnostics();
    EXPECT_NE(manager().exportDiagnostics(), path);
    QFile file(path);
    EXPECT_EQ(file.permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    nlohmann::json report = nlohmann::json::parse(file.readAll().toStdString());
    EXPECT_TRUE(QString::fromStdString(report.at("generatedAt").get<std::string>()).endsWith(u'Z'));
    report.erase("generatedAt");
    report.erase("macOSVersion");
    nlohmann::json golden = nlohmann::json::parse(R"({
      "architecture": "x86_64",
      "excluded": ["Service names and identifiers", "File paths", "Logs and error text",
                   "Configuration and credentials", "Database contents", "Environment variables"],
      "instances": [
        {"automaticallyStarts": true, "dataDirectoryPresent": false, "executableAvailable": false,
         "kind": "redis", "logPresent": false, "ports": [22030], "state": "stopped", "version": "Default"},
        {"automaticallyStarts": false, "dataDirectoryPresent": true, "executableAvailable": false,
         "kind": "minio", "logPresent": true, "ports": [22031, 22032], "state": "stopped", "version": "Default"}
      ],
      "schemaVersion": 1
    })");
    golden["architecture"] = HostPlatform::current().architecture.toStdString();
    EXPECT_EQ(report, golden) << report.dump(2);
    EXPECT_TRUE(QFile::exists(m_fixture.root().diagnostics()));
}

// A copy that a crash cut short (registered, marked, never finished) must never pass for a service at
// the next launch; a finished clone, a folder of another name and whatever a link points at stay.
TEST_F(ServiceRemoval, ACopyCutShortByACrashGoesWithItsFolderAtTheNextLaunch)
{
    const ServiceInstance source = create(ServiceKind::redis, 22042);
    test::writeFile(manager().directory(source) + u"/data/dump.rdb"_s, "rows", 0600);
    const ServiceInstance clone = syncWait(manager().clone(source));
    EXPECT_FALSE(UnfinishedServiceCopy::isMarked(manager().directory(clone)));
    const ServiceInstance cut = manager().create(ServiceKind::redis, u"Half"_s, 22043, u"Default"_s, false,
                                                 u"kiv"_s, ServiceManager::InstanceData::unfinishedCopy);
    const QString cutFolder = manager().directory(cut);
    test::writeFile(cutFolder + u"/data/dump.rdb"_s, "ro", 0600);
    EXPECT_TRUE(UnfinishedServiceCopy::isMarked(cutFolder));
    // A database made for a site whose creation the crash cut short goes the same way, said as such.
    const ServiceInstance forSite =
        manager().create(ServiceKind::redis, u"Blog · WordPress"_s, 22045, u"Default"_s, true, u"kiv"_s,
                         ServiceManager::InstanceData::unfinishedCreation);
    const ServiceInstance finishedForSite =
        manager().create(ServiceKind::redis, u"Shop · WordPress"_s, 22046, u"Default"_s, true, u"kiv"_s,
                         ServiceManager::InstanceData::unfinishedCreation);
    manager().finishCopy(finishedForSite);

    // Marked folders that are no instance's own, or reached through a link, are not taken.
    QTemporaryDir outside;
    test::writeFile(outside.filePath(u"kept"_s), "outside");
    test::writeFile(outside.filePath(u"unfinished-copy"_s), "");
    const QString services = m_fixture.root().services();
    const QString lostUuid = StoredJson::uuid(QUuid::createUuid());
    const QString linkedUuid = StoredJson::uuid(QUuid::createUuid());
    test::writeFile(services + u'/' + lostUuid + u"/unfinished-copy"_s, "");
    ASSERT_TRUE(QDir().mkpath(services + u'/' + lostUuid + u"/data"_s));
    ASSERT_TRUE(QFile::link(outside.path(), services + u'/' + lostUuid + u"/data/linked"_s));
    ASSERT_TRUE(QFile::link(outside.path(), services + u'/' + linkedUuid));
    const QString plainUuid = StoredJson::uuid(QUuid::createUuid());
    test::writeFile(services + u'/' + plainUuid + u"/data/kept"_s, "");
    const QString lowerUuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    test::writeFile(services + u'/' + lowerUuid + u"/unfinished-copy"_s, "");
    test::writeFile(services + u"/backup/unfinished-copy"_s, "");

    ServiceManager &again = m_fixture.reload();
    using Work = UnfinishedServiceCopy::Work;
    EXPECT_EQ(again.dropUnfinishedCopies(),
              (std::vector<ServiceManager::DroppedInstance>{{.name = u"Half"_s, .work = Work::copy},
                                                            {.name = forSite.name, .work = Work::creation}}));
    std::vector<QUuid> listed;
    for (const ServiceInstance &instance : again.instances()) {
        listed.push_back(instance.id);
    }
    EXPECT_EQ(listed, (std::vector{source.id, clone.id, finishedForSite.id}));
    EXPECT_TRUE(QFileInfo::exists(cutFolder)) << "the folder goes later, off the launch's path";
    EXPECT_TRUE(again.dropUnfinishedCopies().empty()) << "said once";
    syncWait(again.removeUnfinishedFolders());
    EXPECT_FALSE(m_fixture.registryFile().contains("Half"));
    EXPECT_FALSE(QFileInfo::exists(cutFolder));
    EXPECT_FALSE(QFileInfo::exists(manager().directory(forSite)));
    EXPECT_FALSE(QFileInfo::exists(services + u'/' + lostUuid));
    EXPECT_EQ(test::readFile(outside.filePath(u"kept"_s)), "outside");
    EXPECT_TRUE(QFileInfo::exists(outside.filePath(u"unfinished-copy"_s)));
    EXPECT_TRUE(QFileInfo(services + u'/' + linkedUuid).isSymLink());
    for (const QString &kept : {plainUuid, lowerUuid, u"backup"_s}) {
        EXPECT_TRUE(QFileInfo::exists(services + u'/' + kept)) << kept.toStdString();
    }
    EXPECT_TRUE(QFileInfo::exists(manager().directory(clone) + u"/data/dump.rdb"_s));

    // While the list cannot be read nothing is taken: the copy may be on it.
    const ServiceInstance later = again.create(ServiceKind::redis, u"Later"_s, 22044, u"Default"_s, false,
                                               u"kiv"_s, ServiceManager::InstanceData::unfinishedCopy);
    test::writeFile(m_fixture.root().servicesRegistry(), "{", 0600);
    ServiceManager &damaged = m_fixture.reload();
    EXPECT_TRUE(damaged.dropUnfinishedCopies().empty());
    syncWait(damaged.removeUnfinishedFolders());
    EXPECT_TRUE(UnfinishedServiceCopy::isMarked(damaged.directory(later)));
}

// An app killed while it adds a service, after the instance's folder is made and before the
// registry lists it, leaves a folder no list names; the next launch removes it, and only it.
TEST_F(ServiceRemoval, AnAdditionCutShortByAKillLeavesNoFolderBehind)
{
    // Enough instances that the registry's next write is larger than any of the instance's files.
    for (int port = 22050; port < 22056; ++port) {
        create(ServiceKind::redis, port);
    }
    const QStringList before = QDir(m_fixture.root().services()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    const qint64 registrySize = m_fixture.registryFile().size();
    ASSERT_GT(registrySize, 1500);

    // The kernel ends the app at the registry's write, as a kill would: that file is the first
    // to grow past the limit.
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit limit{1024, 1024};
        ::signal(SIGXFSZ, SIG_DFL);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            create(ServiceKind::redis, 22060);
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the add ended with " << status;
    QStringList left = QDir(m_fixture.root().services()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(left.size(), before.size() + 1) << "the add got as far as its folder";
    EXPECT_EQ(m_fixture.registryFile().size(), registrySize) << "and no further";

    ServiceManager &again = m_fixture.reload();
    EXPECT_TRUE(again.dropUnfinishedCopies().empty()) << "nothing listed was unfinished";
    syncWait(again.removeUnfinishedFolders());
    left = QDir(m_fixture.root().services()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    EXPECT_EQ(left, before);
    EXPECT_EQ(again.instances().size(), 6u);

    // A completed addition keeps no mark, and one whose mark outlived its registration keeps its
    // instance at the next launch.
    const ServiceInstance added = create(ServiceKind::redis, 22061);
    EXPECT_FALSE(UnfinishedServiceCopy::isMarked(manager().directory(added)));
    UnfinishedServiceCopy::mark(manager().directory(added), UnfinishedServiceCopy::Work::addition);
    ServiceManager &third = m_fixture.reload();
    EXPECT_TRUE(third.dropUnfinishedCopies().empty());
    syncWait(third.removeUnfinishedFolders());
    EXPECT_EQ(third.instances().size(), 7u);
    EXPECT_FALSE(UnfinishedServiceCopy::isMarked(third.directory(added)));
}

} // namespace
} // namespace kiv
