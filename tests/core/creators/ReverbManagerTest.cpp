#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "CreatorsTestSupport.h"
#include "core/creators/ReverbManager.h"
#include "core/foundation/StoredJson.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

int modeOf(const QString &path)
{
    struct stat status = {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 0777) : -1;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

ReverbInstance record(const QString &name, std::int64_t port)
{
    ReverbInstance instance;
    instance.id = QUuid::createUuid();
    instance.name = name;
    instance.port = port;
    instance.allowedOrigins = {QStringLiteral("localhost")};
    instance.php = test::debianPHP();
    instance.appID = instance.id.toString(QUuid::WithoutBraces);
    instance.appKey = QStringLiteral("key");
    instance.appSecret = QStringLiteral("secret");
    instance.version = QStringLiteral("1.12.0");
    return instance;
}

class ReverbManagerTest : public ::testing::Test
{
protected:
    QString registry() const { return m_root.filePath(QStringLiteral("reverb/instances.json")); }
    void writeRegistry(const std::vector<ReverbInstance> &instances) const
    {
        test::writeFile(registry(), ReverbInstance::encodeList(instances), 0600);
    }
    std::unique_ptr<ReverbManager> manager() const
    {
        return std::make_unique<ReverbManager>(test::reverbContext(m_root.path()));
    }

    test::TemporaryDataRoot m_root;
};

TEST(ReverbManagerValidation, ChecksNamePortAndOriginsInThisOrder)
{
    const QString nameError = QStringLiteral("Give this Reverb server a name of up to 80 characters.");
    const QString portError = QStringLiteral("Use a Reverb port between 1024 and 65535.");
    const QString originError =
        QStringLiteral("Enter allowed hostnames separated by commas, such as localhost, "
                       "127.0.0.1, or app.test. A leading *. permits subdomains.");
    const QStringList fine{QStringLiteral("localhost")};
    QStringList many;
    for (int index = 0; index < 33; ++index) {
        many << QStringLiteral("h%1").arg(index);
    }
    struct Case
    {
        const char *label;
        QString name;
        std::int64_t port;
        QStringList origins;
        QString expected;
    };
    const Case cases[] = {
        {"80 letters", QString(80, u'a'), 1024, fine, QStringLiteral("ok")},
        {"leading blank makes 81", u' ' + QString(80, u'a'), 1024, fine, nameError},
        {"only blanks", QStringLiteral("   "), 1024, fine, nameError},
        {"tab inside", QStringLiteral("a\tb"), 1024, fine, nameError},
        {"name before port", QString(), 80, {}, nameError},
        {"port 65535", QStringLiteral("r"), 65535, fine, QStringLiteral("ok")},
        {"port 1023", QStringLiteral("r"), 1023, fine, portError},
        {"port 65536", QStringLiteral("r"), 65536, fine, portError},
        {"good origins",
         QStringLiteral("r"),
         2000,
         {QStringLiteral("*"), QStringLiteral("*.app.test"), QStringLiteral("127.0.0.1"),
          QStringLiteral("a")},
         QStringLiteral("ok")},
        {"scheme", QStringLiteral("r"), 2000, {QStringLiteral("http://app.test")}, originError},
        {"port in origin", QStringLiteral("r"), 2000, {QStringLiteral("localhost:8080")}, originError},
        {"leading hyphen", QStringLiteral("r"), 2000, {QStringLiteral("-app.test")}, originError},
        {"trailing hyphen", QStringLiteral("r"), 2000, {QStringLiteral("app-")}, originError},
        {"bare wildcard dot", QStringLiteral("r"), 2000, {QStringLiteral("*.")}, originError},
        {"two wildcards", QStringLiteral("r"), 2000, {QStringLiteral("*.*.app.test")}, originError},
        {"empty list", QStringLiteral("r"), 2000, {}, originError},
        {"33 entries", QStringLiteral("r"), 2000, many, originError},
        {"254 characters", QStringLiteral("r"), 2000, {QString(254, u'a')}, originError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test::outcome([&] { ReverbManager::validate(c.name, c.port, c.origins); }), c.expected);
    }
}

TEST_F(ReverbManagerTest, RecordRoundTripsInFieldOrderAndGivesTheEnvironmentLines)
{
    ReverbInstance instance = record(QStringLiteral("Chat"), 19080);
    instance.autoStart = false;
    const QByteArray text = instance.encode();
    EXPECT_TRUE(
        text.startsWith("{\"id\":\"" + StoredJson::uuid(instance.id).toUtf8() +
                        "\",\"name\":\"Chat\",\"port\":19080,"
                        "\"allowedOrigins\":[\"localhost\"],\"php\":{\"family\":\"php\",\"version\":"))
        << text.constData();
    EXPECT_TRUE(text.contains("\"executablePath\":\"\\/usr\\/bin\\/php8.2\""));
    EXPECT_TRUE(text.endsWith("\"appSecret\":\"secret\",\"version\":\"1.12.0\",\"autoStart\":false}"));
    EXPECT_EQ(ReverbInstance::decodeList("[" + text + "]"), std::vector<ReverbInstance>{instance});
    EXPECT_EQ(ReverbInstance::encodeList({}), QByteArray("[]"));

    const QStringList lines = instance.environmentSnippet().split(u'\n');
    ASSERT_EQ(lines.size(), 11);
    EXPECT_EQ(lines[5], QStringLiteral("REVERB_PORT=19080"));
    EXPECT_EQ(lines[2], QStringLiteral("REVERB_APP_KEY=key"));
    EXPECT_EQ(lines[10], QStringLiteral("VITE_REVERB_SCHEME=\"${REVERB_SCHEME}\""));
}

TEST_F(ReverbManagerTest, LoadsAMissingAutoStartAsOffAndSavesChangesInPlace)
{
    ReverbInstance first = record(QStringLiteral("one"), 19081);
    ReverbInstance second = record(QStringLiteral("two"), 19081); // shared ports load
    ReverbInstance third = record(QStringLiteral("three"), 19083);
    writeRegistry({first, second, third});
    // An older file without the flag: it must read as off, not as the default of a new record.
    QByteArray text = readAll(registry());
    text.replace(",\"autoStart\":true", "");
    test::writeFile(registry(), text, 0600);

    auto reverb = manager();
    ASSERT_EQ(reverb->instances().size(), 3u);
    EXPECT_FALSE(reverb->instances()[0].autoStart);
    EXPECT_FALSE(reverb->lastError());

    ReverbInstance renamed = reverb->instances()[0];
    renamed.name = QStringLiteral("renamed");
    EXPECT_EQ(test::outcome([&] { reverb->update(renamed); }),
              QStringLiteral("Another Reverb server reserves that port."));
    renamed.port = 19082;
    reverb->update(renamed);
    reverb->setAutoStart(true, reverb->instances()[2]);
    reverb->remove(reverb->instances()[1]);
    ASSERT_EQ(reverb->instances().size(), 2u);
    EXPECT_EQ(reverb->instances()[0].name, QStringLiteral("renamed"));
    EXPECT_EQ(reverb->instances()[1].name, QStringLiteral("three"));
    EXPECT_TRUE(reverb->instances()[1].autoStart);
    EXPECT_EQ(readAll(registry()), ReverbInstance::encodeList(reverb->instances()));
    EXPECT_EQ(modeOf(registry()), 0600);
    EXPECT_EQ(ReverbManager(test::reverbContext(m_root.path())).instances(), reverb->instances());

    EXPECT_EQ(test::outcome([&] { reverb->setAutoStart(false, second); }),
              QStringLiteral("This Reverb server is no longer available."));
    EXPECT_EQ(test::outcome([&] { reverb->update(second); }),
              QStringLiteral("Stop the Reverb server before changing its settings."));
}

TEST_F(ReverbManagerTest, RefusesAnUnusableRegistryAndNeverOverwritesIt)
{
    ReverbInstance second = record(QStringLiteral("web"), 80);
    writeRegistry({record(QStringLiteral("ok"), 19090), second});
    const QByteArray original = readAll(registry());

    auto reverb = manager();
    EXPECT_TRUE(reverb->instances().empty());
    EXPECT_EQ(reverb->lastError(), QStringLiteral("Use a Reverb port between 1024 and 65535."));
    const QString preserved =
        QStringLiteral("Reverb's saved configuration could not be read and was preserved: "
                       "Use a Reverb port between 1024 and 65535.");
    EXPECT_EQ(test::outcome([&] { reverb->setAutoStart(true, second); }), preserved);
    EXPECT_EQ(test::outcome([&] { reverb->remove(second); }), preserved);
    EXPECT_EQ(readAll(registry()), original);
}

TEST_F(ReverbManagerTest, RefusesRegistriesByLimitAndDuplicateIdentity)
{
    ReverbInstance instance = record(QStringLiteral("x"), 19091);
    const QByteArray base = ReverbInstance::encodeList({instance});
    struct Case
    {
        const char *label;
        QByteArray text;
        QString expected;
    };
    const Case cases[] = {
        {"exactly 999,999 bytes", base + QByteArray(999'999 - base.size(), ' '), QString()},
        {"1,000,000 bytes", base + QByteArray(1'000'000 - base.size(), ' '),
         QStringLiteral("Reverb's saved configuration is too large.")},
        {"same id twice", ReverbInstance::encodeList({instance, instance}),
         QStringLiteral("Reverb's saved configuration contains duplicate instances.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::writeFile(registry(), c.text, 0600);
        auto reverb = manager();
        EXPECT_EQ(reverb->lastError().value_or(QString()), c.expected);
        EXPECT_EQ(reverb->instances().size(), c.expected.isEmpty() ? 1u : 0u);
    }
}

TEST_F(ReverbManagerTest, NamesHostFoldersOnlyForPlainVersions)
{
    auto reverb = manager();
    EXPECT_EQ(reverb->hostDirectory(QStringLiteral("1.12.0"), QStringLiteral("8.4.1")),
              m_root.path() + QStringLiteral("/reverb/hosts/1.12.0/php-8.4.1"));
    for (const auto &versions :
         std::vector<std::pair<QString, QString>>{{QStringLiteral("1.12"), QStringLiteral("8.4.1")},
                                                  {QStringLiteral("1.12.0-beta"), QStringLiteral("8.4.1")},
                                                  {QStringLiteral("1.12.0"), QStringLiteral("../8.4.1")}}) {
        // Named apart: clang 14 cannot capture a structured binding in the lambda below.
        const QString &version = versions.first;
        const QString &php = versions.second;
        SCOPED_TRACE(version.toStdString() + " " + php.toStdString());
        EXPECT_EQ(test::outcome([&] { reverb->hostDirectory(version, php); }),
                  QStringLiteral("Invalid Reverb or PHP version."));
    }
}

TEST_F(ReverbManagerTest, InstallRefusesReleasesAndRuntimesBeforeAnyWork)
{
    auto reverb = manager();
    const RuntimeInstallation php = test::debianPHP();
    for (const char *release : {"1.12", "2.0.0", "v1.12.0", "1.12.0-beta1", "1.1000.0"}) {
        SCOPED_TRACE(release);
        EXPECT_EQ(
            test::awaitOutcome(reverb->install(php, QStringLiteral("/none"), QString::fromLatin1(release))),
            QStringLiteral("Choose a stable Reverb 1.x release."));
    }
    RuntimeInstallation old = php;
    old.version = QStringLiteral("8.1.30");
    RuntimeInstallation node = php;
    node.family = RuntimeFamily::node;
    node.version = QStringLiteral("22.1.0");
    for (const RuntimeInstallation &runtime : {old, node}) {
        EXPECT_EQ(
            test::awaitOutcome(reverb->install(runtime, QStringLiteral("/none"), QStringLiteral("1.12.0"))),
            QStringLiteral("Reverb requires PHP 8.2 or later."));
    }
    EXPECT_FALSE(reverb->isInstalling());
    EXPECT_FALSE(QFileInfo::exists(m_root.filePath(QStringLiteral("reverb"))));
}

TEST_F(ReverbManagerTest, CreatesAServerOnAFinishedHostWithGeneratedCredentials)
{
    test::fakeFinishedHost(m_root.path(), QStringLiteral("1.12.0"));
    const QString composer = test::composerStandIn(m_root.path());
    QTemporaryDir links;
    const QString link = links.filePath(QStringLiteral("php"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/usr/bin/php8.2"), link));
    RuntimeInstallation php = test::debianPHP();
    php.executablePath = link;
    php.source = QStringLiteral("Marlo");
    php.isDefault = true;

    auto reverb = manager();
    const ReverbInstance created = test::awaitWithin(reverb->create(
        QStringLiteral("  Local Reverb "), 19095, {QStringLiteral("localhost")}, php, composer, false));
    EXPECT_EQ(created.name, QStringLiteral("Local Reverb"));
    EXPECT_EQ(created.appID, created.id.toString(QUuid::WithoutBraces).toLower());
    EXPECT_EQ(created.appKey.size(), 64);
    EXPECT_EQ(created.appSecret.size(), 64);
    EXPECT_NE(created.appKey, created.appSecret);
    EXPECT_EQ(created.appKey, created.appKey.toLower());
    EXPECT_EQ(created.version, QStringLiteral("1.12.0"));
    EXPECT_EQ(created.php.executablePath, QFileInfo(QStringLiteral("/usr/bin/php8.2")).canonicalFilePath());
    EXPECT_EQ(created.php.source, QStringLiteral("KIV"));
    EXPECT_FALSE(created.php.isDefault);
    EXPECT_FALSE(created.autoStart);
    EXPECT_EQ(reverb->instances(), std::vector<ReverbInstance>{created});
    EXPECT_EQ(modeOf(registry()), 0600);
    EXPECT_TRUE(reverb->runningIDs().empty()); // creating never starts

    EXPECT_EQ(test::awaitOutcome(reverb->create(QStringLiteral("again"), 19095, {QStringLiteral("localhost")},
                                                test::debianPHP(), composer, true)),
              QStringLiteral("That port is already reserved or in use. Choose another Reverb port."));
    ReverbInstance running = created;
    EXPECT_EQ(test::awaitOutcome(reverb->changeVersion(QStringLiteral("2.0.0"), running, composer)),
              QStringLiteral("Stop this Reverb server before changing to a supported 1.x release."));
    running.name = QStringLiteral("stale");
    EXPECT_EQ(test::awaitOutcome(reverb->changeVersion(QStringLiteral("1.11.0"), running, composer)),
              QStringLiteral("Stop this Reverb server before changing to a supported 1.x release."));
}

TEST_F(ReverbManagerTest, SwitchesAStoppedServerToAnInstalledReleaseUnlessItChangesMeanwhile)
{
    ReverbInstance instance = record(QStringLiteral("x"), 19097);
    writeRegistry({instance});
    test::fakeFinishedHost(m_root.path(), QStringLiteral("1.11.0"));
    const QString composer = test::composerStandIn(m_root.path());
    auto reverb = manager();
    const ReverbInstance changed =
        test::awaitWithin(reverb->changeVersion(QStringLiteral("1.11.0"), instance, composer));
    EXPECT_EQ(changed.version, QStringLiteral("1.11.0"));
    EXPECT_EQ(reverb->instances(), std::vector<ReverbInstance>{changed});

    // A stop while the platform check runs: the record keeps its release.
    const QString slowComposer = m_root.filePath(QStringLiteral("slow-composer.php"));
    test::writeFile(slowComposer, "<?php sleep(2);\n");
    test::fakeFinishedHost(m_root.path(), QStringLiteral("1.12.0"));
    test::TriggerWhen whileInstalling([&] { return reverb->isInstalling(); }, [&] { reverb->stop(changed); });
    EXPECT_EQ(test::awaitOutcome(reverb->changeVersion(QStringLiteral("1.12.0"), changed, slowComposer)),
              QStringLiteral("The Reverb server changed while its version was installed. Review the current "
                             "server before applying it."));
    EXPECT_TRUE(whileInstalling.fired());
    EXPECT_EQ(reverb->instances()[0].version, QStringLiteral("1.11.0"));
}

TEST_F(ReverbManagerTest, ListsInstalledReleasesForTheServersPHPNewestFirst)
{
    auto reverb = manager();
    ReverbInstance instance = record(QStringLiteral("x"), 19096);
    EXPECT_EQ(reverb->installedVersions(instance), QStringList{QStringLiteral("1.12.0")});
    instance.version = QStringLiteral("1.10.0");
    test::fakeFinishedHost(m_root.path(), QStringLiteral("1.9.3"));
    test::fakeFinishedHost(m_root.path(), QStringLiteral("1.11.0"));
    test::fakeFinishedHost(m_root.path(), QStringLiteral("2.0.0"));
    test::writeFile(m_root.filePath(QStringLiteral("reverb/hosts/1.12.0/php-8.1.0/vendor/autoload.php")),
                    "<?php");
    test::writeFile(m_root.filePath(QStringLiteral("reverb/hosts/1.13.0")), "stray file");
    EXPECT_EQ(reverb->installedVersions(instance),
              (QStringList{QStringLiteral("1.11.0"), QStringLiteral("1.10.0"), QStringLiteral("1.9.3")}));
}

TEST_F(ReverbManagerTest, FindsTheNewestStableReleaseInTheCatalogue)
{
    QTemporaryDir served;
    test::LoopbackPackageOrigin origin(served.path());
    ReverbManager::Context context = test::reverbContext(m_root.path());
    context.packagist = origin.origin();
    context.session = origin.sessionConfiguration();
    ReverbManager reverb(context);
    const QString path = QStringLiteral("/p2/laravel/reverb.json");
    const QByteArray listing = R"({"packages":{"laravel/reverb":[{"version":"v1.9.3"},{"version":"1.10.0"},)"
                               R"({"version":"2.0.0"},{"version":"1.11.0-beta1"}]}})";
    struct Case
    {
        const char *label;
        QByteArray body;
        int status;
        QString expected;
    };
    const QString unavailable = QStringLiteral("The official Reverb release catalog is unavailable.");
    const Case cases[] = {
        {"newest stable 1.x", listing, 200, QStringLiteral("1.10.0")},
        {"largest accepted", listing + QByteArray(4'999'999 - listing.size(), ' '), 200,
         QStringLiteral("1.10.0")},
        {"too large", listing + QByteArray(5'000'000 - listing.size(), ' '), 200, unavailable},
        {"no entry", R"({"packages":{}})", 200,
         QStringLiteral("No supported stable Reverb release was found.")},
        {"no packages", R"({"other":{}})", 200, QStringLiteral("json error")},
        {"not found", listing, 404, unavailable},
        {"server error", listing, 500, unavailable},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        origin.clearFaults();
        origin.publish(path, c.body);
        if (c.status != 200) {
            origin.setFault(path,
                            test::LoopbackPackageOrigin::Fault{.failureCount = 1, .failureStatus = c.status});
        }
        QString found;
        const QString result = test::outcome([&] { found = test::awaitWithin(reverb.latestVersion()); });
        EXPECT_EQ(result == QStringLiteral("ok") ? found : result, c.expected);
    }
}

} // namespace
} // namespace kiv
