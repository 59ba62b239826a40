#include "core/externaldb/connections/ExternalDatabaseManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include "MemoryVault.h"
#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"
#include "core/externaldb/adoption/ExternalDatabaseHandoff.h"
#include "core/externaldb/adoption/ExternalDatabaseImportSettlement.h"
#include "core/externaldb/connections/ExternalDatabaseCredentialVault.h"
#include "core/externaldb/connections/ExternalDatabaseKeyring.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

using test::MemoryVault;

ExternalDatabaseConnection connection(QString name = u"Shop"_s)
{
    return ExternalDatabaseConnection::make(QUuid::createUuid(), std::move(name), ServiceKind::mariaDB,
                                            u"127.0.0.1"_s, 3307, std::nullopt, std::nullopt, std::nullopt,
                                            u"Local"_s);
}

/// The manager whose session a checker clears while its test runs.
ExternalDatabaseManager *clearingManager = nullptr;

class ManagerFixture : public ::testing::Test
{
protected:
    std::unique_ptr<ExternalDatabaseManager> make(ExternalDatabaseManager::Checker checker = {})
    {
        if (!checker) {
            checker = [](ExternalDatabaseConnection, QString password, QString,
                         CancellationToken) -> QCoro::Task<ExternalDatabaseProbe> {
                if (password != u"right"_s) {
                    throw KIVError(u"denied for "_s + password + u" because "_s + password);
                }
                co_return ExternalDatabaseProbe{u"10.11.6"_s, {u"shop"_s}};
            };
        }
        return std::make_unique<ExternalDatabaseManager>(
            DataRoot(m_root.path()), std::make_unique<MemoryVault>(m_store, m_refuse), checker);
    }
    QString registry() const { return m_root.filePath(u"external-databases.json"_s); }
    QByteArray contents() const
    {
        QFile file(registry());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir m_root;
    std::map<QUuid, QString> m_store;
    bool m_refuse = false;
};

TEST_F(ManagerFixture, SavesInPlaceAndKeepsThePreviousFileWhenTheVaultRefuses)
{
    auto manager = make();
    EXPECT_TRUE(manager->connections().empty());
    EXPECT_FALSE(manager->lastError().has_value());
    ExternalDatabaseConnection first = connection(u"First"_s);
    syncWait(manager->save(first, u"pw"_s, true));
    syncWait(manager->save(connection(u"Second"_s), std::nullopt, false));
    first.name = u"Renamed"_s;
    syncWait(manager->save(first, std::nullopt, true));
    ASSERT_EQ(manager->connections().size(), 2u);
    EXPECT_EQ(manager->connections().front().name, u"Renamed"_s);
    EXPECT_EQ(m_store.at(first.id), u"pw"_s);
    EXPECT_EQ(QFile(registry()).permissions() & 0x0077, 0);

    const QByteArray saved = contents();
    // No store keeps a password with a NUL whole: it is refused before anything is written.
    const QString cutShort = u"front"_s + QChar(0) + u"back"_s;
    EXPECT_EQ(test::outcome([&] { syncWait(manager->save(connection(u"Third"_s), cutShort, true)); }),
              u"This database password is not supported."_s);
    EXPECT_EQ(contents(), saved);
    EXPECT_EQ(m_store.size(), 1u);
    m_refuse = true;
    EXPECT_EQ(test::outcome([&] { syncWait(manager->save(connection(u"Third"_s), u"x"_s, true)); }),
              u"Access to the saved password was cancelled."_s);
    EXPECT_EQ(contents(), saved);
    EXPECT_EQ(manager->connections().size(), 2u);
    EXPECT_EQ(make()->connections(), manager->connections());
}

TEST_F(ManagerFixture, RefusesChangesWhileTheSavedFileIsUnreadable)
{
    auto manager = make();
    ExternalDatabaseConnection remote = connection();
    syncWait(manager->save(remote, std::nullopt, false));
    QByteArray text = contents();
    text.replace("127.0.0.1", "10.0.0.5");
    QFile file(registry());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();

    auto reloaded = make();
    const QString unreadable =
        u"Saved database connections could not be read. Repair external-databases.json before "
        u"changing connections."_s;
    EXPECT_TRUE(reloaded->connections().empty());
    EXPECT_EQ(reloaded->lastError(), unreadable);
    EXPECT_EQ(test::outcome([&] { syncWait(reloaded->save(connection(), std::nullopt, false)); }),
              unreadable);
    EXPECT_EQ(test::outcome([&] { syncWait(reloaded->remove(remote.id)); }), unreadable);
    EXPECT_EQ(contents(), text);
}

TEST_F(ManagerFixture, KeepsOnlyCurrentTestResultsAndRedactsFailures)
{
    auto manager = make();
    const ExternalDatabaseConnection shop = connection();
    syncWait(manager->save(shop, std::nullopt, false));

    EXPECT_EQ(syncWait(manager->test(shop, u"right"_s)).version, u"10.11.6"_s);
    EXPECT_EQ(manager->statuses().at(shop.id), ExternalDatabaseStatus::connected(u"10.11.6"_s));
    EXPECT_EQ(syncWait(manager->password(shop)), u"right"_s);
    ExternalDatabaseConnection moved = shop;
    moved.port = 3308;
    syncWait(manager->save(moved, std::nullopt, false));
    EXPECT_EQ(manager->statuses().at(shop.id), ExternalDatabaseStatus::unknown());
    EXPECT_EQ(syncWait(manager->password(moved)), std::nullopt);

    EXPECT_EQ(test::outcome([&] { syncWait(manager->test(moved, u"wrong"_s)); }),
              u"denied for [redacted] because [redacted]"_s);
    EXPECT_EQ(manager->statuses().at(shop.id),
              ExternalDatabaseStatus::unavailable(u"denied for [redacted] because [redacted]"_s));

    // A result that arrives after the session was cleared is returned but not kept.
    auto stale = make([](ExternalDatabaseConnection c, QString, QString,
                         CancellationToken) -> QCoro::Task<ExternalDatabaseProbe> {
        clearingManager->clearSession(c.id);
        co_return ExternalDatabaseProbe{u"late"_s, {}};
    });
    clearingManager = stale.get();
    syncWait(stale->save(moved, std::nullopt, false));
    EXPECT_EQ(syncWait(stale->test(moved, u"right"_s)).version, u"late"_s);
    EXPECT_EQ(stale->statuses().at(moved.id), ExternalDatabaseStatus::unknown());
    EXPECT_FALSE(stale->session(moved).has_value());
}

/// A finished import is adopted (discovery no longer offers its server) and its saved
/// connection goes; a connection that cannot go is named beside the import, which stands.
TEST_F(ManagerFixture, AFinishedImportIsAdoptedAndReplacesItsSavedConnection)
{
    auto manager = make();
    ExternalDatabaseAdoptionStore adoption{DataRoot(m_root.path())};
    const ExternalDatabaseConnection shop = connection(u"Shop"_s);
    ExternalDatabaseConnection blog = connection(u"Blog"_s);
    blog.port = 3308; // another server: a receipt of its own
    syncWait(manager->save(shop, std::nullopt, false));
    syncWait(manager->save(blog, std::nullopt, false));

    const QUuid imported = QUuid::createUuid();
    EXPECT_EQ(syncWait(settleExternalDatabaseImport(&adoption, manager.get(), shop, imported)), std::nullopt);
    ASSERT_EQ(adoption.adoptionReceipts().size(), 1u);
    EXPECT_EQ(adoption.adoptionReceipts().front().serviceID, imported);
    ASSERT_EQ(manager->connections().size(), 1u);
    EXPECT_EQ(manager->connections().front().id, blog.id);

    m_refuse = true;
    EXPECT_EQ(
        syncWait(settleExternalDatabaseImport(&adoption, manager.get(), blog, QUuid::createUuid())),
        u"Imported successfully. KIV couldn’t remove the previous connection entry: Access to the saved "
        u"password was cancelled."_s);
    EXPECT_EQ(adoption.adoptionReceipts().size(), 2u);
    EXPECT_EQ(manager->connections().size(), 1u);
}

TEST(ExternalDatabaseHandoff, RefreshesASavedConnectionFromTheOneMatchingServer)
{
    ExternalDatabaseConnection saved = connection(u"Local MariaDB"_s);
    ExternalDatabaseConnection found = saved;
    found.id = QUuid::createUuid();
    found.name = u"Local MariaDB"_s;
    found.host = u"::1"_s;
    found.versionHint = u"10.11"_s;
    found.recoverySource = ExternalDatabaseRecoverySource{u"/var/lib/mysql"_s, u"/usr/sbin/mariadbd"_s, {}};
    EXPECT_EQ(ExternalDatabaseHandoff::fingerprint(saved), ExternalDatabaseHandoff::fingerprint(found));

    const ExternalDatabaseConnection refreshed = ExternalDatabaseHandoff::refreshed(saved, {found});
    EXPECT_EQ(refreshed.id, saved.id);
    EXPECT_EQ(refreshed.host, u"127.0.0.1"_s);
    EXPECT_EQ(refreshed.recoverySource, found.recoverySource);
    EXPECT_EQ(refreshed.versionHint, u"10.11"_s);
    EXPECT_EQ(ExternalDatabaseHandoff::refreshed(saved, {found, found}), saved);
    found.recoverySource.reset();
    EXPECT_EQ(ExternalDatabaseHandoff::refreshed(saved, {found}), saved);
}

/// The keyring's service name is where saved passwords are found again: a data root must keep
/// the name it had, spelled as it is or not.
TEST(ExternalDatabaseKeyring, ADataRootKeepsItsServiceName)
{
    const QString expected =
        u"org.marlosrc.Marlo.external-database.5f76219e47572d5cfb7644cfe5a8cb60d345e920a92f45c7ed40cc3f9f9ad7b3"_s;
    for (const QString &root :
         {u"/kiv-test-missing/Données de KIV"_s, u"/kiv-test-missing/./x/../Données de KIV/"_s}) {
        EXPECT_EQ(ExternalDatabaseKeyring::serviceName(root), expected) << root.toStdString();
    }
    EXPECT_EQ(
        ExternalDatabaseKeyring::serviceName(u"/"_s),
        u"org.marlosrc.Marlo.external-database.8a5edab282632443219e051e4ade2d1d5bbc671c781051bf1437897cbdfea0f1"_s);
}

/// The home of a private keyring daemon, removed once the daemon has let go of it: the daemon
/// outlives its session bus by a moment and may still write there while the folder is removed.
class KeyringHome
{
public:
    KeyringHome() { m_folder.setAutoRemove(false); }
    ~KeyringHome()
    {
        test::waitUntil([this] { return QDir(m_folder.path()).removeRecursively(); },
                        std::chrono::seconds(10));
    }
    KeyringHome(const KeyringHome &) = delete;
    KeyringHome &operator=(const KeyringHome &) = delete;
    QString path() const { return m_folder.path(); }
    QString filePath(const QString &name) const { return m_folder.filePath(name); }

private:
    QTemporaryDir m_folder;
};

/// The desktop keyring needs a session bus; the test runs itself again under a private one with
/// a private keyring daemon.
TEST(ExternalDatabaseKeyring, KeepsPasswordsPerDataRootInThePrivateKeyring)
{
    if (qEnvironmentVariableIsEmpty("KIV_TEST_PRIVATE_KEYRING")) {
        const KeyringHome home;
        QProcess again;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"KIV_TEST_PRIVATE_KEYRING"_s, u"1"_s);
        environment.insert(u"HOME"_s, home.path());
        environment.insert(u"XDG_DATA_HOME"_s, home.filePath(u"data"_s));
        environment.insert(u"XDG_RUNTIME_DIR"_s, home.path());
        again.setProcessEnvironment(environment);
        again.setProcessChannelMode(QProcess::MergedChannels);
        again.start(
            u"dbus-run-session"_s,
            {u"--"_s, u"sh"_s, u"-c"_s,
             u"printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\" "
             u"--gtest_filter=ExternalDatabaseKeyring.KeepsPasswordsPerDataRootInThePrivateKeyring"_s,
             QCoreApplication::applicationFilePath()});
        ASSERT_TRUE(again.waitForFinished(60'000));
        EXPECT_EQ(again.exitCode(), 0) << again.readAll().toStdString();
        return;
    }
    QTemporaryDir first;
    QTemporaryDir second;
    ExternalDatabaseKeyring one(first.path());
    ExternalDatabaseKeyring two(second.path());
    EXPECT_NE(one.service(), two.service());
    EXPECT_TRUE(one.service().startsWith(u"org.marlosrc.Marlo.external-database."_s));
    const QUuid id = QUuid::createUuid();
    EXPECT_EQ(syncWait(one.password(id)), std::nullopt);
    syncWait(one.save(uR"(a'b"c:d\e)"_s, id));
    syncWait(one.save(u"second"_s, id));
    syncWait(two.save(QString(), id));
    EXPECT_EQ(test::outcome([&] { syncWait(one.save(u"front"_s + QChar(0) + u"back"_s, id)); }),
              u"This database password is not supported."_s);
    EXPECT_EQ(syncWait(one.password(id)), u"second"_s);
    EXPECT_EQ(syncWait(two.password(id)), QString());
    syncWait(one.remove(id));
    syncWait(one.remove(id));
    EXPECT_EQ(syncWait(one.password(id)), std::nullopt);
    EXPECT_EQ(syncWait(two.password(id)), QString());
}

QCoro::Task<> recordOutcome(QCoro::Task<> task, std::optional<QString> *outcome)
{
    try {
        co_await std::move(task);
        *outcome = u"ok"_s;
    } catch (const KIVError &error) {
        *outcome = error.message();
    }
}

/// A keyring may ask the user for its password before it stores anything. While its prompt is
/// open the program keeps answering, and a prompt that is dismissed, or that cannot be shown
/// at all, is refused in a sentence. The test runs itself again on a private bus, once with a
/// stand-in service whose prompt stays open until the test dismisses it, once with a real
/// keyring daemon in a fresh home, whose prompt for a new keyring finds no display.
TEST(ExternalDatabaseKeyring, APromptKeepsTheProgramAnsweringAndItsDismissalIsASentence)
{
    const QString filter =
        u"--gtest_filter=ExternalDatabaseKeyring.APromptKeepsTheProgramAnsweringAndItsDismissalIsASentence"_s;
    if (qEnvironmentVariableIsEmpty("KIV_TEST_PROMPTING_KEYRING")) {
        const KeyringHome home;
        const QString prompts = home.filePath(u"prompts"_s);
        const QString services = home.filePath(u"services"_s);
        QDir().mkpath(prompts);
        QDir().mkpath(services);
        QDir().mkpath(home.filePath(u"run"_s));
        test::writeFile(
            services + u"/org.freedesktop.secrets.service"_s,
            "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/usr/bin/python3 " KIV_SECRET_SERVICE_STANDIN
            " " +
                prompts.toUtf8() + "\n");
        const QString standInBus = home.filePath(u"bus.conf"_s);
        test::writeFile(
            standInBus,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
            "<servicedir>" +
                services.toUtf8() +
                "</servicedir>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                "</busconfig>\n");
        struct Session
        {
            const char *label;
            QString mode;
            QStringList arguments;
        };
        const Session sessions[] = {
            {"a prompt the user dismisses",
             prompts,
             {u"--config-file="_s + standInBus, u"--"_s, QCoreApplication::applicationFilePath(), filter}},
            {"a new keyring's prompt without a display",
             u"daemon"_s,
             {u"--"_s, u"sh"_s, u"-c"_s,
              u"gnome-keyring-daemon --start --components=secrets >/dev/null && exec \"$0\" "_s + filter,
              QCoreApplication::applicationFilePath()}},
        };
        for (const Session &session : sessions) {
            SCOPED_TRACE(session.label);
            QProcess again;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            for (const QString &name : {u"DBUS_SESSION_BUS_ADDRESS"_s, u"DISPLAY"_s, u"WAYLAND_DISPLAY"_s}) {
                environment.remove(name);
            }
            environment.insert(u"KIV_TEST_PROMPTING_KEYRING"_s, session.mode);
            environment.insert(u"HOME"_s, home.path());
            environment.insert(u"XDG_DATA_HOME"_s, home.filePath(u"data"_s));
            environment.insert(u"XDG_RUNTIME_DIR"_s, home.filePath(u"run"_s));
            again.setProcessEnvironment(environment);
            again.setProcessChannelMode(QProcess::MergedChannels);
            again.start(u"dbus-run-session"_s, session.arguments);
            ASSERT_TRUE(again.waitForFinished(60'000));
            const QString output = QString::fromUtf8(again.readAll());
            EXPECT_EQ(again.exitCode(), 0) << output.toStdString();
            EXPECT_TRUE(output.contains(u"[  PASSED  ] 1 test"_s)) << output.toStdString();
        }
        return;
    }
    const QString mode = qEnvironmentVariable("KIV_TEST_PROMPTING_KEYRING");
    QTemporaryDir root;
    ExternalDatabaseKeyring keyring(root.path());
    int ticks = 0;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start();
    std::optional<QString> outcome;
    QCoro::Task<> saving = recordOutcome(keyring.save(u"pw"_s, QUuid::createUuid()), &outcome);
    if (mode != u"daemon"_s) {
        ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(mode + u"/prompted"_s); }));
        const int atPrompt = ticks;
        ASSERT_TRUE(test::waitUntil([&] { return ticks >= atPrompt + 5; }));
        EXPECT_FALSE(outcome.has_value()) << "the save ended before its prompt was answered";
        test::writeFile(mode + u"/dismiss"_s, "");
    }
    ASSERT_TRUE(test::waitUntil([&] { return outcome.has_value(); }, std::chrono::seconds(30)));
    EXPECT_EQ(outcome, u"Access to the saved password was cancelled."_s);
    EXPECT_EQ(syncWait(keyring.password(QUuid::createUuid())), std::nullopt);
}

/// A headless session has no bus at all; a desktop without a keyring has a bus on which nobody
/// offers the Secret Service. The test runs itself again in both.
TEST(ExternalDatabaseKeyring, WithoutAKeyringServiceSavesConnectionsWithoutTheirPasswords)
{
    if (qEnvironmentVariableIsEmpty("KIV_TEST_NO_KEYRING")) {
        QTemporaryDir home;
        const QString busWithoutServices = home.filePath(u"bus.conf"_s);
        test::writeFile(
            busWithoutServices,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
            "</busconfig>\n");
        QDir().mkpath(home.filePath(u"run"_s));
        const QString self = QCoreApplication::applicationFilePath();
        const QString filter =
            u"--gtest_filter=ExternalDatabaseKeyring.WithoutAKeyringServiceSavesConnectionsWithoutTheirPasswords"_s;
        struct Session
        {
            const char *label;
            QString program;
            QStringList arguments;
        };
        const Session sessions[] = {
            {"no session bus", self, {filter}},
            {"a bus without a keyring",
             u"dbus-run-session"_s,
             {u"--config-file="_s + busWithoutServices, u"--"_s, self, filter}},
        };
        for (const Session &session : sessions) {
            SCOPED_TRACE(session.label);
            QProcess again;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            for (const QString &name : {u"DBUS_SESSION_BUS_ADDRESS"_s, u"DISPLAY"_s, u"WAYLAND_DISPLAY"_s}) {
                environment.remove(name);
            }
            environment.insert(u"KIV_TEST_NO_KEYRING"_s, u"1"_s);
            environment.insert(u"HOME"_s, home.path());
            environment.insert(u"XDG_RUNTIME_DIR"_s, home.filePath(u"run"_s));
            again.setProcessEnvironment(environment);
            again.setProcessChannelMode(QProcess::MergedChannels);
            again.start(session.program, session.arguments);
            ASSERT_TRUE(again.waitForFinished(60'000));
            const QString output = QString::fromUtf8(again.readAll());
            EXPECT_EQ(again.exitCode(), 0) << output.toStdString();
            EXPECT_TRUE(output.contains(u"[  PASSED  ] 1 test"_s)) << output.toStdString();
        }
        return;
    }
    QTemporaryDir root;
    const std::unique_ptr<ExternalDatabaseManager> manager =
        ExternalDatabaseManager::standard(DataRoot(root.path()), {});
    const ExternalDatabaseConnection shop = connection(u"Shop"_s);
    syncWait(manager->save(shop, u"secret"_s, false));
    EXPECT_EQ(syncWait(manager->password(shop)), std::nullopt);
    const ExternalDatabaseConnection blog = connection(u"Blog"_s);
    EXPECT_EQ(test::outcome([&] { syncWait(manager->save(blog, u"secret"_s, true)); }),
              u"The database password cannot be remembered because no keyring service (Secret Service) is "
              u"running in this session."_s);
    ASSERT_EQ(manager->connections().size(), 1u);
    EXPECT_EQ(manager->connections().front().id, shop.id);
    syncWait(manager->remove(shop.id));
    EXPECT_TRUE(manager->connections().empty());
}

} // namespace
} // namespace kiv
