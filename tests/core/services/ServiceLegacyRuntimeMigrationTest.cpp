#include "core/services/registry/ServiceLegacyRuntimeMigration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "core/foundation/SyncWait.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/registry/ServiceManager.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

// Data from a server KIV did not install is never handed to a program it cannot place: the
// start is refused and no runtime record is written.
TEST(ServiceLegacyRuntimeMigration, RefusesAProgramItCannotMatchToTheData)
{
    struct Case
    {
        const char *label;
        QByteArray versionOutput;
        QByteArray engineRecord;
        QString message;
    };
    const Case cases[] = {
        {"no version",
         "hello\n",
         {},
         u"KIV could not identify this existing runtime's exact version. Its data was left untouched."_s},
        {"data of another engine", "Redis server v=7.0.15 sha=00000000:0\n",
         R"({"compatibilityLine":"16","kind":"postgresql","version":"16.4"})",
         u"This existing runtime is older than the database's recorded engine. KIV left the database untouched."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::ServiceRegistryFixture fixture;
        ServiceManager &manager = fixture.manager();
        const ServiceInstance redis = manager.create(ServiceKind::redis, u"Old"_s, test::freeLoopbackPort(),
                                                     u"Default"_s, false, u"kiv"_s);
        const QString folder = manager.directory(redis);
        QFile::remove(folder + u"/runtime.json"_s);
        QFile::remove(folder + u"/runtime-policy.json"_s);
        test::writeFile(folder + u"/data/dump.rdb"_s, "data");
        if (!c.engineRecord.isEmpty()) {
            test::writeFile(folder + u"/engine.json"_s, c.engineRecord, 0600);
        }
        ASSERT_TRUE(QDir().mkpath(fixture.root().bin()));
        test::writeFile(fixture.root().bin() + u"/redis-server"_s,
                        "#!/bin/sh\nprintf '" + c.versionOutput + "'\n", 0755);

        syncWait(manager.start(redis));
        EXPECT_EQ(manager.status(redis.id), ServiceStatus::failed(c.message));
        EXPECT_FALSE(QFile::exists(folder + u"/runtime.json"_s));
    }
}

// An instance registered before runtime records existed runs the server found outside KIV even
// when a package is installed: what diagnostics and the client launcher name must be that program.
TEST(ServiceLegacyRuntimeMigration, NamesTheProgramTheStartWouldRun)
{
    test::ServiceRegistryFixture fixture;
    PrebuiltServiceDownload::InstalledRuntime package;
    package.package.kind = ServiceKind::redis;
    package.package.id = u"redis-package"_s;
    package.package.executable = u"bin/redis-server"_s;
    package.root = fixture.root().file(u"package"_s);
    fixture.engines.packages[ServiceKind::redis] = package;
    const ServiceInstance redis = fixture.manager().create(
        ServiceKind::redis, u"Old"_s, test::freeLoopbackPort(), u"Default"_s, false, u"kiv"_s);
    const QString folder = fixture.manager().directory(redis);
    QFile::remove(folder + u"/runtime.json"_s);
    QFile::remove(folder + u"/runtime-policy.json"_s);
    const QString legacy = fixture.root().bin() + u"/redis-server"_s;
    test::writeFile(legacy, "#!/bin/sh\n", 0755);
    test::writeFile(fixture.root().bin() + u"/redis-cli"_s, "#!/bin/sh\n", 0755);

    ServiceManager &restarted = fixture.reload();
    EXPECT_EQ(restarted.executable(redis), ServiceManager::legacyProgramPath(legacy));
    EXPECT_EQ(restarted.clientExecutable(redis),
              QFileInfo(ServiceManager::legacyProgramPath(legacy)).path() + u"/redis-cli"_s);
}

} // namespace
} // namespace kiv
