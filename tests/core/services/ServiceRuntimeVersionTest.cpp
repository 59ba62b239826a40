#include "core/services/engines/ServiceRuntimeVersion.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/StoredJson.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(ServiceRuntimeVersion, ReadsEachKindsVersionLine)
{
    struct Case
    {
        ServiceKind kind;
        QString output;
        std::optional<QString> version;
    };
    const Case cases[] = {
        {ServiceKind::mariaDB, u"/usr/sbin/mariadbd  Ver 10.11.6-MariaDB-0+deb12u1 for debian-linux-gnu"_s,
         u"10.11.6"_s},
        {ServiceKind::postgresql, u"postgres (PostgreSQL) 15.8 (Debian 15.8-0+deb12u1)"_s, u"15.8"_s},
        {ServiceKind::postgresql, u"postgres (PostgreSQL) 16"_s, std::nullopt},
        {ServiceKind::mongodb, u"db version v7.0.14\nBuild Info"_s, u"7.0.14"_s},
        {ServiceKind::redis, u"Redis server v=7.0.15 sha=00000000:0 malloc=jemalloc"_s, u"7.0.15"_s},
        {ServiceKind::memcached, u"MEMCACHED 1.6.18"_s, u"1.6.18"_s},
        {ServiceKind::meilisearch, u"meilisearch 1.10.0-rc.1"_s, u"1.10.0-rc.1"_s},
        {ServiceKind::mailpit, u"mailpit v1.20.4 compiled with go1.23"_s, u"1.20.4"_s},
        {ServiceKind::minio, u"minio version RELEASE.2024-06-13T22-53-53Z (commit-id=x)"_s,
         u"RELEASE.2024-06-13T22-53-53Z"_s},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ServiceRuntimeVersion::parse(c.output, c.kind), c.version) << c.output.toStdString();
    }
}

/// A stand-in server that counts its runs and prints its version on standard error.
QString writeProgram(const QString &folder, const QString &version)
{
    const QString path = folder + u"/redis-server"_s;
    test::writeFile(path,
                    ("#!/bin/sh\necho run >> \"$(dirname \"$0\")/runs\"\necho 'Redis server v=" +
                     version.toUtf8() + " sha=0' >&2\nexit 1\n"),
                    0755);
    return path;
}

int runs(const QString &folder)
{
    QFile file(folder + u"/runs"_s);
    return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
}

QCoro::Task<std::vector<std::optional<QString>>> askTwice(ServiceRuntimeVersionCache *cache, QString first,
                                                          QString second)
{
    QCoro::Task<std::optional<QString>> one = cache->version(ServiceKind::redis, first);
    QCoro::Task<std::optional<QString>> two = cache->version(ServiceKind::redis, second);
    std::vector<std::optional<QString>> answers;
    answers.push_back(co_await std::move(one));
    answers.push_back(co_await std::move(two));
    co_return answers;
}

TEST(ServiceRuntimeVersionCache, SharesOneProbePerUnchangedFileAndProbesAgainWhenItChanges)
{
    QTemporaryDir folder;
    const QString program = writeProgram(folder.path(), u"7.0.15"_s);
    const QString link = folder.filePath(u"linked-server"_s);
    ASSERT_TRUE(QFile::link(program, link));
    ServiceRuntimeVersionCache cache;

    const auto answers = test::awaitWithin(askTwice(&cache, program, link));
    EXPECT_EQ(answers, (std::vector<std::optional<QString>>{u"7.0.15"_s, u"7.0.15"_s}));
    EXPECT_EQ(runs(folder.path()), 1);
    EXPECT_EQ(test::awaitWithin(cache.version(ServiceKind::redis, program)), u"7.0.15"_s);
    EXPECT_EQ(runs(folder.path()), 1);

    writeProgram(folder.path(), u"7.2.4"_s);
    EXPECT_EQ(test::awaitWithin(cache.version(ServiceKind::redis, program)), u"7.2.4"_s);
    EXPECT_EQ(runs(folder.path()), 2);
    EXPECT_EQ(test::awaitWithin(cache.version(ServiceKind::redis, folder.filePath(u"missing"_s))),
              std::nullopt);
}

TEST(ServiceRuntimeVersionCache, TrustsOnlyAReceiptForExactlyThisFile)
{
    QTemporaryDir folder;
    const QString program = writeProgram(folder.path(), u"7.0.15"_s);
    const auto identity = *ServiceRuntimeVersion::identity(program);
    const auto receipt = [&](const QString &executable, std::uint64_t bytes) {
        return QByteArray("{\"kind\":\"redis\",\"version\":\"9.9.9\",\"executable\":\"") +
               executable.toUtf8() + "\",\"identity\":{\"bytes\":" + QByteArray::number(qulonglong(bytes)) +
               ",\"modified\":" + QByteArray::number(StoredJson::date(identity.modified), 'f', 6) +
               ",\"inode\":" + QByteArray::number(qulonglong(identity.inode)) + "}}";
    };
    const QString receiptPath = folder.filePath(u"marlo-runtime.json"_s);
    test::writeFile(receiptPath, receipt(u"other-server"_s, identity.bytes));
    EXPECT_EQ(ServiceRuntimeVersion::receiptVersion(ServiceKind::redis, program, identity), std::nullopt);
    test::writeFile(receiptPath, receipt(u"redis-server"_s, identity.bytes + 1));
    EXPECT_EQ(ServiceRuntimeVersion::receiptVersion(ServiceKind::redis, program, identity), std::nullopt);
    test::writeFile(receiptPath, receipt(u"redis-server"_s, identity.bytes));
    EXPECT_EQ(ServiceRuntimeVersion::receiptVersion(ServiceKind::redis, program, identity), u"9.9.9"_s);
    EXPECT_EQ(ServiceRuntimeVersion::receiptVersion(ServiceKind::valkey, program, identity), std::nullopt);
}

} // namespace
} // namespace kiv
