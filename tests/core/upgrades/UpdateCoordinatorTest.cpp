// The update coordinator over real runtime and service managers in a temporary data root: its
// preferences file, its component rows, the scheduling loop under a clock the test moves, and
// the jobs it runs on its batch.
#include "core/upgrades/coordinator/UpdateCoordinator.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include "../services/ServiceTestSupport.h"
#include "core/control/ManagedUpdateBatch.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SyncWait.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/registry/ServiceManager.h"
#include "core/software/ServiceKind.h"
#include "fixtures/FakePHPRuntime.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "platform/defaults/UserDefaults.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using State = ManagedUpdateBatch::State;
namespace Fixture = test::ServicePackageFixture;

const QString readError = u"Could not read update preferences. Automatic updates are off. "_s;

// The catalogue the fetchers serve; set by each test before a check.
std::vector<ManagedPHPCatalog::Package> g_phpCatalogue;
bool g_catalogueFails = false;
int g_catalogueFetches = 0;
// While set, a fetch answers only once it is cancelled, as a download from a silent host does.
bool g_catalogueHangs = false;

QCoro::Task<std::vector<ManagedPHPCatalog::Package>> phpCatalogue(CancellationToken cancel)
{
    ++g_catalogueFetches;
    while (g_catalogueHangs) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        cancel.throwIfCancelled();
    }
    if (g_catalogueFails) {
        throw KIVError(u"The PHP catalogue is unreachable."_s);
    }
    // A copy: the task's promise may move from what it is given, and the next check reads it again.
    co_return std::vector<ManagedPHPCatalog::Package>(g_phpCatalogue);
}

QCoro::Task<QByteArray> nodeIndex(CancellationToken)
{
    // No Node.js is installed, so this release updates nothing.
    co_return QByteArray(R"([{"version": "v22.11.0", "files": ["linux-x64", "linux-arm64"], "lts": "Jod"}])");
}

QCoro::Task<QByteArray> noSchedule(CancellationToken)
{
    throw KIVError(u"No schedule in these tests."_s);
    co_return {};
}

QCoro::Task<std::vector<PrebuiltBunDownload::Package>> noBun(CancellationToken)
{
    co_return std::vector<PrebuiltBunDownload::Package>{};
}

QCoro::Task<std::vector<PrebuiltBunDownload::Package>> missingBun(CancellationToken)
{
    throw KIVError(u"The Bun download server at packages.kiv.test returned HTTP 404."_s);
    co_return {};
}

ManagedPHPCatalog::Package phpPackage(const QString &version)
{
    return {version, ManagedPHPCatalog::architecture(), u"php-"_s + version};
}

/// What the app's runtime installer does for the coordinator, played by the test: it records
/// each release and, while `holding` is set, waits (ending cancelled when the job is).
struct Installs
{
    std::vector<QString> versions;
    bool holding = false;
};

QCoro::Task<> install(Installs *installs, RuntimeRelease release, CancellationToken cancel)
{
    installs->versions.push_back(release.version);
    while (installs->holding) {
        cancel.throwIfCancelled();
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }
    cancel.throwIfCancelled();
}

class UpdateCoordinatorTest : public testing::Test
{
protected:
    UpdateCoordinatorTest()
        : m_root(m_folder.filePath(u"root"_s))
        , m_defaults(u"test"_s, m_folder.filePath(u"defaults.ini"_s))
    {
        g_phpCatalogue = {phpPackage(u"8.4.12"_s), phpPackage(u"8.3.20"_s)};
        g_catalogueFails = false;
        g_catalogueFetches = 0;
        g_catalogueHangs = false;
        QDir().mkpath(m_root.path());
        RuntimeContext context{.root = m_root};
        context.home = m_folder.filePath(u"home"_s);
        context.environment = EnvironmentMap{{u"PATH"_s, m_folder.filePath(u"external/bin"_s)}};
        context.homebrewPrefixes.clear();
        context.versionedPHPFolders.clear();
        context.bunFolders.clear();
        m_runtimes = std::make_unique<RuntimeManager>(std::move(context));
        m_services = std::make_unique<ServiceManager>(ServiceManager::Context{
            .root = m_root, .engines = &m_engines, .ports = test::servicePortsOfItsOwn()});
        m_queue = std::make_unique<RuntimeInstallQueue>([] { return true; }, [] { return QString(); });
    }

    ~UpdateCoordinatorTest() override
    {
        if (m_coordinator) {
            test::awaitWithin(m_coordinator->stop());
        }
    }

    test::FakePHPRuntime addManaged(const QString &version)
    {
        return test::FakePHPRuntime::make(m_root.runtimeFamily(u"php"_s) + u'/' + version, version);
    }

    QString preferencesPath() const { return m_root.file(UpdateCoordinator::preferencesFileName); }

    void discover() { test::awaitWithin(m_runtimes->refreshAfterMutation()); }

    void writePreferences(const QByteArray &text)
    {
        QFile file(preferencesPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    nlohmann::json preferencesFile() const
    {
        QFile file(preferencesPath());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return nlohmann::json::parse(file.readAll().toStdString());
    }

    UpdateCoordinator &make()
    {
        UpdateCoordinator::Options options{
            .clock = [this] { return m_now; },
            .loopPeriod = std::chrono::milliseconds(20),
            .runtimeCheckPoll = std::chrono::milliseconds(5),
            .refreshCatalog =
                [runtimes = m_runtimes.get(), bun = m_bunCatalogue](CancellationToken cancel) {
                    return runtimes->refreshCatalog({phpCatalogue, nodeIndex, noSchedule, bun}, cancel);
                },
        };
        m_coordinator =
            std::make_unique<UpdateCoordinator>(m_runtimes.get(), m_services.get(), m_queue.get(),
                                                &m_defaults, NativeAppUpdater::Settings{}, options);
        Installs *installs = &m_installs;
        m_coordinator->setInstallRuntime([installs](RuntimeRelease release, CancellationToken cancel) {
            return install(installs, release, cancel);
        });
        m_coordinator->setRecord([this](const QString &text, bool failed) {
            m_log.push_back((failed ? u"failed: "_s : QString()) + text);
        });
        return *m_coordinator;
    }

    std::vector<QString> ids() const
    {
        std::vector<QString> result;
        for (const UpdateCoordinator::Item &row : m_coordinator->items()) {
            result.push_back(row.id);
        }
        return result;
    }

    UpdateCoordinator::Item row(const QString &id) const
    {
        for (const UpdateCoordinator::Item &item : m_coordinator->items()) {
            if (item.id == id) {
                return item;
            }
        }
        ADD_FAILURE() << "no row " << id.toStdString();
        return {};
    }

    std::optional<State> state(const QString &id) const
    {
        const auto found = m_coordinator->batch().states().find(id);
        if (found == m_coordinator->batch().states().end()) {
            return std::nullopt;
        }
        return found->second;
    }

    bool settled(const QString &id) const
    {
        const std::optional<State> current = state(id);
        return current && !current->isPending();
    }

    QTemporaryDir m_folder;
    DataRoot m_root;
    UserDefaults m_defaults;
    test::FakeEngines m_engines;
    std::unique_ptr<RuntimeManager> m_runtimes;
    std::unique_ptr<ServiceManager> m_services;
    std::unique_ptr<RuntimeInstallQueue> m_queue;
    std::unique_ptr<UpdateCoordinator> m_coordinator;
    QDateTime m_now = QDateTime::currentDateTimeUtc();
    Installs m_installs;
    std::vector<QString> m_log;
    /// Bun's catalogue as the coordinator's checks fetch it.
    decltype(RuntimeManager::CatalogFetchers::bun) m_bunCatalogue = noBun;
};

TEST_F(UpdateCoordinatorTest, ReadsThePreferencesFileOrSaysWhyItCannot)
{
    struct Case
    {
        const char *label;
        std::optional<QByteArray> file;
        bool automatic;
        std::set<QString> excluded;
        std::optional<double> attempt;
        bool damaged;
    };
    const Case cases[] = {
        {"no file", std::nullopt, false, {}, std::nullopt, false},
        {"automatic only", R"({"automatic":true,"excluded":[]})", true, {}, std::nullopt, false},
        {"null attempt",
         R"({"automatic":true,"excluded":["external:/usr/bin/php8.2"],"lastAutomaticAttempt":null})",
         true,
         {u"external:/usr/bin/php8.2"_s},
         std::nullopt,
         false},
        {"attempt",
         R"({"lastAutomaticAttempt":100.5,"automatic":false,"excluded":[],"other":1})",
         false,
         {},
         100.5,
         false},
        {"no excluded", R"({"automatic":true})", false, {}, std::nullopt, true},
        {"wrong type", R"({"automatic":"yes","excluded":[]})", false, {}, std::nullopt, true},
        {"not JSON", "{", false, {}, std::nullopt, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(preferencesPath());
        if (c.file) {
            writePreferences(*c.file);
        }
        const UpdateCoordinator &coordinator = make();
        EXPECT_EQ(coordinator.preferences().automatic, c.automatic);
        EXPECT_EQ(coordinator.preferences().excluded, c.excluded);
        EXPECT_EQ(coordinator.preferences().lastAutomaticAttempt.has_value(), c.attempt.has_value());
        if (c.attempt) {
            EXPECT_DOUBLE_EQ(StoredJson::date(*coordinator.preferences().lastAutomaticAttempt), *c.attempt);
        }
        EXPECT_EQ(coordinator.error().has_value(), c.damaged);
        if (c.damaged) {
            EXPECT_TRUE(coordinator.error()->startsWith(readError)) << coordinator.error()->toStdString();
            EXPECT_FALSE(coordinator.nextAutomaticCheck()) << "automatic updates stay off";
            QFile file(preferencesPath());
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), *c.file) << "a damaged file is left as it was";
        }
        m_coordinator.reset();
    }
}

TEST_F(UpdateCoordinatorTest, SavesThePreferencesWholeAndKeepsThemWhenTheWriteFails)
{
    UpdateCoordinator &coordinator = make();
    ManagedUpdatePreferences preferences;
    preferences.automatic = true;
    preferences.excluded = {u"runtime:php:8.4"_s, u"external:/usr/bin/php8.2"_s};
    preferences.lastAutomaticAttempt = StoredJson::dateFrom(800'000'000.25);
    ASSERT_TRUE(coordinator.save(preferences));
    EXPECT_EQ(coordinator.preferences(), preferences);
    nlohmann::json file = preferencesFile();
    EXPECT_EQ(file.at("automatic"), true);
    EXPECT_EQ(file.at("excluded").size(), 2U);
    EXPECT_DOUBLE_EQ(file.at("lastAutomaticAttempt").get<double>(), 800'000'000.25);
    struct stat status = {};
    ASSERT_EQ(stat(QFile::encodeName(preferencesPath()).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);

    preferences.lastAutomaticAttempt.reset();
    ASSERT_TRUE(coordinator.save(preferences));
    EXPECT_FALSE(preferencesFile().contains("lastAutomaticAttempt"));

    // A folder where the file belongs makes the write fail.
    ASSERT_TRUE(QFile::remove(preferencesPath()));
    ASSERT_TRUE(QDir().mkpath(preferencesPath() + u"/blocked"_s));
    ManagedUpdatePreferences off = preferences;
    off.automatic = false;
    EXPECT_FALSE(coordinator.save(off));
    EXPECT_EQ(coordinator.preferences(), preferences) << "the switch keeps its old state";
    ASSERT_TRUE(coordinator.error());
    EXPECT_TRUE(coordinator.error()->startsWith(u"Could not save update preferences: "_s))
        << coordinator.error()->toStdString();
}

TEST_F(UpdateCoordinatorTest, ReadsTheFrequencyFromUserDefaultsAndStoresEverySet)
{
    struct Case
    {
        const char *label;
        std::optional<QString> stored;
        UpdateCheckFrequency expected;
    };
    const Case cases[] = {
        {"missing", std::nullopt, UpdateCheckFrequency::daily},
        {"weekly", u"weekly"_s, UpdateCheckFrequency::weekly},
        {"manual", u"manual"_s, UpdateCheckFrequency::manual},
        {"unknown", u"hourly"_s, UpdateCheckFrequency::daily},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        m_defaults.remove(UpdateCoordinator::frequencyKey);
        if (c.stored) {
            m_defaults.setValue(UpdateCoordinator::frequencyKey, *c.stored);
        }
        UpdateCoordinator &coordinator = make();
        EXPECT_EQ(coordinator.frequency(), c.expected);
        EXPECT_EQ(m_defaults.value(UpdateCoordinator::frequencyKey).has_value(), c.stored.has_value())
            << "reading rewrites nothing";
        coordinator.setFrequency(c.expected);
        EXPECT_EQ(m_defaults.value(UpdateCoordinator::frequencyKey)->toString(), rawValue(c.expected));
        m_coordinator.reset();
    }
}

TEST_F(UpdateCoordinatorTest, FirstAutomaticPassStampsTheAttemptAndQueuesTheEligibleComponentsInOrder)
{
    addManaged(u"8.4.2"_s);
    addManaged(u"8.4.1"_s);
    addManaged(u"8.3.5"_s);
    discover();
    const ServiceInstance cache =
        m_services->create(ServiceKind::redis, u"Cache"_s, 21030, u"Default"_s, false, u"kiv"_s);
    writePreferences(R"({"automatic":true,"excluded":[]})");
    UpdateCoordinator &coordinator = make();

    // One row per release line, in the runtime manager's order, the first installation of a
    // line giving its row; then the external runtime.
    std::vector<QString> expectedRows;
    std::map<QString, QString> firstOfLine;
    for (const RuntimeInstallation &installation : m_runtimes->installations()) {
        const QString id = u"runtime:php:"_s + installation.version.section(u'.', 0, 1);
        if (installation.source == u"KIV"_s && firstOfLine.emplace(id, installation.version).second) {
            expectedRows.push_back(id);
        }
    }
    ASSERT_EQ(expectedRows.size(), 2U);
    const std::vector<QString> rows = ids();
    ASSERT_GE(rows.size(), 2U);
    EXPECT_EQ(std::vector<QString>(rows.begin(), rows.begin() + 2), expectedRows);
    EXPECT_EQ(row(u"runtime:php:8.4"_s).status, u"Not checked"_s);
    EXPECT_EQ(row(u"runtime:php:8.4"_s).installedVersion, firstOfLine.at(u"runtime:php:8.4"_s));
    EXPECT_EQ(row(u"runtime:php:8.4"_s).title, u"PHP 8.4"_s);
    // The machine's own PHP and Node.js (Debian's, found on the usual paths) follow as external rows.
    for (const UpdateCoordinator::Item &outside : coordinator.items()) {
        if (!outside.id.startsWith(u"external:"_s)) {
            continue;
        }
        SCOPED_TRACE(outside.id.toStdString());
        EXPECT_EQ(outside.status, u"Managed outside KIV"_s);
        EXPECT_EQ(outside.subtitle, u"Move to KIV in "_s + outside.title + u" to manage updates"_s);
        EXPECT_FALSE(outside.canUpdate);
    }
    // The service instances come last.
    const UpdateCoordinator::Item service = coordinator.items().back();
    EXPECT_EQ(service.id, u"service:"_s + StoredJson::uuid(cache.id));
    EXPECT_TRUE(service.isService);
    EXPECT_EQ(service.title, u"Cache"_s);
    EXPECT_EQ(service.subtitle, u"Redis \u00b7 Port 21030"_s);
    EXPECT_EQ(service.source, u"KIV"_s);
    EXPECT_FALSE(service.canUpdate);
    EXPECT_EQ(service.status, service.pendingReason.value_or(u"Up to date"_s)) << "never \"Not checked\"";
    EXPECT_EQ(coordinator.nextAutomaticCheck(), m_now) << "due at once before the first attempt";

    coordinator.start();
    ASSERT_TRUE(
        test::waitUntil([&] { return settled(u"runtime:php:8.4"_s) && settled(u"runtime:php:8.3"_s); }));
    const std::map<QString, QString> newest{{u"runtime:php:8.4"_s, u"8.4.12"_s},
                                            {u"runtime:php:8.3"_s, u"8.3.20"_s}};
    EXPECT_EQ(m_installs.versions,
              (std::vector<QString>{newest.at(expectedRows[0]), newest.at(expectedRows[1])}))
        << "queued in the order of the rows";
    EXPECT_DOUBLE_EQ(preferencesFile().at("lastAutomaticAttempt").get<double>(), StoredJson::date(m_now));
    EXPECT_EQ(coordinator.preferences().lastAutomaticAttempt, m_now);
    EXPECT_EQ(m_log.size(), 2U);
    EXPECT_TRUE(std::find(m_log.begin(), m_log.end(), u"Updated PHP 8.4"_s) != m_log.end());
    EXPECT_EQ(state(u"runtime:php:8.4"_s)->kind, State::Kind::completed);
    for (const QString &id : ids()) {
        EXPECT_TRUE(id.startsWith(u"runtime:"_s) || !state(id)) << "external runtimes are never queued, and "
                                                                   "services not after their check failed";
    }
    EXPECT_TRUE(m_services->runtimeUpdateCheckError()) << "the test engines have no catalogue";
    // The fake installer changed nothing, so the catalogue still offers the update.
    EXPECT_EQ(row(u"runtime:php:8.4"_s).status, u"Update available"_s);
    EXPECT_TRUE(row(u"runtime:php:8.4"_s).canUpdate);
    EXPECT_EQ(coordinator.eligibleUpdateCount(), 2);
    EXPECT_EQ(coordinator.nextAutomaticCheck(), m_now.addSecs(21'600));
    EXPECT_TRUE(m_defaults.value(UpdateCoordinator::lastRuntimeCheckKey).has_value());
}

TEST_F(UpdateCoordinatorTest, WaitsSixHoursBetweenAutomaticRuns)
{
    addManaged(u"8.4.1"_s);
    discover();
    const QDateTime attempt = m_now;
    writePreferences(QByteArray(R"({"automatic":true,"excluded":[],"lastAutomaticAttempt":)") +
                     QByteArray::number(StoredJson::date(attempt), 'f', 3) + "}");
    m_now = attempt.addSecs(5 * 3600 + 59 * 60);
    UpdateCoordinator &coordinator = make();
    coordinator.start();
    // Several passes run while the clock stands still.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(150));
    EXPECT_EQ(g_catalogueFetches, 0) << "with automatic updates on, the frequency checks nothing";
    EXPECT_TRUE(m_installs.versions.empty());

    m_now = attempt.addSecs(6 * 3600);
    ASSERT_TRUE(test::waitUntil([&] { return settled(u"runtime:php:8.4"_s); }));
    EXPECT_EQ(m_installs.versions, std::vector<QString>{u"8.4.12"_s});
    EXPECT_EQ(coordinator.preferences().lastAutomaticAttempt, m_now);
}

TEST_F(UpdateCoordinatorTest, AClosedGateHoldsEveryScheduledPassBack)
{
    addManaged(u"8.4.1"_s);
    discover();
    writePreferences(R"({"automatic":true,"excluded":[]})");
    UpdateCoordinator &coordinator = make();
    bool mayUpdate = false;
    coordinator.setMayUpdate([&mayUpdate] { return mayUpdate; });
    coordinator.start();
    // Several passes come due while the gate is closed.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(150));
    EXPECT_EQ(g_catalogueFetches, 0);
    EXPECT_TRUE(m_installs.versions.empty());
    EXPECT_FALSE(coordinator.preferences().lastAutomaticAttempt) << "no attempt is stamped";

    mayUpdate = true;
    ASSERT_TRUE(test::waitUntil([&] { return settled(u"runtime:php:8.4"_s); }));
    EXPECT_EQ(m_installs.versions, std::vector<QString>{u"8.4.12"_s});
}

TEST_F(UpdateCoordinatorTest, ChecksTheCatalogueByFrequencyWhileAutomaticUpdatesAreOff)
{
    addManaged(u"8.4.1"_s);
    discover();
    m_defaults.setValue(UpdateCoordinator::frequencyKey, u"daily"_s);
    UpdateCoordinator &coordinator = make();
    coordinator.start();
    ASSERT_TRUE(test::waitUntil([&] { return g_catalogueFetches == 1 && m_runtimes->catalogUpdatedAt(); }))
        << "never checked: due at once";
    ASSERT_TRUE(test::waitUntil([&] { return !coordinator.isCheckingRuntimes(); }));
    const QDateTime catalogue = *m_runtimes->catalogUpdatedAt();
    EXPECT_EQ(coordinator.savedRuntimeCheck(), catalogue);

    m_now = catalogue.addSecs(23 * 3600);
    test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(g_catalogueFetches, 1) << "a catalogue 23 hours old is not checked";

    g_catalogueFails = true;
    m_now = catalogue.addSecs(24 * 3600);
    ASSERT_TRUE(test::waitUntil([] { return g_catalogueFetches == 2; }));
    ASSERT_TRUE(test::waitUntil([&] { return !coordinator.isCheckingRuntimes(); }));
    ASSERT_TRUE(coordinator.error());
    EXPECT_TRUE(coordinator.error()->contains(u"The PHP catalogue is unreachable."_s));

    m_now = catalogue.addSecs(24 * 3600 + 3599);
    test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(g_catalogueFetches, 2) << "a failed check is not repeated within the hour";
    m_now = catalogue.addSecs(25 * 3600);
    ASSERT_TRUE(test::waitUntil([] { return g_catalogueFetches == 3; }));
    EXPECT_TRUE(m_installs.versions.empty()) << "checks alone install nothing";
}

TEST_F(UpdateCoordinatorTest, AFailedCatalogueCheckCountsForTheScheduleAndIsRetriedLessOftenEachTime)
{
    addManaged(u"8.4.1"_s);
    discover();
    m_defaults.setValue(UpdateCoordinator::frequencyKey, u"daily"_s);
    // Bun's catalogue never answers, and no Bun is installed: every row is checked all the same.
    m_bunCatalogue = missingBun;
    UpdateCoordinator &coordinator = make();
    const QDateTime start = m_now;
    coordinator.start();
    ASSERT_TRUE(test::waitUntil([] { return g_catalogueFetches == 1; }));
    ASSERT_TRUE(test::waitUntil([&] { return !coordinator.isCheckingRuntimes(); }));
    ASSERT_TRUE(m_runtimes->catalogError()) << "the catalogue as a whole has no date";
    const auto fetchesAt = [&](qint64 seconds) {
        m_now = start.addSecs(seconds);
        test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
        EXPECT_TRUE(test::waitUntil([&] { return !coordinator.isCheckingRuntimes(); }));
        return g_catalogueFetches;
    };
    EXPECT_EQ(fetchesAt(2 * 3600), 1) << "that check counts as one";
    EXPECT_EQ(fetchesAt(24 * 3600), 2);

    // PHP's catalogue fails too: its row is unchecked, and each retry waits twice as long.
    g_catalogueFails = true;
    EXPECT_EQ(fetchesAt(48 * 3600), 3);
    EXPECT_EQ(fetchesAt(49 * 3600), 4) << "the first retry an hour later";
    EXPECT_EQ(fetchesAt(50 * 3600), 4);
    EXPECT_EQ(fetchesAt(51 * 3600), 5) << "the second two hours later";
    EXPECT_EQ(fetchesAt(54 * 3600), 5);
    EXPECT_EQ(fetchesAt(55 * 3600), 6) << "the third four hours later";
    g_catalogueFails = false;
    EXPECT_EQ(fetchesAt(63 * 3600), 7);
    EXPECT_EQ(fetchesAt(64 * 3600), 7) << "a check that answered waits the day again";
}

TEST_F(UpdateCoordinatorTest, SkipsExcludedAndNoLongerAutomaticJobsWhenTheirTurnComes)
{
    addManaged(u"8.4.1"_s);
    addManaged(u"8.3.5"_s);
    discover();
    UpdateCoordinator &coordinator = make();
    test::awaitWithin(coordinator.checkRuntimesNow());
    ManagedUpdatePreferences preferences;
    preferences.automatic = true;
    preferences.excluded = {u"runtime:php:8.3"_s};
    ASSERT_TRUE(coordinator.save(preferences));
    EXPECT_TRUE(row(u"runtime:php:8.3"_s).isExcluded && row(u"runtime:php:8.3"_s).canUpdate);
    EXPECT_EQ(coordinator.eligibleUpdateCount(), 1) << "an excluded component is not counted";

    // "Update All" skips the excluded line; a single update of it runs.
    m_installs.holding = true;
    coordinator.enqueue({u"runtime:php:8.4"_s, u"runtime:php:8.3"_s}, true, false);
    ASSERT_TRUE(test::waitUntil([&] { return m_installs.versions.size() == 1; }));
    EXPECT_FALSE(row(u"runtime:php:8.4"_s).canUpdate) << "a running component cannot be queued twice";
    EXPECT_EQ(row(u"runtime:php:8.4"_s).status, u"Updating\u2026"_s);
    EXPECT_EQ(row(u"runtime:php:8.3"_s).status, u"Queued"_s);
    m_installs.holding = false;
    ASSERT_TRUE(test::waitUntil([&] { return settled(u"runtime:php:8.3"_s); }));
    EXPECT_EQ(*state(u"runtime:php:8.3"_s),
              State::skipped(u"Excluded from Update All and automatic updates."_s));
    EXPECT_EQ(row(u"runtime:php:8.3"_s).status, u"Excluded from Update All and automatic updates."_s);
    coordinator.enqueue({u"runtime:php:8.3"_s}, false, false);
    ASSERT_TRUE(test::waitUntil([&] { return settled(u"runtime:php:8.3"_s); }));
    EXPECT_EQ(state(u"runtime:php:8.3"_s)->kind, State::Kind::completed);

    // Automatic jobs that wait skip themselves once automatic updates are off.
    preferences.excluded.clear();
    ASSERT_TRUE(coordinator.save(preferences));
    m_installs.holding = true;
    m_installs.versions.clear();
    coordinator.enqueue({u"runtime:php:8.4"_s, u"runtime:php:8.3"_s}, true, true);
    ASSERT_TRUE(test::waitUntil([&] { return m_installs.versions.size() == 1; }));
    preferences.automatic = false;
    ASSERT_TRUE(coordinator.save(preferences));
    m_installs.holding = false;
    ASSERT_TRUE(test::waitUntil([&] { return settled(u"runtime:php:8.3"_s); }));
    EXPECT_EQ(*state(u"runtime:php:8.3"_s), State::skipped(u"Automatic updates were turned off."_s));
    EXPECT_EQ(m_installs.versions, std::vector<QString>{u"8.4.12"_s});
}

TEST_F(UpdateCoordinatorTest, RefusesAReleaseThatChangedAndEndsQuietlyWhenTheUpdateWentAway)
{
    addManaged(u"8.4.1"_s);
    addManaged(u"8.3.5"_s);
    discover();
    UpdateCoordinator &coordinator = make();
    test::awaitWithin(coordinator.checkRuntimesNow());
    m_installs.holding = true;
    coordinator.enqueue({u"runtime:php:8.3"_s, u"runtime:php:8.4"_s}, false, false);
    ASSERT_TRUE(test::waitUntil([&] { return m_installs.versions.size() == 1; }));
    // While 8.3 installs, a newer 8.4 release appears.
    g_phpCatalogue = {phpPackage(u"8.4.13"_s), phpPackage(u"8.4.12"_s), phpPackage(u"8.3.20"_s)};
    test::awaitWithin(m_runtimes->refreshCatalog({phpCatalogue, nodeIndex, noSchedule, noBun}));
    m_installs.holding = false;
    ASSERT_TRUE(test::waitUntil([&] { return settled(u"runtime:php:8.4"_s); }));
    const QString changed = u"The available package changed. Check for updates and try again."_s;
    EXPECT_EQ(*state(u"runtime:php:8.4"_s), State::failed(changed));
    const UpdateCoordinator::Item failed = row(u"runtime:php:8.4"_s);
    EXPECT_EQ(failed.status, u"Update failed"_s);
    EXPECT_EQ(failed.failure, changed);
    EXPECT_EQ(failed.availableVersion, u"8.4.13"_s) << "the newest release of the line is offered";
    EXPECT_EQ(m_log, (std::vector<QString>{u"Updated PHP 8.3"_s, u"failed: PHP 8.4 update: "_s + changed}));

    // The update disappears before its job runs: the job completes without installing.
    m_installs = {};
    m_installs.holding = true;
    m_log.clear();
    coordinator.enqueue({u"runtime:php:8.3"_s, u"runtime:php:8.4"_s}, false, false);
    ASSERT_TRUE(test::waitUntil([&] { return m_installs.versions.size() == 1; }));
    g_phpCatalogue = {phpPackage(u"8.3.20"_s)};
    test::awaitWithin(m_runtimes->refreshCatalog({phpCatalogue, nodeIndex, noSchedule, noBun}));
    m_installs.holding = false;
    ASSERT_TRUE(test::waitUntil([&] { return settled(u"runtime:php:8.4"_s); }));
    EXPECT_EQ(state(u"runtime:php:8.4"_s)->kind, State::Kind::completed);
    EXPECT_EQ(row(u"runtime:php:8.4"_s).status, u"Updated"_s);
    EXPECT_EQ(m_log, std::vector<QString>{u"Updated PHP 8.3"_s}) << "nothing is logged for it";
}

TEST_F(UpdateCoordinatorTest, ARuntimeIsCheckedWhenItsOwnCatalogueAnsweredWhateverTheOthersDid)
{
    addManaged(u"8.4.12"_s);
    g_phpCatalogue = {phpPackage(u"8.4.5"_s)}; // nothing newer than what is installed
    discover();
    make();
    EXPECT_EQ(row(u"runtime:php:8.4"_s).status, u"Not checked"_s);
    test::awaitWithin(m_runtimes->refreshCatalog({phpCatalogue, nodeIndex, noSchedule, missingBun}));
    ASSERT_TRUE(m_runtimes->catalogError()) << "the refresh as a whole failed";
    EXPECT_EQ(row(u"runtime:php:8.4"_s).status, u"Up to date"_s);
}

TEST_F(UpdateCoordinatorTest, AnAutomaticPassUpdatesPHPWhileOnlyBunsCatalogueFails)
{
    addManaged(u"8.4.1"_s);
    discover();
    writePreferences(R"({"automatic":true,"excluded":[]})");
    m_bunCatalogue = missingBun;
    UpdateCoordinator &coordinator = make();
    coordinator.start();
    ASSERT_TRUE(test::waitUntil([&] { return settled(u"runtime:php:8.4"_s); }))
        << "PHP's own catalogue answered, so its update runs";
    EXPECT_EQ(m_installs.versions, std::vector<QString>{u"8.4.12"_s});
    ASSERT_TRUE(m_runtimes->catalogError()) << "the refresh as a whole failed";
    // No Bun is installed, so no row waits on its catalogue and the page has nothing to say of it.
    ASSERT_TRUE(test::waitUntil([&] { return !coordinator.isChecking(); }));
    EXPECT_FALSE(coordinator.error().value_or(QString()).contains(u"Bun"_s))
        << coordinator.error().value_or(QString()).toStdString();
}

TEST_F(UpdateCoordinatorTest, StopCancelsQueuedAndRunningJobsAndAFreshStartWorksAgain)
{
    addManaged(u"8.4.1"_s);
    addManaged(u"8.3.5"_s);
    discover();
    m_defaults.setValue(UpdateCoordinator::frequencyKey, u"manual"_s);
    UpdateCoordinator &coordinator = make();
    coordinator.start();
    test::awaitWithin(coordinator.checkRuntimesNow());
    m_installs.holding = true;
    coordinator.enqueue({u"runtime:php:8.4"_s, u"runtime:php:8.3"_s}, false, false);
    ASSERT_TRUE(test::waitUntil([&] { return m_installs.versions.size() == 1; }));
    test::awaitWithin(coordinator.stop());
    EXPECT_EQ(state(u"runtime:php:8.4"_s)->kind, State::Kind::cancelled);
    EXPECT_EQ(state(u"runtime:php:8.3"_s)->kind, State::Kind::cancelled);
    EXPECT_EQ(row(u"runtime:php:8.3"_s).status, u"Cancelled"_s);
    EXPECT_EQ(m_log, std::vector<QString>{u"failed: PHP 8.4 update: The operation was cancelled."_s})
        << "only the running job is logged";

    m_installs = {};
    coordinator.start();
    coordinator.enqueue({u"runtime:php:8.3"_s}, false, false);
    ASSERT_TRUE(test::waitUntil([&] { return settled(u"runtime:php:8.3"_s); }));
    EXPECT_EQ(state(u"runtime:php:8.3"_s)->kind, State::Kind::completed);
}

// A check the window started with a token of its own still ends with the coordinator's stop, so
// nothing of it (a download session, the managers it reads) outlives the app's quit; a check
// started after the stop runs again.
TEST_F(UpdateCoordinatorTest, StopEndsTheChecksInProgressWhoeverStartedThem)
{
    UpdateCoordinator &coordinator = make();
    g_catalogueHangs = true;
    const CancellationToken window;
    std::optional<QCoro::Task<>> check(coordinator.checkNow(window));
    ASSERT_TRUE(coordinator.isChecking());
    ASSERT_TRUE(coordinator.isCheckingRuntimes());
    test::awaitWithin(coordinator.stop());
    EXPECT_FALSE(coordinator.isChecking()) << "the stop returned before the check ended";
    EXPECT_FALSE(coordinator.isCheckingRuntimes());
    EXPECT_FALSE(window.isCancelled()) << "the caller's own token is left alone";
    test::awaitWithin(std::move(*check));

    g_catalogueHangs = false;
    test::awaitWithin(coordinator.checkNow());
    EXPECT_EQ(g_catalogueFetches, 2);
    EXPECT_FALSE(m_runtimes->catalogError()) << m_runtimes->catalogError().value_or(u""_s).toStdString();
}

TEST_F(UpdateCoordinatorTest, FullCheckRefusesWhileRuntimeDownloadsArePending)
{
    UpdateCoordinator &coordinator = make();
    bool release = false;
    m_queue->enqueue(RuntimeRelease{RuntimeFamily::php, u"8.4.12"_s, {}, u"8.4.12"_s},
                     [&release](RuntimeRelease, CancellationToken) -> QCoro::Task<> {
                         return [](bool *done) -> QCoro::Task<> {
                             while (!*done) {
                                 co_await QCoro::sleepFor(std::chrono::milliseconds(5));
                             }
                         }(&release);
                     });
    test::awaitWithin(coordinator.checkNow());
    EXPECT_EQ(coordinator.error(), u"Runtime downloads are in progress. Check again when they finish."_s);
    EXPECT_FALSE(coordinator.isChecking());
    EXPECT_EQ(g_catalogueFetches, 0);
    release = true;
    ASSERT_TRUE(test::waitUntil([&] { return m_queue->pendingCount() == 0; }));

    test::awaitWithin(coordinator.checkNow());
    EXPECT_EQ(g_catalogueFetches, 1);
    EXPECT_FALSE(m_runtimes->catalogError());
    EXPECT_EQ(coordinator.error(), m_services->runtimeUpdateCheckError()) << "the engine check failed alone";
    EXPECT_FALSE(coordinator.lastCheck()) << "a check with an error is no last check";
    EXPECT_FALSE(coordinator.isChecking());
    EXPECT_TRUE(coordinator.items().empty()) << "no runtime installed and no service configured";
    EXPECT_EQ(coordinator.eligibleUpdateCount(), 0);
}

/// A Redis instance bound to the Redis package of a loopback catalogue that offers a newer build.
class UpdateCoordinatorServices : public testing::Test
{
protected:
    UpdateCoordinatorServices()
        : m_origin(m_served.path())
        , m_engines(m_dataRoot.path(),
                    PrebuiltServiceDownload::Configuration{.origin = m_origin.origin(),
                                                           .publicKey = m_key.publicKey()},
                    m_origin.sessionConfiguration())
        , m_services(ServiceManager::Context{.root = DataRoot(m_dataRoot.path()),
                                             .engines = &m_engines,
                                             .ports = test::servicePortsOfItsOwn()})
        , m_runtimes(RuntimeContext{.root = DataRoot(m_dataRoot.path())})
        , m_defaults(u"test"_s, m_folder.filePath(u"defaults.ini"_s))
    {}

    void serve(const std::vector<const Fixture::EnginePackage *> &engines)
    {
        std::vector<PrebuiltServiceDownload::Package> packages;
        for (const Fixture::EnginePackage *engine : engines) {
            Fixture::publish(m_origin, *engine);
            packages.push_back(engine->package);
        }
        Fixture::publishCatalogue(m_origin, m_key, packages);
    }

    test::TemporaryDataRoot m_dataRoot;
    QTemporaryDir m_folder;
    QTemporaryDir m_served;
    test::LoopbackPackageOrigin m_origin;
    test::TestSigningKey m_key;
    PackagedServiceEngines m_engines;
    ServiceManager m_services;
    RuntimeManager m_runtimes;
    RuntimeInstallQueue m_queue{[] { return true; }, [] { return QString(); }};
    UserDefaults m_defaults;
};

TEST_F(UpdateCoordinatorServices, AClosedServiceGateFailsTheUpdateWithTheCoexistenceGuidance)
{
    const Fixture::EnginePackage &redis = Fixture::redis();
    serve({&redis});
    const ServiceInstance cache =
        syncWait(m_services.add(ServiceKind::redis, u"Cache"_s, std::nullopt, u"Default"_s, false));
    const Fixture::EnginePackage newer =
        Fixture::renamed(redis, u"redis-newer"_s, redis.package.compatibilityLine + u".99"_s);
    serve({&redis, &newer});
    test::awaitWithin(m_services.checkForRuntimeUpdates(true));
    ASSERT_TRUE(m_services.runtimeUpdates().contains(cache.id));

    UpdateCoordinator coordinator(&m_runtimes, &m_services, &m_queue, &m_defaults,
                                  NativeAppUpdater::Settings{}, UpdateCoordinator::Options{});
    std::vector<QString> log;
    coordinator.setRecord([&log](const QString &text, bool failed) {
        log.push_back((failed ? u"failed: "_s : QString()) + text);
    });
    coordinator.setMayUpdateServices([] { return false; });
    const QString id = u"service:"_s + StoredJson::uuid(cache.id);
    coordinator.enqueue({id}, false, false);
    const auto state = [&] { return coordinator.batch().states().at(id); };
    ASSERT_TRUE(test::waitUntil([&] { return !state().isPending(); }));
    EXPECT_EQ(state(), State::failed(WorkspaceCoexistence::guidance));
    EXPECT_EQ(log, std::vector<QString>{u"failed: Cache update: "_s + WorkspaceCoexistence::guidance});
    EXPECT_TRUE(m_services.runtimeUpdates().contains(cache.id)) << "the engine was not updated";
    test::awaitWithin(coordinator.stop());
}

} // namespace
} // namespace kiv
