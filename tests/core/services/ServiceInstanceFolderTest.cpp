#include "core/services/instances/ServiceInstanceFolder.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/services/ServiceTestSupport.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

ServiceInstance instanceOf(ServiceKind kind)
{
    return ServiceInstance::make(QUuid::createUuid(), u"S"_s, kind, 20000, u"Default"_s, false, false,
                                 QDateTime::currentDateTimeUtc(), u"kiv"_s, false);
}

TEST(ServiceInstanceFolder, WritesEachKindsDefaultConfiguration)
{
    struct Case
    {
        ServiceKind kind;
        const char *file;
        int length;
        const char *start;
    };
    const Case cases[] = {
        {ServiceKind::mysql, "service.conf", 29, "[mysqld]\n"},
        {ServiceKind::postgresql, "service.conf", 102, "# Managed"},
        {ServiceKind::valkey, "service.conf", 64, "# KIV keeps"},
        {ServiceKind::meilisearch, "service.toml", 40, "env = \"development\"\n"},
        {ServiceKind::typesense, "service.conf", 51, "[server]\n"},
        {ServiceKind::rustfs, "service.conf", 97, "# KIV manages"},
    };
    test::TemporaryDataRoot folder;
    const DataRoot root(folder.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const ServiceInstance instance = instanceOf(c.kind);
        ServiceInstanceFolder::createConfiguration(root, instance);
        const QString path = root.serviceFolder(instance.id) + u'/' + QString::fromLatin1(c.file);
        EXPECT_EQ(ServiceInstanceFolder::configurationPath(root, instance), path);
        const QByteArray text = test::readFile(path);
        EXPECT_EQ(text.size(), c.length);
        EXPECT_TRUE(text.startsWith(c.start)) << text.constData();
    }
}

TEST(ServiceInstanceFolder, LaysOutAPrivateFolderOnceAndKeepsWhatExists)
{
    test::TemporaryDataRoot folder;
    const DataRoot root(folder.path());
    const ServiceInstance instance = instanceOf(ServiceKind::redis);
    ServiceInstanceFolder::createConfiguration(root, instance);
    const QString instanceFolder = root.serviceFolder(instance.id);
    EXPECT_EQ(test::permissionBits(instanceFolder), 0700);
    EXPECT_EQ(test::permissionBits(instanceFolder + u"/data"_s), 0700);
    const QString secretPath = ServiceInstanceFolder::secretPath(root, instance);
    EXPECT_EQ(test::permissionBits(secretPath), 0600);
    EXPECT_EQ(test::permissionBits(ServiceInstanceFolder::configurationPath(root, instance)), 0600);
    const QByteArray secret = test::readFile(secretPath);
    EXPECT_TRUE(QRegularExpression(u"^[0-9A-F]{64}$"_s).match(QString::fromLatin1(secret)).hasMatch())
        << secret.constData();

    test::writeFile(ServiceInstanceFolder::configurationPath(root, instance), "");
    ServiceInstanceFolder::createConfiguration(root, instance);
    EXPECT_EQ(test::readFile(ServiceInstanceFolder::configurationPath(root, instance)), QByteArray());
    EXPECT_EQ(test::readFile(secretPath), secret);

    QFile::remove(secretPath);
    ServiceInstanceFolder::createConfiguration(root, instance);
    EXPECT_NE(test::readFile(secretPath), secret);
    EXPECT_EQ(test::readFile(secretPath).size(), 64);
}

TEST(ServiceInstanceFolder, RefusesADataFolderReplacedByALink)
{
    test::TemporaryDataRoot folder;
    const DataRoot root(folder.path());
    const ServiceInstance instance = instanceOf(ServiceKind::postgresql);
    const QString instanceFolder = root.serviceFolder(instance.id);
    QDir().mkpath(instanceFolder);
    QFile::link(folder.path(), instanceFolder + u"/data"_s);
    EXPECT_EQ(test::outcome([&] { ServiceInstanceFolder::createConfiguration(root, instance); }),
              u"This service’s data folder was replaced by a link or another file. KIV left it untouched."_s);
    EXPECT_FALSE(QFile::exists(instanceFolder + u"/secret"_s));
    EXPECT_FALSE(QFile::exists(instanceFolder + u"/service.conf"_s));
}

// Data is initialised in a staging folder of its own beside the empty data folder and moved in by
// one rename; a data folder with contents is never replaced, and only KIV's own staging names are
// swept.
TEST(ServiceInstanceFolder, MovesStagedDataOverTheEmptyDataFolderAndSweepsOnlyItsOwnStagings)
{
    QTemporaryDir instance;
    const QString data = instance.filePath(u"data"_s);
    ASSERT_TRUE(QDir().mkpath(data));
    const QString first = ServiceInstanceFolder::createDataStaging(instance.path());
    const QString second = ServiceInstanceFolder::createDataStaging(instance.path());
    EXPECT_NE(first, second);
    EXPECT_EQ(QFile::permissions(first) & 0x0077, QFileDevice::Permissions());
    test::writeFile(first + u"/PG_VERSION"_s, "15\n");
    test::writeFile(first + u"/base/1/112"_s, "page");
    test::writeFile(instance.filePath(u".data-kept"_s), "x");
    // The flush before the move opens nothing that could block and follows no link: a pipe, and
    // a link to one outside, would hold it for ever if either were opened.
    const QString outsidePipe = instance.filePath(u"outside-pipe"_s);
    ASSERT_EQ(::mkfifo(QFile::encodeName(outsidePipe).constData(), 0600), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(first + u"/base/pipe"_s).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(outsidePipe, first + u"/base/link"_s));

    ServiceInstanceFolder::flushToDisk(first);
    ServiceInstanceFolder::moveStagedData(first, data);
    EXPECT_TRUE(QFile::exists(data + u"/PG_VERSION"_s));
    EXPECT_TRUE(QFile::exists(data + u"/base/1/112"_s));
    EXPECT_EQ(QFileInfo(data + u"/base/link"_s).symLinkTarget(), outsidePipe);
    EXPECT_FALSE(QFile::exists(first));
    // The data folder now has contents: another staging folder cannot replace it.
    EXPECT_THROW(ServiceInstanceFolder::moveStagedData(second, data), std::exception);
    EXPECT_TRUE(QFile::exists(data + u"/PG_VERSION"_s));

    test::writeFile(second + u"/ibdata1"_s, "half");
    ServiceInstanceFolder::removeDataStagings(instance.path(), {.users = {::geteuid()}});
    EXPECT_EQ(QDir(instance.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{u".data-kept"_s, u"data"_s}));
}

// A mount in a staging folder's place, or inside one, is not KIV's to empty: only root can make
// one, and a bind mount of a user's folder has the same file system as the instance folder.
TEST(ServiceInstanceFolder, ASweepNeverRemovesAcrossAMount)
{
    if (!test::isRoot()) {
        GTEST_SKIP() << "only root can mount";
    }
    QTemporaryDir instance;
    QTemporaryDir outside;
    const QStringList userFiles{u"whole/e.txt"_s, u"whole/sub/f.txt"_s, u"inner/g.txt"_s};
    for (const QString &file : userFiles) {
        test::writeFile(outside.filePath(file), "mine");
    }
    const QString mounted = ServiceInstanceFolder::createDataStaging(instance.path());
    const QString holding = ServiceInstanceFolder::createDataStaging(instance.path());
    test::writeFile(holding + u"/ibdata1"_s, "half");
    ASSERT_TRUE(QDir().mkpath(holding + u"/inner"_s));
    QStringList mounts;
    const auto unmounted = qScopeGuard([&] {
        for (const QString &point : mounts) {
            ::umount2(QFile::encodeName(point).constData(), MNT_DETACH);
        }
    });
    for (const auto &[source, target] : {std::pair{outside.filePath(u"whole"_s), mounted},
                                         std::pair{outside.filePath(u"inner"_s), holding + u"/inner"_s}}) {
        ASSERT_EQ(::mount(QFile::encodeName(source).constData(), QFile::encodeName(target).constData(),
                          nullptr, MS_BIND, nullptr),
                  0)
            << target.toStdString();
        mounts << target;
    }

    ServiceInstanceFolder::removeDataStagings(instance.path(), {.users = {::geteuid()}});
    for (const QString &file : userFiles) {
        EXPECT_EQ(test::readFile(outside.filePath(file)), "mine") << file.toStdString();
    }
    EXPECT_FALSE(QFile::exists(holding + u"/ibdata1"_s)) << "what is on the folder's own mount goes";
}

} // namespace
} // namespace kiv
