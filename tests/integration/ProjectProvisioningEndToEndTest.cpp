// A project's declared MariaDB and PostgreSQL services provisioned for real: engines downloaded
// from a signed loopback catalogue of Debian's servers, instances created and started, databases
// created with the engines' own clients, bindings and .env written. The database servers refuse
// to run as root, so the tests run again as nobody.
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/ProcessRunner.h"
#include "core/foundation/SyncWait.h"
#include "core/projects/ProjectProvisioner.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/instances/ServiceDatabaseCredentials.h"
#include "core/services/processes/PostgresRuntimeEnvironment.h"
#include "core/services/registry/ServiceManager.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
namespace Fixture = test::ServicePackageFixture;

QString answer(const QString &program, const QStringList &arguments, const EnvironmentMap &environment = {})
{
    ProcessRunner::Request request;
    request.executable = program;
    request.arguments = arguments;
    request.environment = environment;
    request.timeout = 30;
    request.outputLimit = 100'000;
    const ProcessResult result = syncWait(ProcessRunner::run(std::move(request), {}));
    result.requireSuccess();
    return result.stdout.trimmed();
}

ProjectServiceSpecification declaration(const QString &id, ServiceKind kind, const QString &version,
                                        const QString &database, bool autoStart)
{
    ProjectServiceSpecification specification;
    specification.id = id;
    specification.kind = kind;
    specification.version = version;
    specification.database = database;
    specification.autoStart = autoStart;
    return specification;
}

class ProjectProvisioningEndToEnd : public testing::Test
{
protected:
    ProjectProvisioningEndToEnd()
        : m_origin(m_served.path())
    {
        std::vector<PrebuiltServiceDownload::Package> packages;
        for (const Fixture::EnginePackage *engine : {&Fixture::mariaDB(), &Fixture::postgreSQL()}) {
            Fixture::publish(m_origin, *engine);
            packages.push_back(engine->package);
        }
        Fixture::publishCatalogue(m_origin, m_key, packages);
        m_engines = std::make_unique<PackagedServiceEngines>(
            m_dataRoot.path(),
            PrebuiltServiceDownload::Configuration{.origin = m_origin.origin(),
                                                   .publicKey = m_key.publicKey()},
            m_origin.sessionConfiguration());
        m_services =
            std::make_unique<ServiceManager>(ServiceManager::Context{.root = DataRoot(m_dataRoot.path()),
                                                                     .engines = m_engines.get(),
                                                                     .ports = test::servicePortsOfItsOwn()});
        m_provisioner = std::make_unique<ProjectProvisioner>(DataRoot(m_dataRoot.path()), m_services.get());

        QDir().mkpath(m_projects.filePath(u"blog"_s));
        m_site.id = QUuid::createUuid();
        m_site.name = u"blog"_s;
        m_site.path = QFileInfo(m_projects.filePath(u"blog"_s)).canonicalFilePath();
        m_manifest.schemaVersion = 2;
        m_manifest.name = u"blog"_s;
        m_manifest.services = {
            declaration(u"db"_s, ServiceKind::mariaDB, u"Default"_s, u"blog"_s, false),
            declaration(u"analytics"_s, ServiceKind::postgresql, u"15"_s, u"events"_s, true)};
        m_manifest.environment = {{u"DB_HOST"_s, u"${services.db.host}"_s},
                                  {u"DB_PORT"_s, u"${services.db.port}"_s},
                                  {u"DB_DATABASE"_s, u"${services.db.database}"_s},
                                  {u"DB_USERNAME"_s, u"${services.db.username}"_s},
                                  {u"ANALYTICS_URL"_s, u"${services.analytics.url}"_s}};
    }
    ~ProjectProvisioningEndToEnd() override { test::awaitWithin(m_services->stopAll()); }

    QString environmentFile() const { return m_site.path + u"/.env"_s; }
    QByteArray contents(const QString &path) const
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    const ServiceInstance &instance(const QString &name) const
    {
        for (const ServiceInstance &registered : m_services->instances()) {
            if (registered.name == name) {
                return registered;
            }
        }
        throw std::runtime_error("no instance " + name.toStdString());
    }
    QString client(const ServiceInstance &instance, const QString &name) const
    {
        return QFileInfo(*m_services->executable(instance)).absolutePath() + u'/' + name;
    }
    QString mariadbDatabases(const ServiceInstance &mariadb) const
    {
        QStringList query = ServiceDatabaseCredentials::mysqlArguments(mariadb, m_services->root());
        query << u"--batch"_s << u"--skip-column-names"_s << u"--execute=SHOW DATABASES LIKE 'blog'"_s;
        return answer(client(mariadb, u"mariadb"_s), query);
    }
    QString postgresDatabase(const ServiceInstance &postgres, const QString &name) const
    {
        const QStringList query = {u"-X"_s,
                                   u"-h"_s,
                                   u"127.0.0.1"_s,
                                   u"-p"_s,
                                   QString::number(postgres.port),
                                   u"-U"_s,
                                   postgres.managedUsername,
                                   u"-d"_s,
                                   u"postgres"_s,
                                   u"-tAc"_s,
                                   u"SELECT datname FROM pg_database WHERE datname='"_s + name + u'\''};
        const QString server = *m_services->executable(postgres);
        return answer(client(postgres, u"psql"_s), query, PostgresRuntimeEnvironment::forExecutable(server));
    }

    test::TemporaryDataRoot m_dataRoot;
    QTemporaryDir m_served;
    QTemporaryDir m_projects;
    test::LoopbackPackageOrigin m_origin;
    test::TestSigningKey m_key;
    std::unique_ptr<PackagedServiceEngines> m_engines;
    std::unique_ptr<ServiceManager> m_services;
    std::unique_ptr<ProjectProvisioner> m_provisioner;
    Site m_site;
    ProjectManifest m_manifest;
};

TEST_F(ProjectProvisioningEndToEnd, DownloadsStartsCreatesDatabasesAndWritesEnvLast)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    test::writeFile(environmentFile(), "APP_NAME=blog\nDB_HOST=localhost\n", 0640);

    const ProjectProvisioningPlan plan = m_provisioner->preview(m_manifest, m_site);
    ASSERT_TRUE(plan.requiresInstall());
    ASSERT_TRUE(plan.requiresOverwriteApproval());
    std::vector<QString> operations;
    QObject::connect(m_provisioner.get(), &ProjectProvisioner::changed, [&] {
        if (!m_provisioner->operation().isEmpty()) {
            operations.push_back(m_provisioner->operation());
        }
    });
    const ProjectProvisioningResult result =
        test::awaitWithin(m_provisioner->apply(plan, true, true), std::chrono::seconds(240));

    const ServiceInstance mariadb = instance(u"blog \u00B7 db"_s);
    const ServiceInstance postgres = instance(u"blog \u00B7 analytics"_s);
    ASSERT_EQ(result.services.size(), 2u);
    EXPECT_EQ(result.services[0].id, postgres.id); // "blog · analytics" sorts first
    EXPECT_TRUE(result.environmentUpdated);
    ASSERT_TRUE(result.environmentBackup);
    EXPECT_EQ(contents(*result.environmentBackup), QByteArray("APP_NAME=blog\nDB_HOST=localhost\n"));
    EXPECT_TRUE(m_services->status(mariadb.id).isRunning());
    EXPECT_TRUE(m_services->status(postgres.id).isRunning());
    EXPECT_FALSE(mariadb.autoStart);
    EXPECT_TRUE(postgres.autoStart);
    const std::vector<QString> expectedOperations = {
        u"Installing MariaDB\u2026"_s, u"Installing PostgreSQL\u2026"_s, u"Starting db\u2026"_s,
        u"Preparing blog\u2026"_s,     u"Starting analytics\u2026"_s,    u"Preparing events\u2026"_s};
    EXPECT_EQ(operations, expectedOperations);
    EXPECT_FALSE(m_provisioner->isBusy());

    EXPECT_EQ(mariadbDatabases(mariadb), u"blog"_s);
    EXPECT_EQ(postgresDatabase(postgres, u"events"_s), u"events"_s);
    const std::map<QString, QString> values = m_services->connectionValues(mariadb, u"blog"_s);
    EXPECT_EQ(contents(environmentFile()),
              "APP_NAME=blog\nDB_HOST=\"127.0.0.1\"\nANALYTICS_URL=\"postgresql://kiv@127.0.0.1:" +
                  QByteArray::number(postgres.port) + "/events\"\nDB_DATABASE=\"blog\"\nDB_PORT=\"" +
                  QByteArray::number(mariadb.port) + "\"\nDB_USERNAME=\"" +
                  values.at(u"username"_s).toUtf8() + "\"\n");
    EXPECT_EQ(ProjectEnvironmentSnapshot::read(m_site.path).permissions, 0640);
    const ProjectServiceBindings bindings = m_provisioner->readBindings(m_site).first;
    const std::map<QString, QUuid> bound = {{u"analytics"_s, postgres.id}, {u"db"_s, mariadb.id}};
    EXPECT_EQ(bindings.instances, bound);

    // A second round finds everything in place: the same instances, nothing to download or
    // change, and the existing databases are left as they are.
    const ProjectProvisioningPlan again = m_provisioner->preview(m_manifest, m_site);
    EXPECT_FALSE(again.requiresInstall());
    EXPECT_TRUE(again.environmentChanges.empty());
    EXPECT_EQ(again.services[0].existingInstanceID, mariadb.id);
    EXPECT_EQ(again.services[1].existingInstanceID, postgres.id);
    const ProjectProvisioningResult second =
        test::awaitWithin(m_provisioner->apply(again, false, false), std::chrono::seconds(120));
    EXPECT_FALSE(second.environmentUpdated);
    EXPECT_EQ(second.environmentBackup, std::nullopt);
    EXPECT_EQ(m_services->instances().size(), 2u);

    // Settings of the user's own environment do not steer the database clients elsewhere.
    {
        const test::ScopedEnvironmentVariable service("PGSERVICE", u"missing-service"_s);
        const test::ScopedEnvironmentVariable options("PGOPTIONS", u"-c no_such_setting=1"_s);
        const test::ScopedEnvironmentVariable password("MYSQL_PWD", u"wrong"_s);
        const test::ScopedEnvironmentVariable port("MYSQL_TCP_PORT", u"1"_s);
        test::awaitWithin(m_provisioner->prepareDatabase(u"reports"_s, postgres));
        test::awaitWithin(m_provisioner->prepareDatabase(u"blog"_s, mariadb));
    }
    EXPECT_EQ(postgresDatabase(postgres, u"reports"_s), u"reports"_s);

    // A server that does not accept connections: the check's error is reported and nothing is
    // created afterwards.
    test::awaitWithin(m_services->stop(postgres));
    const QString refused = test::awaitOutcome(m_provisioner->prepareDatabase(u"later"_s, postgres));
    EXPECT_TRUE(refused.contains(u"127.0.0.1"_s)) << refused.toStdString();
}

TEST_F(ProjectProvisioningEndToEnd, AFailedStartRemovesTheInstancesTheRunCreated)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    test::writeFile(environmentFile(), "APP_NAME=blog\n");
    const ProjectProvisioningPlan plan = m_provisioner->preview(m_manifest, m_site);
    // Something else takes the PostgreSQL port after the review, while MariaDB is already created.
    QTcpServer occupant;
    std::optional<QString> outcome;
    test::TriggerWhen occupy([&] { return !m_services->instances().empty(); },
                             [&] { occupant.listen(QHostAddress::LocalHost, plan.services[1].port); });
    outcome = test::awaitOutcome(m_provisioner->apply(plan, true, false), std::chrono::seconds(240));
    ASSERT_TRUE(occupy.fired());
    EXPECT_EQ(*outcome,
              u"Port %1 became occupied after review. The existing server was left untouched."_s.arg(
                  plan.services[1].port));
    EXPECT_TRUE(m_services->instances().empty());
    EXPECT_FALSE(ServiceManager::portIsOpen(plan.services[0].port))
        << "the created MariaDB server still runs";
    EXPECT_EQ(contents(environmentFile()), QByteArray("APP_NAME=blog\n"));
    EXPECT_FALSE(QFile::exists(m_services->root().projectServiceBindings(m_site.id)));
}

TEST_F(ProjectProvisioningEndToEnd, AnEnvEditedWhileServicesStartIsNeverOverwritten)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    test::writeFile(environmentFile(), "APP_NAME=blog\n");
    const ProjectProvisioningPlan plan = m_provisioner->preview(m_manifest, m_site);
    QString secondCall;
    test::TriggerWhen edit([&] { return !m_services->instances().empty(); },
                           [&] {
                               test::writeFile(environmentFile(), "APP_NAME=mine\n");
                               // A second run on the same provisioner is refused and leaves the first alone.
                               secondCall = test::awaitOutcome(m_provisioner->apply(plan, true, false));
                           });
    const QString outcome =
        test::awaitOutcome(m_provisioner->apply(plan, true, false), std::chrono::seconds(240));
    ASSERT_TRUE(edit.fired());
    EXPECT_EQ(secondCall, u"Wait for the current service operation before provisioning this project."_s);
    EXPECT_EQ(outcome,
              u"Project configuration changed while services were starting. Review provisioning again; "
              u"existing files were preserved."_s);
    EXPECT_TRUE(m_services->instances().empty());
    EXPECT_FALSE(ServiceManager::portIsOpen(plan.services[0].port));
    EXPECT_FALSE(ServiceManager::portIsOpen(plan.services[1].port));
    EXPECT_EQ(contents(environmentFile()), QByteArray("APP_NAME=mine\n"));
    EXPECT_FALSE(QFile::exists(m_services->root().projectServiceBindings(m_site.id)));
    EXPECT_FALSE(m_provisioner->isBusy());
}

} // namespace
} // namespace kiv
