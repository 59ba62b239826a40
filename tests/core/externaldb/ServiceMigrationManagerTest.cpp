#include "core/upgrades/servicemigration/ServiceMigrationManager.h"

#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "ServiceMigrationManagerTestAccess.h"
#include "core/externaldb/connections/DatabaseServerRelease.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/engines/ServicePackageExecutionIdentity.h"
#include "core/services/engines/ServiceRuntimeBinding.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(ServiceMigrationManager, ReadsTheFirstReleaseAfterTheEnginesKeyword)
{
    struct Case
    {
        const char *label;
        QString output;
        QString release;
    };
    const Case cases[] = {
        {"PostgreSQL with parenthesis", u"postgres (PostgreSQL) 15.8 (Debian 15.8-0+deb12u1)"_s, u"15.8"_s},
        {"three parts", u"postgres (PostgreSQL) 16.4.1"_s, u"16.4.1"_s},
        {"suffix left out", u"mariadbd  Ver 10.11.6-MariaDB-0+deb12u1 for debian-linux-gnu"_s, u"10.11.6"_s},
        {"first match wins", u"mysql  Ver 8.0 Distrib 8.0.36, for Linux"_s, u"8.0"_s},
        {"capitals", u"MYSQLD  VER 8.4.2 (MySQL Community Server - GPL)"_s, u"8.4.2"_s},
        {"bare major", u"postgres (PostgreSQL) 16"_s, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(DatabaseServerRelease::in(c.output), c.release);
    }
}

TEST(ServiceMigrationManager, ProbesTheProgramAndRequiresSuccessAndARelease)
{
    QTemporaryDir folder;
    const auto program = [&](const char *name, const QByteArray &script) {
        const QString path = folder.filePath(QString::fromLatin1(name));
        test::writeFile(path, "#!/bin/sh\n" + script, 0755);
        return path;
    };
    EXPECT_EQ(syncWait(DatabaseServerRelease::of(program("stderr", "echo 'mysqld  Ver 8.0.39' >&2\n"))),
              u"8.0.39"_s);
    const auto failure = [](const QString &path) {
        try {
            syncWait(DatabaseServerRelease::of(path));
        } catch (const KIVError &error) {
            return error.message();
        }
        return QString();
    };
    EXPECT_EQ(failure(program("none", "echo 'postgres (PostgreSQL) 16'\n")),
              u"The database binary did not report a recognizable version."_s);
    const QString failed = failure(program("failing", "echo 'postgres (PostgreSQL) 16.4'\nexit 3\n"));
    EXPECT_FALSE(failed.isEmpty());
    EXPECT_NE(failed, u"The database binary did not report a recognizable version."_s);

    for (const ServiceKind kind : allServiceKinds()) {
        EXPECT_EQ(ServiceMigrationManager::supports(kind), kind == ServiceKind::postgresql ||
                                                               kind == ServiceKind::mysql ||
                                                               kind == ServiceKind::mariaDB);
    }
}

TEST(ServiceMigrationManager, OrdersReleasesByTheirNumbers)
{
    struct Case
    {
        const char *candidate;
        const char *than;
        bool newer;
    };
    const Case cases[] = {
        {"8.4.3", "8.0.36", true},    {"16.4", "16.4", false},  {"8.10.1", "8.9.9", true},
        {"8.9.9", "8.10.1", false},   {"11.4.2", "11.4", true}, {"11.4", "11.4.2", false},
        {"10.11.6", "11.4.2", false}, {"17.0", "16.9.9", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.candidate) + " vs " + c.than);
        EXPECT_EQ(ServiceMigrationManager::isNewerRelease(QString::fromLatin1(c.candidate),
                                                          QString::fromLatin1(c.than)),
                  c.newer);
    }
}

const QString notStopped = u"Stop this SQL service before reviewing a version migration."_s;
const QString badChoices = u"Choose a name, an available version, and an unused destination port."_s;

/// A registry whose MariaDB source runs a program recorded outside the package store, and whose
/// installed package (the destination of every version choice) is a script reporting a release.
class MigrationReview : public testing::Test
{
protected:
    MigrationReview()
    {
        source = registry.manager().create(ServiceKind::mariaDB, u"Shop"_s, test::freeLoopbackPort(),
                                           u"10.11"_s, false, managedUsernameKiv);
        setSourceProgram(
            program(u"old"_s, "echo 'mariadbd  Ver 10.11.6-MariaDB-0+deb12u1 for debian-linux-gnu'"));
        setDestinationRelease("11.4.2");
        port = test::freeLoopbackPort();
    }

    QString program(const QString &folder, const QByteArray &body)
    {
        const QString path = programs.filePath(folder + u"/bin/mariadbd"_s);
        QDir().mkpath(QFileInfo(path).path());
        test::writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
        return path;
    }
    void setSourceProgram(const QString &path)
    {
        const ServiceRuntimeBinding binding{.packageID = std::nullopt,
                                            .kind = ServiceKind::mariaDB,
                                            .version = u"10.11.6"_s,
                                            .compatibilityLine = u"10.11"_s,
                                            .legacyExecutable = path,
                                            .legacySHA256 = std::nullopt};
        ServiceRuntimeRecordStore::write(nlohmann::json(binding), ServiceRuntimeRecordStore::bindingName,
                                         registry.manager().directory(source));
    }
    void setDestinationRelease(const QByteArray &release, const QByteArray &before = {})
    {
        const QString path = program(u"new"_s, before + "echo 'mariadbd  Ver " + release + "-MariaDB'");
        PrebuiltServiceDownload::InstalledRuntime runtime;
        runtime.package.id = u"mariadb-new"_s;
        runtime.package.kind = ServiceKind::mariaDB;
        runtime.package.executable = u"bin/mariadbd"_s;
        runtime.root = QFileInfo(QFileInfo(path).path()).path();
        registry.engines.packages[ServiceKind::mariaDB] = runtime;
    }
    QString outcomeOf(const ServiceInstance &instance, const QString &version, const QString &name,
                      int chosen)
    {
        return test::awaitOutcome(manager.review(instance, version, name, chosen));
    }

    test::ServiceRegistryFixture registry;
    QTemporaryDir programs;
    ServiceMigrationManager manager{&registry.manager(), PrebuiltServiceDownload::Configuration{}};
    ServiceInstance source;
    int port = 0;
};

TEST_F(MigrationReview, ReadsBothReleasesAndChangesNothing)
{
    // The destination is reached through a link: the review keeps the program it resolves to.
    const QString linked = programs.filePath(u"linked"_s);
    QFile::link(programs.filePath(u"new"_s), linked);
    registry.engines.packages[ServiceKind::mariaDB].root = linked;
    QStringList operations;
    QObject::connect(&manager, &ServiceMigrationManager::changed, [&] { operations << manager.operation(); });

    const ServiceMigrationReview review =
        test::awaitWithin(manager.review(source, u"Default"_s, u"  Shop on 11.4 \n"_s, port));
    EXPECT_FALSE(review.id.isNull());
    EXPECT_EQ(review.source, source);
    EXPECT_EQ(review.destinationVersion, u"Default"_s);
    EXPECT_EQ(review.destinationName, u"Shop on 11.4"_s);
    EXPECT_EQ(review.destinationPort, port);
    EXPECT_EQ(review.sourceRelease, u"10.11.6"_s);
    EXPECT_EQ(review.destinationRelease, u"11.4.2"_s);
    EXPECT_EQ(review.sourceBinary, QFileInfo(programs.filePath(u"old/bin/mariadbd"_s)).canonicalFilePath());
    EXPECT_EQ(review.destinationBinary,
              QFileInfo(programs.filePath(u"new/bin/mariadbd"_s)).canonicalFilePath());
    EXPECT_EQ(operations, (QStringList{u"Checking database versions…"_s, QString()}));
    EXPECT_FALSE(manager.isBusy());
    EXPECT_FALSE(manager.recoveryDirectory());
    EXPECT_FALSE(registry.manager().isMaintaining(source));
    EXPECT_EQ(registry.manager().instances().size(), 1U);
    EXPECT_FALSE(QFile::exists(registry.root().file(u"migrations"_s)));
}

TEST_F(MigrationReview, RefusesASourceThatIsNotStoppedUnchangedAndFree)
{
    ServiceInstance renamed = source;
    renamed.name = u"Renamed"_s;
    ServiceInstance cache = registry.manager().create(
        ServiceKind::redis, u"Cache"_s, test::freeLoopbackPort(), u"Default"_s, false, managedUsernameKiv);
    EXPECT_EQ(outcomeOf(renamed, u"Default"_s, u"New"_s, port), notStopped);
    EXPECT_EQ(outcomeOf(cache, u"Default"_s, u"New"_s, port), notStopped);

    struct Case
    {
        const char *label;
        ServiceStatus status;
        bool refused;
    };
    const Case cases[] = {{"running", ServiceStatus::running(), true},
                          {"starting", ServiceStatus::starting(), true},
                          {"failed", ServiceStatus::failed(u"crashed"_s), false},
                          {"stopped", ServiceStatus::stopped(), false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ServiceManagerTestAccess::setStatus(registry.manager(), source.id, c.status);
        EXPECT_EQ(outcomeOf(source, u"Default"_s, u"New"_s, port), c.refused ? notStopped : u"ok"_s);
    }

    registry.manager().reserveMigrationInstance(source);
    EXPECT_EQ(outcomeOf(source, u"Default"_s, u"New"_s, port), notStopped);
    registry.manager().finishMigration(source);

    // A review already running keeps a second one out until it ends.
    setDestinationRelease("11.4.2", "sleep 1\n");
    QCoro::Task<ServiceMigrationReview> first = manager.review(source, u"Default"_s, u"New"_s, port);
    EXPECT_TRUE(manager.isBusy());
    EXPECT_EQ(outcomeOf(source, u"Default"_s, u"Other"_s, port), notStopped);
    EXPECT_EQ(test::awaitOutcome(std::move(first)), u"ok"_s);
    EXPECT_FALSE(manager.isBusy());
}

TEST_F(MigrationReview, RefusesDestinationChoicesOutsideTheRules)
{
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, test::freeLoopbackPort()));
    const QString eighty(80, u'x');
    struct Case
    {
        const char *label;
        QString version;
        QString name;
        int port;
        bool refused;
    };
    const Case cases[] = {
        {"default choice", u"Default"_s, u"New"_s, port, false},
        {"offered line", u"11.4"_s, u"New"_s, port, false},
        {"line not offered", u"11.5"_s, u"New"_s, port, true},
        {"another engine's line", u"16"_s, u"New"_s, port, true},
        {"lowest port", u"Default"_s, u"New"_s, 1024, false},
        {"highest port", u"Default"_s, u"New"_s, 65534, false},
        {"port below", u"Default"_s, u"New"_s, 1023, true},
        {"port above", u"Default"_s, u"New"_s, 65535, true},
        {"the source's port", u"Default"_s, u"New"_s, source.port, true},
        {"the source's second port", u"Default"_s, u"New"_s, source.secondaryPort.value_or(source.port),
         true},
        {"a listening port", u"Default"_s, u"New"_s, listener.serverPort(), true},
        {"blank name", u"Default"_s, u" \n\t"_s, port, true},
        {"eighty characters", u"Default"_s, eighty, port, false},
        {"eighty-one with spaces", u"Default"_s, u' ' + eighty.left(79) + u' ', port, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (!c.refused && ServiceManager::portIsOpen(c.port)) {
            continue; // someone else's server took the edge port; the bound itself is what matters
        }
        EXPECT_EQ(outcomeOf(source, c.version, c.name, c.port), c.refused ? badChoices : u"ok"_s);
    }
}

TEST_F(MigrationReview, RefusesMissingProgramsOlderReleasesAndFailedProbes)
{
    registry.engines.packages.clear();
    EXPECT_EQ(outcomeOf(source, u"Default"_s, u"New"_s, port),
              u"Install both source and destination server versions before reviewing migration."_s);

    const QString older = u"Choose a newer installed release of the same engine. Downgrades and cross-engine "
                          u"imports require the database vendor's tools."_s;
    const std::pair<QByteArray, QString> releases[] = {
        {"10.11.6", older}, {"10.6.19", older}, {"10.11.10", u"ok"_s}};
    for (const auto &[release, expected] : releases) {
        SCOPED_TRACE(release.constData());
        setDestinationRelease(release);
        EXPECT_EQ(outcomeOf(source, u"Default"_s, u"New"_s, port), expected);
    }

    setDestinationRelease("11.4.2", "exit 4\n");
    EXPECT_NE(outcomeOf(source, u"Default"_s, u"New"_s, port), u"ok"_s);
    EXPECT_FALSE(manager.isBusy());
    EXPECT_EQ(manager.operation(), QString());

    setDestinationRelease("11.4");
    setSourceProgram(program(u"silent"_s, "echo 'mariadbd'"));
    EXPECT_EQ(outcomeOf(source, u"Default"_s, u"New"_s, port),
              u"The database binary did not report a recognizable version."_s);
    EXPECT_FALSE(manager.isBusy());
}

TEST_F(MigrationReview, ProbesTheRealServerProgram)
{
    // Debian's own server reports its release in the form the probe reads.
    setSourceProgram(u"/usr/sbin/mariadbd"_s);
    setDestinationRelease("99.1.0");
    const ServiceMigrationReview review =
        test::awaitWithin(manager.review(source, u"Default"_s, u"New"_s, port));
    EXPECT_TRUE(review.sourceRelease.startsWith(u"10."_s)) << review.sourceRelease.toStdString();
    EXPECT_EQ(review.sourceBinary, QFileInfo(u"/usr/sbin/mariadbd"_s).canonicalFilePath());
}

TEST_F(MigrationReview, RefusesASourceThatChangedWhileItsVersionsWereChecked)
{
    // The stand-in says when its check has begun and holds it until the source was renamed, so
    // the rename falls inside the check however busy the machine is.
    const QString began = programs.filePath(u"began"_s);
    const QString renamedFlag = programs.filePath(u"renamed"_s);
    setDestinationRelease("11.4.2", "touch '" + began.toUtf8() + "'\nfor i in $(seq 600); do [ -e '" +
                                        renamedFlag.toUtf8() + "' ] && break; sleep 0.05; done\n");
    ServiceInstance renamed = source;
    renamed.name = u"Renamed meanwhile"_s;
    QFileSystemWatcher watcher({programs.path()});
    QObject::connect(&watcher, &QFileSystemWatcher::directoryChanged, [&] {
        if (QFileInfo::exists(began) && !QFileInfo::exists(renamedFlag)) {
            registry.manager().update(renamed);
            test::writeFile(renamedFlag, "");
        }
    });
    EXPECT_EQ(outcomeOf(source, u"Default"_s, u"New"_s, port),
              u"The source changed while checking versions. Review it again."_s);
    EXPECT_FALSE(manager.isBusy());
}

TEST(ServiceMigrationManager, RequiresARunningServerOrReportsWhyItIsNot)
{
    test::ServiceRegistryFixture registry;
    ServiceMigrationManager manager(&registry.manager(), PrebuiltServiceDownload::Configuration{});
    const ServiceInstance snapshot = registry.manager().create(
        ServiceKind::postgresql, u"Snapshot"_s, test::freeLoopbackPort(), u"16"_s, false, managedUsernameKiv);
    const auto check = [&](const CancellationToken &cancel = {}) {
        return test::outcome(
            [&] { ServiceMigrationManagerTestAccess::requireRunning(manager, snapshot, cancel); });
    };
    const QString fallback = u"The temporary migration database could not start."_s;
    struct Case
    {
        const char *label;
        ServiceStatus status;
        std::optional<QString> lastError;
        QString expected;
    };
    const Case cases[] = {
        {"running", ServiceStatus::running(), u"old failure"_s, u"ok"_s},
        {"starting with a reason", ServiceStatus::starting(), u"Port 5432 is in use."_s,
         u"Port 5432 is in use."_s},
        {"starting without one", ServiceStatus::starting(), std::nullopt, fallback},
        {"stopped", ServiceStatus::stopped(), std::nullopt, fallback},
        {"failed", ServiceStatus::failed(u"exit 1"_s), u"The server exited."_s, u"The server exited."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ServiceManagerTestAccess::setStatus(registry.manager(), snapshot.id, c.status);
        registry.manager().setLastError(c.lastError);
        EXPECT_EQ(check(), c.expected);
    }
    CancellationToken cancelled;
    cancelled.cancel();
    ServiceManagerTestAccess::setStatus(registry.manager(), snapshot.id, ServiceStatus::running());
    EXPECT_EQ(check(cancelled), u"cancelled"_s);
}

TEST(ServiceMigrationManager, RunsNoAccountCheckWithAPackageThatChangedSinceItWasVerified)
{
    test::ServiceRegistryFixture registry;
    ServiceMigrationManager manager(&registry.manager(), PrebuiltServiceDownload::Configuration{});
    const QString package = registry.root().serviceRuntimes() + u"/mariadb-checked"_s;
    const QString client = package + u"/payload/bin/mariadb"_s;
    test::writeFile(package + u"/signed-receipt.json"_s, "{}");
    test::writeFile(client, "#!/bin/sh\nexit 0\n", 0755);
    PrebuiltServiceDownload::InstalledRuntime installed;
    installed.package.id = u"mariadb-checked"_s;
    installed.root = package + u"/payload"_s;
    const ExternalDatabaseClient::VerifiedRuntime runtime{
        .kind = ServiceKind::mariaDB,
        .executable = package + u"/payload/bin/mariadbd"_s,
        .clients = {{u"mariadb"_s, client}},
        .fingerprint = ServicePackageExecutionIdentity::snapshot(installed, registry.root().path()),
        .package = installed,
        .servicesRoot = registry.root().path()};
    const ServiceInstance source =
        registry.manager().create(ServiceKind::mariaDB, u"Snapshot"_s, test::freeLoopbackPort(), u"Default"_s,
                                  false, managedUsernameKiv);
    // A client replaced after the check: the checks refuse before any program of the package runs.
    test::writeFile(client, "#!/bin/sh\ntouch ran\nexit 0\n", 0755);
    const QString changed =
        u"The service package changed during this operation. Its client was not run. Try again."_s;
    EXPECT_EQ(
        test::awaitOutcome(ServiceMigrationManagerTestAccess::inspectMySQLAccounts(manager, source, runtime)),
        changed);
    EXPECT_EQ(test::awaitOutcome(
                  ServiceMigrationManagerTestAccess::inspectPostgresAuthentication(manager, source, runtime)),
              changed);
}

} // namespace
} // namespace kiv
