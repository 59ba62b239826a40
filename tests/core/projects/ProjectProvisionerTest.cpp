#include "core/projects/ProjectProvisioner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <new>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"
#include "core/projects/ProjectServiceBindings.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/instances/ServiceInstanceFolder.h"
#include "core/services/instances/UnfinishedServiceCopy.h"
#include "core/services/registry/ServiceManager.h"
#include "package-kit/ServicePackageFixture.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
namespace Fixture = test::ServicePackageFixture;

const QString provisionerChangedAfterReview =
    u"The project environment or services changed after review. Generate a new provisioning preview."_s;
const QString invalidBindings =
    u"The project's local service bindings are invalid. They were preserved; repair them before provisioning."_s;

ProjectServiceSpecification declaration(const QString &id, ServiceKind kind,
                                        const QString &version = u"Default"_s,
                                        std::optional<QString> database = std::nullopt,
                                        bool autoStart = false)
{
    ProjectServiceSpecification specification;
    specification.id = id;
    specification.kind = kind;
    specification.version = version;
    specification.database = std::move(database);
    specification.autoStart = autoStart;
    return specification;
}

class ProjectProvisionerTest : public ::testing::Test
{
protected:
    ProjectProvisionerTest()
        : m_provisioner(m_fixture.root(), &m_fixture.manager())
    {
        QDir().mkpath(m_projects.filePath(u"blog"_s));
        m_site.id = QUuid::createUuid();
        m_site.name = u"blog"_s;
        m_site.path = QFileInfo(m_projects.filePath(u"blog"_s)).canonicalFilePath();
        m_site.kind = SiteKind::php;
        m_manifest.schemaVersion = 2;
        m_manifest.name = u"blog"_s;
    }

    ServiceManager &services() { return m_fixture.manager(); }
    QString environmentFile() const { return m_site.path + u"/.env"_s; }
    QString bindingsFile() const { return m_fixture.root().projectServiceBindings(m_site.id); }

    /// Marks the kinds' engines installed, so plans need no download.
    void installEngines(std::initializer_list<ServiceKind> kinds)
    {
        for (const ServiceKind kind : kinds) {
            PrebuiltServiceDownload::InstalledRuntime runtime;
            runtime.package = Fixture::package(kind, u"1.0.0"_s);
            m_fixture.engines.packages[kind] = runtime;
        }
    }

    ServiceInstance registered(ServiceKind kind, const QString &version = u"Default"_s)
    {
        return services().create(kind, u"existing"_s, test::freeLoopbackPort(), version, false,
                                 managedUsernameKiv);
    }

    void bind(std::map<QString, QUuid> instances)
    {
        ProjectServiceBindings bindings{m_site.id, std::move(instances)};
        test::writeFile(bindingsFile(), bindings.encoded(), 0600);
    }

    QString previewRefusal()
    {
        return test::outcome([&] { m_provisioner.preview(m_manifest, m_site); });
    }

    QByteArray contents(const QString &path) const
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    test::ServiceRegistryFixture m_fixture;
    QTemporaryDir m_projects;
    ProjectProvisioner m_provisioner;
    Site m_site;
    ProjectManifest m_manifest;
};

TEST_F(ProjectProvisionerTest, PlansNothingForAnEmptyManifestWithoutReadingEnv)
{
    test::writeFile(environmentFile(), "A=1\nA=2\n"); // would be refused if it were read
    const ProjectProvisioningPlan plan = m_provisioner.preview(m_manifest, m_site);
    EXPECT_TRUE(plan.services.empty());
    EXPECT_TRUE(plan.environmentChanges.empty());
    EXPECT_EQ(plan.environmentSnapshot, ProjectEnvironmentSnapshot{});
    EXPECT_EQ(plan.bindingsSnapshot, std::nullopt);
    EXPECT_EQ(plan.project, m_site.path);
    EXPECT_FALSE(plan.requiresInstall());
    EXPECT_FALSE(plan.requiresOverwriteApproval());

    const ProjectProvisioningResult result = test::awaitWithin(m_provisioner.apply(plan, false, false));
    EXPECT_TRUE(result.services.empty());
    EXPECT_EQ(result.environmentBackup, std::nullopt);
    EXPECT_FALSE(result.environmentUpdated);
    EXPECT_EQ(contents(bindingsFile()), (ProjectServiceBindings{m_site.id, {}}.encoded()));
    EXPECT_EQ(contents(environmentFile()), QByteArray("A=1\nA=2\n"));
    EXPECT_FALSE(m_provisioner.isBusy());
}

TEST_F(ProjectProvisionerTest, RefusesBindingsThatAreTooLargeForeignOrAmbiguous)
{
    const QUuid first = QUuid::createUuid();
    const QString site = StoredJson::uuid(m_site.id);
    const auto padded = [&](qsizetype size) {
        QByteArray text = "{\"siteID\": \"" + site.toUtf8() + "\", \"instances\": {}, \"note\": \"\"}";
        text.insert(text.size() - 2, QByteArray(size - text.size(), 'x'));
        return text;
    };
    struct Case
    {
        const char *label;
        QByteArray file;
        QString outcome;
    };
    const Case cases[] = {
        {"largest accepted, extra key ignored", padded(65'536), u"ok"_s},
        {"one byte too many", padded(65'537), invalidBindings},
        {"another site",
         "{\"siteID\": \"" + StoredJson::uuid(QUuid::createUuid()).toUtf8() + "\", \"instances\": {}}",
         invalidBindings},
        {"one instance twice",
         "{\"siteID\": \"" + site.toUtf8() + "\", \"instances\": {\"a\": \"" +
             StoredJson::uuid(first).toUtf8() + "\", \"b\": \"" + StoredJson::uuid(first).toUtf8() + "\"}}",
         invalidBindings},
        {"no instances", "{\"siteID\": \"" + site.toUtf8() + "\"}", invalidBindings},
        {"not JSON", "{", invalidBindings},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::writeFile(bindingsFile(), c.file, 0600);
        EXPECT_EQ(test::outcome([&] { m_provisioner.readBindings(m_site); }), c.outcome);
        EXPECT_EQ(contents(bindingsFile()), c.file);
    }
}

TEST_F(ProjectProvisionerTest, ReusesBoundInstancesAndGivesNewServicesSeparatePorts)
{
    installEngines({ServiceKind::redis, ServiceKind::typesense});
    const ServiceInstance cache = registered(ServiceKind::redis);
    bind({{u"cache"_s, cache.id}, {u"gone"_s, QUuid::createUuid()}});
    m_manifest.services = {
        declaration(u"cache"_s, ServiceKind::redis), declaration(u"gone"_s, ServiceKind::redis),
        declaration(u"queue"_s, ServiceKind::redis), declaration(u"search"_s, ServiceKind::typesense),
        declaration(u"mail"_s, ServiceKind::mailpit)};
    const ProjectProvisioningPlan plan = m_provisioner.preview(m_manifest, m_site);
    ASSERT_EQ(plan.services.size(), 5u);
    EXPECT_EQ(plan.services[0].existingInstanceID, cache.id);
    EXPECT_EQ(plan.services[0].port, cache.port);
    EXPECT_TRUE(plan.services[1].isNew());
    std::set<int> ports;
    for (const PlannedProjectService &service : plan.services) {
        for (const int port : kiv::ports(service.specification.kind, service.port)) {
            EXPECT_TRUE(ports.insert(port).second) << "port " << port << " planned twice";
        }
    }
    EXPECT_FALSE(plan.services[3].needsInstall);
    EXPECT_TRUE(plan.services[4].needsInstall);
    EXPECT_TRUE(plan.requiresInstall());
    EXPECT_EQ(plan.bindingsSnapshot, contents(bindingsFile()));
    EXPECT_EQ(plan.serviceSnapshot, services().instances());
}

TEST_F(ProjectProvisionerTest, RefusesABindingToAnotherEngineOrVersion)
{
    const ServiceInstance database = registered(ServiceKind::mariaDB, u"11.8"_s);
    bind({{u"db"_s, database.id}});
    m_manifest.services = {declaration(u"db"_s, ServiceKind::mysql, u"8.4"_s)};
    EXPECT_EQ(previewRefusal(),
              u"Project service db already owns MariaDB 11.8. Create a different service ID for "
              u"another engine/version; existing data is preserved."_s);
    m_manifest.services = {declaration(u"db"_s, ServiceKind::mariaDB)};
    EXPECT_EQ(previewRefusal(),
              u"Project service db already owns MariaDB 11.8. Create a different service ID for "
              u"another engine/version; existing data is preserved."_s);
}

TEST_F(ProjectProvisionerTest, RendersEnvironmentChangesWithSecretsMasked)
{
    installEngines({ServiceKind::postgresql, ServiceKind::meilisearch});
    test::writeFile(environmentFile(), "APP_URL=http://blog.test\nDB_HOST=localhost\nAPP_DEBUG=false\n");
    m_manifest.services = {declaration(u"db"_s, ServiceKind::postgresql, u"Default"_s, u"blog"_s),
                           declaration(u"search"_s, ServiceKind::meilisearch)};
    m_manifest.environment = {{u"APP_URL"_s, u"http://blog.test"_s},
                              {u"DB_HOST"_s, u"${services.db.host}"_s},
                              {u"DB_PASSWORD"_s, u"${services.db.password}"_s},
                              {u"DATABASE_URL"_s, u"${services.db.url}"_s},
                              {u"MEILI_MASTER_KEY"_s, u"${services.search.apiKey}"_s},
                              {u"APP_KEY"_s, u"base64:abc"_s},
                              {u"APP_DEBUG"_s, u"true"_s}};
    const ProjectProvisioningPlan plan = m_provisioner.preview(m_manifest, m_site);
    const int port = plan.services[0].port;
    const std::vector<ProjectEnvironmentChange> expected = {
        {u"APP_DEBUG"_s, u"true"_s, true, false},
        {u"APP_KEY"_s, u"Service credential"_s, false, true},
        {u"DATABASE_URL"_s, u"postgresql://kiv@127.0.0.1:%1/blog"_s.arg(port), false, false},
        {u"DB_HOST"_s, u"127.0.0.1"_s, true, false},
        {u"DB_PASSWORD"_s, u"Empty (local development)"_s, false, true},
        {u"MEILI_MASTER_KEY"_s, u"Service credential"_s, false, true},
    };
    EXPECT_EQ(plan.environmentChanges, expected);
    EXPECT_TRUE(plan.requiresOverwriteApproval());
    EXPECT_EQ(plan.environmentSnapshot, ProjectEnvironmentSnapshot::read(m_site.path));

    // The generated key is only a stand-in until the instance exists.
    const std::map<QString, std::map<QString, QString>> connections = {
        {u"search"_s, {{u"apiKey"_s, u"k"_s}}}};
    EXPECT_EQ(ProjectProvisioner::render({{u"K"_s, u"${services.search.apiKey}"_s}}, connections).at(u"K"_s),
              u"k"_s);
}

TEST_F(ProjectProvisionerTest, RefusesReferencesWithoutAUsableValue)
{
    const ServiceInstance search = registered(ServiceKind::meilisearch);
    QFile::remove(ServiceInstanceFolder::secretPath(m_fixture.root(), search));
    bind({{u"search"_s, search.id}});
    m_manifest.services = {declaration(u"search"_s, ServiceKind::meilisearch)};
    m_manifest.environment = {{u"MEILI_KEY"_s, u"${services.search.apiKey}"_s}};
    EXPECT_EQ(previewRefusal(), u"The search service has no usable apiKey value yet."_s);
    EXPECT_EQ(test::outcome([] {
                  ProjectProvisioner::render({{u"X"_s, u"${services.db.port}"_s}}, {});
              }),
              u"The db service has no usable port value yet."_s);
}

TEST_F(ProjectProvisionerTest, ReviewCheckNoticesEveryChangeTheRunWouldDependOn)
{
    installEngines({ServiceKind::redis});
    const ServiceInstance other = registered(ServiceKind::redis);
    m_manifest.services = {declaration(u"cache"_s, ServiceKind::redis)};
    m_manifest.environment = {{u"REDIS_PORT"_s, u"${services.cache.port}"_s}};
    test::writeFile(environmentFile(), "REDIS_PORT=1\n");

    struct Case
    {
        const char *label;
        std::function<void()> change;
        std::function<void()> undo;
    };
    const Case cases[] = {
        {"another service's flag", [&] { services().setAutoStart(true, other); },
         [&] { services().setAutoStart(false, other); }},
        {"bindings created", [&] { bind({}); }, [&] { QFile::remove(bindingsFile()); }},
        {".env touched",
         [&] {
             const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
             utimensat(AT_FDCWD, QFile::encodeName(environmentFile()).constData(), times, 0);
         },
         [] {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const ProjectProvisioningPlan plan = m_provisioner.preview(m_manifest, m_site);
        EXPECT_EQ(test::outcome([&] { m_provisioner.checkReview(plan); }), u"ok"_s);
        c.change();
        EXPECT_EQ(test::outcome([&] { m_provisioner.checkReview(plan); }), provisionerChangedAfterReview);
        EXPECT_EQ(test::awaitOutcome(m_provisioner.apply(plan, true, true)), provisionerChangedAfterReview);
        EXPECT_FALSE(m_provisioner.isBusy());
        c.undo();
    }
}

TEST_F(ProjectProvisionerTest, RegistersAnExistingInstanceOnlyWithoutConflict)
{
    const ServiceInstance database = registered(ServiceKind::mariaDB, u"11.8"_s);
    const ProjectServiceSpecification db = declaration(u"db"_s, ServiceKind::mariaDB, u"11.8"_s, u"blog"_s);
    m_provisioner.registerExisting(database, db, m_site);
    const QByteArray written = contents(bindingsFile());
    EXPECT_EQ(written, (ProjectServiceBindings{m_site.id, {{u"db"_s, database.id}}}.encoded()));
    m_provisioner.registerExisting(database, db, m_site);
    EXPECT_EQ(contents(bindingsFile()), written);

    EXPECT_EQ(test::outcome([&] {
                  m_provisioner.registerExisting(
                      database, declaration(u"db2"_s, ServiceKind::mariaDB, u"11.8"_s), m_site);
              }),
              u"This project already has a different service association. Its data was preserved."_s);
    EXPECT_EQ(test::outcome([&] {
                  m_provisioner.registerExisting(
                      database, declaration(u"db"_s, ServiceKind::mariaDB, u"10.11"_s), m_site);
              }),
              u"The project's database changed before it could be associated. Its data was preserved."_s);
    EXPECT_EQ(contents(bindingsFile()), written);
}

TEST_F(ProjectProvisionerTest, RefusesBeforeChangingAnythingWithoutTheApprovals)
{
    test::writeFile(environmentFile(), "DB_HOST=localhost\n");
    m_manifest.services = {declaration(u"db"_s, ServiceKind::postgresql)};
    m_manifest.environment = {{u"DB_HOST"_s, u"${services.db.host}"_s}};
    const ProjectProvisioningPlan plan = m_provisioner.preview(m_manifest, m_site);
    ASSERT_TRUE(plan.requiresInstall());
    ASSERT_TRUE(plan.requiresOverwriteApproval());
    EXPECT_EQ(
        test::awaitOutcome(m_provisioner.apply(plan, false, false)),
        u"This project needs service downloads. Review and explicitly include those installations before "
        u"provisioning."_s);
    EXPECT_EQ(
        test::awaitOutcome(m_provisioner.apply(plan, true, false)),
        u"Existing .env values would change. Review the listed variables and explicitly approve replacing "
        u"them."_s);
    EXPECT_EQ(m_fixture.engines.installs, 0);
    EXPECT_TRUE(services().instances().empty());
}

TEST_F(ProjectProvisionerTest, WritesBindingsBackupAndEnvForRunningInstances)
{
    installEngines({ServiceKind::redis});
    const ServiceInstance cache = registered(ServiceKind::redis);
    ServiceManagerTestAccess::setStatus(services(), cache.id, ServiceStatus::running());
    bind({{u"cache"_s, cache.id}, {u"old"_s, QUuid::createUuid()}});
    test::writeFile(environmentFile(), "# mine\nREDIS_HOST=localhost\n", 0640);
    m_manifest.services = {declaration(u"cache"_s, ServiceKind::redis, u"Default"_s, std::nullopt, true)};
    m_manifest.environment = {{u"REDIS_HOST"_s, u"${services.cache.host}"_s},
                              {u"REDIS_PORT"_s, u"${services.cache.port}"_s}};

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const QByteArray before = contents(environmentFile());
        const ProjectProvisioningPlan plan = m_provisioner.preview(m_manifest, m_site);
        const ProjectProvisioningResult result = test::awaitWithin(m_provisioner.apply(plan, false, true));
        ASSERT_EQ(result.services.size(), 1u);
        EXPECT_EQ(result.services[0].id, cache.id);
        EXPECT_TRUE(result.services[0].autoStart);
        EXPECT_TRUE(services().instances().front().autoStart);
        EXPECT_EQ(contents(environmentFile()), "# mine\nREDIS_HOST=\"127.0.0.1\"\nREDIS_PORT=\"" +
                                                   QByteArray::number(cache.port) + "\"\n");
        EXPECT_EQ(ProjectEnvironmentSnapshot::read(m_site.path).permissions, 0640);
        if (run == 0) {
            ASSERT_TRUE(result.environmentBackup);
            EXPECT_TRUE(result.environmentUpdated);
            EXPECT_EQ(contents(*result.environmentBackup), before);
            EXPECT_EQ(QFile::permissions(*result.environmentBackup) & 0x0077, QFileDevice::Permissions());
        } else {
            // Nothing left to change: no backup, and `.env` keeps its identity.
            EXPECT_EQ(result.environmentBackup, std::nullopt);
            EXPECT_FALSE(result.environmentUpdated);
            EXPECT_TRUE(plan.environmentChanges.empty());
        }
        const ProjectServiceBindings bindings = m_provisioner.readBindings(m_site).first;
        EXPECT_EQ(bindings.instances.at(u"cache"_s), cache.id);
        EXPECT_TRUE(bindings.instances.contains(u"old"_s));
        EXPECT_EQ(services().status(cache.id), ServiceStatus::running());
    }
    EXPECT_EQ(QDir(m_fixture.root().projectEnvironmentBackups(m_site.id)).entryList(QDir::Files).size(), 1);
}

TEST_F(ProjectProvisionerTest, UndoesCreatedInstancesWhenAStartFailsAndLeavesFilesAlone)
{
    installEngines({ServiceKind::redis, ServiceKind::meilisearch});
    const ServiceInstance running = registered(ServiceKind::redis);
    ServiceManagerTestAccess::setStatus(services(), running.id, ServiceStatus::running());
    bind({{u"cache"_s, running.id}});
    const QByteArray bindingsBefore = contents(bindingsFile());
    test::writeFile(environmentFile(), "KEEP=1\n");
    m_manifest.services = {declaration(u"cache"_s, ServiceKind::redis, u"Default"_s, std::nullopt, true),
                           declaration(u"search"_s, ServiceKind::meilisearch)};
    m_manifest.environment = {{u"SEARCH_PORT"_s, u"${services.search.port}"_s}};
    const ProjectProvisioningPlan plan = m_provisioner.preview(m_manifest, m_site);
    const std::vector<ServiceInstance> registryBefore = services().instances();
    // Each instance the run creates is marked unfinished from the moment it is listed, so that an
    // end of KIV in the middle of the run leaves no service behind.
    std::map<QString, bool> createdMarked;
    const QMetaObject::Connection watching = QObject::connect(&services(), &ServiceManager::changed, [&] {
        for (const ServiceInstance &instance : services().instances()) {
            const bool listedBefore =
                std::any_of(registryBefore.begin(), registryBefore.end(),
                            [&](const ServiceInstance &before) { return before.id == instance.id; });
            if (!listedBefore && !createdMarked.contains(instance.name)) {
                createdMarked[instance.name] =
                    UnfinishedServiceCopy::markedWork(services().directory(instance)) ==
                    UnfinishedServiceCopy::Work::creation;
            }
        }
    });

    // The fake engine package has no server program and the system has none either, so the new
    // instance's start fails, after the bound instance's start-at-launch flag was switched on.
    const QString outcome = test::awaitOutcome(m_provisioner.apply(plan, false, false));
    EXPECT_NE(outcome, u"ok"_s);
    EXPECT_FALSE(outcome.contains(u"did not start"_s)) << "the failure status's own message is reported";
    QObject::disconnect(watching);
    EXPECT_EQ(createdMarked, (std::map<QString, bool>{{m_site.name + u" \u00B7 search"_s, true}}));
    EXPECT_EQ(services().instances(), registryBefore) << "created instance or changed flag left behind";
    EXPECT_EQ(services().status(running.id), ServiceStatus::running())
        << "an instance that ran before was stopped";
    EXPECT_EQ(contents(bindingsFile()), bindingsBefore);
    EXPECT_EQ(contents(environmentFile()), QByteArray("KEEP=1\n"));
    EXPECT_FALSE(m_provisioner.isBusy());
    EXPECT_TRUE(m_provisioner.operation().isEmpty());
}

TEST_F(ProjectProvisionerTest, RefusesADatabaseNameWithATrailingLineFeedBeforeRunningAClient)
{
    // The name reaches the client's SQL text, so the re-check must hold for a caller that skipped
    // the manifest's own check.
    const ServiceInstance instance = registered(ServiceKind::mariaDB);
    EXPECT_EQ(test::awaitOutcome(m_provisioner.prepareDatabase(u"blog\n"_s, instance)),
              u"Choose a new project database name using letters, numbers and underscores, not an engine's "
              u"system database."_s);
}

TEST_F(ProjectProvisionerTest, FinishesARunWhoseProvisionerIsDestroyed)
{
    installEngines({ServiceKind::redis, ServiceKind::meilisearch});
    const ServiceInstance running = registered(ServiceKind::redis);
    ServiceManagerTestAccess::setStatus(services(), running.id, ServiceStatus::running());
    m_manifest.services = {declaration(u"cache"_s, ServiceKind::redis, u"Default"_s, std::nullopt, true),
                           declaration(u"search"_s, ServiceKind::meilisearch)};
    const std::vector<ServiceInstance> registryBefore = services().instances();

    // The page's provisioner goes away while the new instance starts. Its memory is overwritten
    // at once, so a run that still read it would crash instead of passing by luck.
    alignas(ProjectProvisioner) std::byte storage[sizeof(ProjectProvisioner)];
    auto *provisioner = new (storage) ProjectProvisioner(m_fixture.root(), &services());
    const ProjectProvisioningPlan plan = provisioner->preview(m_manifest, m_site);
    QCoro::Task<ProjectProvisioningResult> run = provisioner->apply(plan, false, false);
    ASSERT_FALSE(run.isReady()) << "the run must wait for the start to show anything";
    EXPECT_TRUE(provisioner->isBusy());
    provisioner->~ProjectProvisioner();
    std::memset(storage, 0xA5, sizeof storage);

    // The start fails (the fake package has no server), and the run still undoes what it did.
    EXPECT_NE(test::awaitOutcome(std::move(run)), u"ok"_s);
    EXPECT_EQ(services().instances(), registryBefore) << "created instance or changed flag left behind";
    EXPECT_FALSE(services().isBusy());
}

TEST_F(ProjectProvisionerTest, SortsResultServicesByCodePoint)
{
    ProjectProvisioningResult result;
    for (const QString &name : {u"web-db"_s, u"Cache"_s, u"api"_s}) {
        ServiceInstance instance;
        instance.name = name;
        result.services.push_back(instance);
    }
    result.sortServices();
    EXPECT_EQ(result.services[0].name, u"Cache"_s);
    EXPECT_EQ(result.services[1].name, u"api"_s);
    EXPECT_EQ(result.services[2].name, u"web-db"_s);
}

} // namespace
} // namespace kiv
