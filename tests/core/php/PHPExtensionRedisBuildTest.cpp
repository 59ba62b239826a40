#include "core/php/PHPExtensionManager.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <tuple>

#include <gtest/gtest.h>

#include "core/foundation/Sha256.h"
#include "core/php/PHPConfiguration.h"
#include "fixtures/PHPExtensionBuild.h"
#include "fixtures/PHPPackageTrees.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/archives/TarArchiveWriter.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using test::awaitOutcome;
using test::awaitWithin;
using test::TarEntry;

const QString redisBuildPHP = QStringLiteral("/usr/bin/php8.2");
const QString peclHost = QStringLiteral("pecl.kiv.test");
const QString archivePath = QStringLiteral("/get/redis-6.3.0.tgz");

QByteArray redisBuildFileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// The fixture source as the release archive lays it out: everything below "redis-6.3.0/".
std::vector<TarEntry> sourceEntries()
{
    const QString source = test::PHPExtensionBuild::sourceFolder(QStringLiteral("redis-source"));
    std::vector<TarEntry> entries{{.name = "redis-6.3.0/", .type = TarEntry::Type::Directory, .mode = 0755}};
    for (const QString &name : QDir(source).entryList(QDir::Files)) {
        entries.push_back(
            {.name = "redis-6.3.0/" + name.toUtf8(), .content = redisBuildFileBytes(source + u'/' + name)});
    }
    return entries;
}

class RedisBuild : public testing::Test
{
protected:
    RedisBuild()
        : m_origin(m_served.path(), {peclHost, test::LoopbackPackageOrigin::otherHost})
    {}

    /// Serves `entries` as the source archive at `path` and pins its digest (or `pinned` instead).
    PHPExtensionManager::RedisSource serve(const std::vector<TarEntry> &entries,
                                           std::optional<QString> pinned = std::nullopt,
                                           const QString &path = archivePath)
    {
        const QByteArray archive = test::gzipTarArchive(entries);
        m_origin.publish(path, archive);
        return {
            .url = m_origin.url(path, peclHost),
            .sha256 = pinned.value_or(Sha256::hexDigest(archive)),
            .session = m_origin.sessionConfiguration(),
        };
    }
    QStringList buildFolders() const
    {
        return QDir(m_temporary.path())
            .entryList({QStringLiteral("KIVPHPExtension-*")}, QDir::AllEntries | QDir::Hidden);
    }

    static RuntimeInstallation runtime()
    {
        return RuntimeInstallation::make(RuntimeFamily::php, test::PHPPackageFixture::debianPHPVersion(),
                                         redisBuildPHP, QStringLiteral("System"));
    }

    test::TemporaryDataRoot m_data;
    DataRoot m_root{m_data.path()};
    QTemporaryDir m_served;
    QTemporaryDir m_temporary;
    // Build folders go here, so a test sees only its own.
    test::ScopedEnvironmentVariable m_temporaryFolder{"TMPDIR", m_temporary.path()};
    test::LoopbackPackageOrigin m_origin;
};

TEST_F(RedisBuild, BuildsThePinnedSourceImportsAndEnablesIt)
{
    PHPExtensionManager manager(m_root, {}, serve(sourceEntries()));
    awaitWithin(manager.installRedis(runtime()), std::chrono::minutes(10));
    EXPECT_FALSE(manager.isBusy());
    EXPECT_TRUE(buildFolders().isEmpty());

    const PHPConfigurationProfile profile = awaitWithin(PHPConfiguration::prepare(redisBuildPHP, m_root, {}));
    QProcess php;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto &[name, value] : profile.environment()) {
        environment.insert(name, value);
    }
    php.setProcessEnvironment(environment);
    php.start(redisBuildPHP, {QStringLiteral("-m")});
    ASSERT_TRUE(php.waitForFinished(30'000));
    EXPECT_TRUE(
        QString::fromUtf8(php.readAllStandardOutput()).split(u'\n').contains(QStringLiteral("redis")));

    EXPECT_EQ(
        awaitOutcome(manager.installRedis(runtime())),
        QStringLiteral("This runtime already has a Redis extension. Enable it from the extension list."));
    EXPECT_TRUE(buildFolders().isEmpty());
}

TEST_F(RedisBuild, RefusesAnArchiveItMustNotBuildBeforeUnpackingIt)
{
    const QString escape =
        QStringLiteral("kiv-redis-escape-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString pinnedMismatch =
        QStringLiteral("The Redis extension archive did not match its pinned SHA-256 checksum.");
    const QString unsafe = QStringLiteral("The extension archive contains unsafe paths.");
    const auto with = [](TarEntry extra) {
        std::vector<TarEntry> entries = sourceEntries();
        entries.push_back(std::move(extra));
        return entries;
    };

    struct Case
    {
        const char *label;
        PHPExtensionManager::RedisSource source;
        QString outcome;
    };
    // Each case is served at a path of its own.
    int served = 0;
    const auto own = [&served](std::vector<TarEntry> entries, std::optional<QString> pinned = std::nullopt) {
        return std::make_tuple(std::move(entries), pinned,
                               QStringLiteral("/get/%1/redis-6.3.0.tgz").arg(++served));
    };
    const auto serveOwn = [this](const auto &request) {
        return serve(std::get<0>(request), std::get<1>(request), std::get<2>(request));
    };
    const QString original = serve(sourceEntries()).sha256;
    QString changedDigest = original;
    changedDigest[0] = changedDigest[0] == u'0' ? u'1' : u'0';
    const Case cases[] = {
        {"a changed byte", serveOwn(own(sourceEntries(), changedDigest)), pinnedMismatch},
        {"no pinned digest", serveOwn(own(sourceEntries(), QString())),
         QStringLiteral("This build of KIV has no pinned checksum for the Redis extension source.")},
        {"climbs out", serveOwn(own(with({.name = "redis-6.3.0/../../" + escape.toUtf8(), .content = "x"}))),
         unsafe},
        {"absolute", serveOwn(own(with({.name = "/tmp/" + escape.toUtf8(), .content = "x"}))), unsafe},
        {"symbolic link",
         serveOwn(own(with(
             {.name = "redis-6.3.0/link", .type = TarEntry::Type::SymbolicLink, .linkTarget = "config.m4"}))),
         unsafe},
        {"hard link",
         serveOwn(own(with({.name = "redis-6.3.0/hard",
                            .type = TarEntry::Type::HardLink,
                            .linkTarget = "redis-6.3.0/redis.c"}))),
         unsafe},
        // The shared proof's refusals name this archive too.
        {"a folder listed twice",
         serveOwn(own(with({.name = "./redis-6.3.0/", .type = TarEntry::Type::Directory, .mode = 0755}))),
         QStringLiteral("The Redis extension archive contains duplicate paths.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        PHPExtensionManager manager(m_root, {}, c.source);
        EXPECT_EQ(awaitOutcome(manager.installRedis(runtime())), c.outcome);
        EXPECT_FALSE(manager.isBusy());
        EXPECT_TRUE(buildFolders().isEmpty());
    }
    EXPECT_FALSE(QFileInfo::exists(QDir::tempPath() + u'/' + escape));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/") + escape));
}

TEST_F(RedisBuild, TakesTheArchiveOnlyFromItsOfficialHost)
{
    PHPExtensionManager::RedisSource source = serve(sourceEntries());
    m_origin.setFault(archivePath,
                      {.redirectTo = m_origin.url(archivePath, test::LoopbackPackageOrigin::otherHost)});
    PHPExtensionManager manager(m_root, {}, source);
    EXPECT_EQ(awaitOutcome(manager.installRedis(runtime())),
              QStringLiteral("The Redis source archive could not be downloaded from its official host."));
    EXPECT_TRUE(buildFolders().isEmpty());
}

TEST_F(RedisBuild, TakesItsSourceFromThePackageSourcesAndRefusesWithoutAPinnedDigest)
{
    PackageSources sources;
    sources.redisExtensionOrigin = m_origin.origin(peclHost);
    PHPExtensionManager::RedisSource source = PHPExtensionManager::RedisSource::from(sources);
    EXPECT_EQ(source.url, m_origin.url(archivePath, peclHost));
    source.session = m_origin.sessionConfiguration();
    PHPExtensionManager unpinned(m_root, {}, source);
    EXPECT_EQ(awaitOutcome(unpinned.installRedis(runtime())),
              QStringLiteral("This build of KIV has no pinned checksum for the Redis extension source."));

    sources.redisExtensionSHA256 = Sha256::hexDigest("any archive");
    EXPECT_EQ(PHPExtensionManager::RedisSource::from(sources).sha256, sources.redisExtensionSHA256);
}

TEST(RedisBuildRules, JudgesListingPathsAndJobCounts)
{
    struct Case
    {
        const char *path;
        bool unsafe;
    };
    const Case cases[] = {
        {"/tmp/x", true},
        {"../x", true},
        {"redis-6.3.0/../../x", true},
        {"redis-6.3.0/./x", false},
        {"redis-6.3.0//x", false},
        {"redis-6.3.0/..x", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(PHPExtensionManager::isUnsafeArchivePath(QString::fromLatin1(c.path)), c.unsafe);
    }
    EXPECT_EQ(PHPExtensionManager::buildJobCount(2), 2);
    EXPECT_EQ(PHPExtensionManager::buildJobCount(10), 4);
}

} // namespace
} // namespace kiv
