#include "core/routing/LocalHelperSetup.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <string_view>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/routing/LoopbackAddress.h"
#include "support/HelperSetupStandIn.h"
#include "support/ListeningUnixSocket.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using Definition = SystemdHelperUnits::Definition;

quint16 freePort(int type)
{
    const FileDescriptor socket(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopbackAddress(0);
    ::bind(socket.get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

/// A machine in a folder: a systemctl stand-in whose `enable` makes the sockets enabled and, as
/// the started helper would, writes the resolver record; `disable` undoes both. The manager is
/// a small stand-in whose refresh publishes what the status code computes.
class LocalHelperSetupTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        QDir(folder.path()).mkpath(u"units"_s);
        QDir(folder.path()).mkpath(u"run-systemd"_s);
        writeFile(u"resolver-text"_s, LocalRoutingSystem::resolverContents.toUtf8(), 0644);
        writeFile(u"not-found"_s, "Id=x.socket\nLoadState=not-found\n", 0644);
        writeFile(u"enabled"_s, "Id=x.socket\nLoadState=loaded\nUnitFileState=enabled\n", 0644);
        QFile::copy(folder.filePath(u"not-found"_s), folder.filePath(u"state-standard"_s));
        QFile::copy(folder.filePath(u"not-found"_s), folder.filePath(u"state-handover"_s));
        const QByteArray base = folder.path().toUtf8();
        writeFile(u"systemctl"_s,
                  "#!/bin/sh\n"
                  "case \"$*\" in *handover*) state='" +
                      base + "/state-handover';; *) state='" + base +
                      "/state-standard';; esac\n"
                      "case \"$1\" in\n"
                      "show) cat \"$state\"\n"
                      // With the marker, the status read right after enabling is the last one
                      // this systemctl can answer: later runs cannot even start it.
                      "  if [ -e '" +
                      base + "/fail-after-enable' ] && [ -e '" + base +
                      "/enabled-now' ]; then chmod -x \"$0\"; fi;;\n"
                      // With the marker, systemd refuses one enabling with its generic status.
                      "enable) if [ -e '" +
                      base + "/refuse-enable-once' ]; then rm '" + base +
                      "/refuse-enable-once'; echo 'Failed to enable unit: Transaction is destructive.' >&2; "
                      "exit 1; fi\n"
                      "  cp '" +
                      base + "/enabled' \"$state\"; cp '" + base + "/resolver-text' '" + resolver.toUtf8() +
                      "'; touch '" + base +
                      "/enabled-now';;\n"
                      // The stopped helper takes its resolver away, unless the marker keeps it; a
                      // hand-over helper puts back the resolver it replaced.
                      "disable) cp '" +
                      base +
                      "/not-found' \"$state\"\n"
                      "  if [ -e '" +
                      base + "/keep-resolver' ]; then :; elif [ -e '" + base +
                      "/previous-resolver' ]; then cp '" + base + "/previous-resolver' '" +
                      resolver.toUtf8() + "'; else rm -f '" + resolver.toUtf8() +
                      "'; fi;;\n"
                      "esac\n",
                  0755);
        writeFile(u"helper"_s, "#!/bin/sh\n", 0755);
    }

    void writeFile(const QString &name, const QByteArray &text, int mode)
    {
        QFile file(folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        ::chmod(QFile::encodeName(file.fileName()).constData(), mode_t(mode));
    }

    LocalHelperService service(Definition definition)
    {
        SystemdHelperUnits::Location location;
        location.unitFolder = folder.filePath(u"units"_s);
        location.systemctl = folder.filePath(u"systemctl"_s);
        location.systemdRuntimeFolder = folder.filePath(u"run-systemd"_s);
        test::installHelperSetupStandIn(folder.path(), location, folder.filePath(u"helper"_s));
        return LocalHelperService(SystemdHelperUnits(location, folder.filePath(u"helper"_s), ::geteuid()),
                                  definition, folder.filePath(u"helper"_s));
    }

    static QCoro::Task<> refresh(LocalHelperSetupTest *test)
    {
        try {
            co_await publish(test);
        } catch (const std::exception &) {
            // As the manager's refresh: a status that cannot be read leaves the last one.
        }
    }

    static QCoro::Task<> publish(LocalHelperSetupTest *test)
    {
        const HelperServiceStatus status = co_await test->setup.status(CancellationToken());
        const LocalRoutingSystem::Snapshot snapshot =
            co_await LocalRoutingSystem::snapshot(status == HelperServiceStatus::enabled, test->resolver,
                                                  ::geteuid(), test->ports, test->resolved.path());
        test->published = LocalRoutingStatus::fromSnapshot(status, snapshot);
        test->published.finish({.helperStartupInProgress = test->startingUp}, snapshot);
        ++test->refreshes;
    }

    QString messageOf(QCoro::Task<> task)
    {
        try {
            syncWait(std::move(task));
        } catch (const std::exception &error) {
            return describeError(error);
        }
        return {};
    }

    /// The set-up program's runs behind the administrator prompt, as "install standard" and the like.
    QStringList setupCalls() const
    {
        QStringList calls;
        QFile log(folder.filePath(u"pkexec-calls"_s));
        if (!log.open(QIODevice::ReadOnly)) {
            return calls;
        }
        for (const QString &line : QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
            calls.append(line.section(u' ', -2));
        }
        return calls;
    }

    /// A registered, enabled helper whose resolver record went missing: the state that offers the
    /// repair.
    void loseTheResolver()
    {
        QFile::remove(resolver);
        syncWait(refresh(this));
        ASSERT_TRUE(published.needsHelperRepair);
    }

    QTemporaryDir folder;
    QString resolver = folder.filePath(u"test"_s);
    test::ListeningUnixSocket resolved;
    LocalRoutingSystem::ProbedPorts ports{freePort(SOCK_STREAM), freePort(SOCK_STREAM), freePort(SOCK_DGRAM)};
    LocalRoutingStatus published;
    bool startingUp = false;
    int refreshes = 0;
    QString lastError;
    LocalHelperSetup setup{folder.path(), service(Definition::standard), service(Definition::handover),
                           LocalHelperSetup::Manager{
                               .refreshSystemStatus = [this] { return refresh(this); },
                               .status = [this] { return published; },
                               .usesStandardPorts = [] { return true; },
                               .isRunning = [] { return false; },
                               .setHelperStartupInProgress = [this](bool value) { startingUp = value; },
                               .setLastError = [this](QString error) { lastError = std::move(error); },
                           },
                           LocalHelperSetup::Inspection{resolver, ::geteuid(), ports, resolved.path()}};
};

TEST_F(LocalHelperSetupTest, RegistersWaitsForTheHelperAndUnregistersAgain)
{
    syncWait(setup.registerHelper(false, CancellationToken()));
    EXPECT_EQ(published.helperStatus, u"Enabled"_s);
    EXPECT_FALSE(startingUp);
    EXPECT_FALSE(published.needsHelperRepair) << "the helper's resolver is in place";
    EXPECT_TRUE(QFile::exists(folder.filePath(u"units/kiv-routing-helper.service"_s)));

    EXPECT_EQ(
        messageOf(setup.registerHelper(false, CancellationToken())),
        u"KIV’s helper is already registered. Enable it as an administrator, or disable it before changing "
        "local-domain setup."_s);

    syncWait(setup.unregisterHelper(CancellationToken()));
    EXPECT_EQ(published.helperStatus, u"Not installed"_s);
    EXPECT_TRUE(QDir(folder.filePath(u"units"_s)).isEmpty());
    EXPECT_FALSE(QFile::exists(resolver));
}

TEST_F(LocalHelperSetupTest, AStatusReadFailingDuringTheStartupWaitEndsTheStartingState)
{
    writeFile(u"fail-after-enable"_s, {}, 0644);
    EXPECT_FALSE(messageOf(setup.registerHelper(false, CancellationToken())).isEmpty());
    EXPECT_FALSE(startingUp);

    // systemctl answers again, and the helper's resolver is gone: the repair notice shows.
    QFile::remove(folder.filePath(u"fail-after-enable"_s));
    ::chmod(QFile::encodeName(folder.filePath(u"systemctl"_s)).constData(), 0755);
    QFile::remove(resolver);
    syncWait(refresh(this));
    EXPECT_EQ(published.helperStatus, u"Enabled"_s);
    EXPECT_TRUE(published.needsHelperRepair);
    EXPECT_EQ(published.systemNotice, LocalRoutingSystem::repairNotice);
}

TEST_F(LocalHelperSetupTest, HandsOverOnlyARecognizedResolver)
{
    EXPECT_EQ(
        messageOf(setup.registerHelper(true, CancellationToken())),
        u"The existing resolver is not a protected localhost configuration that KIV can safely transfer."_s);
    EXPECT_EQ(messageOf(setup.repairHelper(CancellationToken())),
              u"Enable KIV’s local-domain helper as an administrator first."_s);

    writeFile(u"test"_s, "nameserver 127.0.0.1\n", 0644);
    EXPECT_TRUE(messageOf(setup.registerHelper(false, CancellationToken()))
                    .startsWith(u"A localhost DNS configuration remains in "_s));
    syncWait(setup.registerHelper(true, CancellationToken()));
    EXPECT_TRUE(QFile::exists(folder.filePath(u"units/kiv-routing-helper-handover.service"_s)));
    EXPECT_EQ(syncWait(setup.status(CancellationToken())), HelperServiceStatus::enabled);
}

TEST_F(LocalHelperSetupTest, RepairsAStaleRegistrationOnlyOnceAndOnlyInTheApp)
{
    syncWait(setup.registerHelper(false, CancellationToken()));
    published.isSystemReady = false;
    writeFile(u"state-standard"_s,
              "Id=x.socket\nLoadState=loaded\nUnitFileState=enabled\n\nId=kiv-routing-helper.service\n"
              "ActiveState=failed\nResult=exit-code\nExecMainStatus=203\n",
              0644);
    EXPECT_FALSE(syncWait(setup.repairFailedHelperRegistrationIfNeeded(false, CancellationToken())));
    EXPECT_FALSE(setup.automaticRepairChecked());

    EXPECT_TRUE(syncWait(setup.repairFailedHelperRegistrationIfNeeded(true, CancellationToken())));
    EXPECT_EQ(published.helperStatus, u"Enabled"_s);
    EXPECT_TRUE(lastError.isEmpty());
    EXPECT_FALSE(syncWait(setup.repairFailedHelperRegistrationIfNeeded(true, CancellationToken())));
}

/// One repair from one state of the machine: what the administrator was asked to run, and what
/// the published status says afterwards (or the one sentence of the failure).
struct RepairCase
{
    const char *label;
    void (*prepare)(LocalHelperSetupTest &);
    QString failure;
    QStringList calls;
    QString statusAfter;
    bool resolverAfter;
};

void PrintTo(const RepairCase &c, std::ostream *out)
{
    *out << c.label;
}

class LocalHelperRepair : public LocalHelperSetupTest, public testing::WithParamInterface<RepairCase>
{};

TEST_P(LocalHelperRepair, FromEachState)
{
    const RepairCase &c = GetParam();
    c.prepare(*this);
    QFile::remove(folder.filePath(u"pkexec-calls"_s));

    EXPECT_EQ(messageOf(setup.repairHelper(CancellationToken())), c.failure);
    EXPECT_EQ(setupCalls(), c.calls);
    EXPECT_EQ(published.helperStatus, c.statusAfter);
    EXPECT_EQ(QFile::exists(resolver), c.resolverAfter);
    EXPECT_FALSE(published.needsHelperRepair);
    EXPECT_FALSE(startingUp) << "a repair never leaves the helper shown as starting";
    EXPECT_FALSE(setup.isRepairInProgress()) << "a later repair may run";
}

const QString notApproved = u"An administrator did not approve the change to KIV’s local-domain helper."_s;
const QString enableFirst = u"Enable KIV’s local-domain helper as an administrator first."_s;

INSTANTIATE_TEST_SUITE_P(
    States, LocalHelperRepair,
    testing::Values(
        RepairCase{"the standard helper lost its resolver",
                   [](LocalHelperSetupTest &test) {
                       syncWait(test.setup.registerHelper(false, CancellationToken()));
                       test.loseTheResolver();
                   },
                   {},
                   {u"uninstall standard"_s, u"install standard"_s},
                   u"Enabled"_s,
                   true},
        RepairCase{"the hand-over helper lost its resolver: it takes over again, not the standard one",
                   [](LocalHelperSetupTest &test) {
                       test.writeFile(u"test"_s, "nameserver 127.0.0.1\n", 0644);
                       test.writeFile(u"previous-resolver"_s, "nameserver 127.0.0.1\n", 0644);
                       syncWait(test.setup.registerHelper(true, CancellationToken()));
                       test.loseTheResolver();
                   },
                   {},
                   {u"uninstall handover"_s, u"install handover"_s},
                   u"Enabled"_s,
                   true},
        RepairCase{"systemd refuses the new registration once, as it may right after a removal",
                   [](LocalHelperSetupTest &test) {
                       syncWait(test.setup.registerHelper(false, CancellationToken()));
                       test.loseTheResolver();
                       test.writeFile(u"refuse-enable-once"_s, {}, 0644);
                   },
                   {},
                   {u"uninstall standard"_s, u"install standard"_s, u"install standard"_s},
                   u"Enabled"_s,
                   true},
        RepairCase{"the administrator dismisses the prompt for the new registration",
                   [](LocalHelperSetupTest &test) {
                       syncWait(test.setup.registerHelper(false, CancellationToken()));
                       test.loseTheResolver();
                       const QByteArray calls = test.folder.filePath(u"pkexec-calls"_s).toUtf8();
                       test.writeFile(u"pkexec"_s,
                                      "#!/bin/sh\necho \"$*\" >> '" + calls +
                                          "'\ncase \"$*\" in *' install '*) exit 126;; esac\n"
                                          "PKEXEC_UID=$(id -u) exec \"$@\"\n",
                                      0755);
                   },
                   notApproved,
                   {u"uninstall standard"_s, u"install standard"_s},
                   u"Not installed"_s,
                   false},
        RepairCase{"the old helper's resolver stays behind",
                   [](LocalHelperSetupTest &test) {
                       syncWait(test.setup.registerHelper(false, CancellationToken()));
                       test.writeFile(u"keep-resolver"_s, {}, 0644);
                   },
                   LocalHelperRegistration::resolverLeftMessage(),
                   {u"uninstall standard"_s},
                   u"Not installed"_s,
                   true},
        RepairCase{"installed but not yet approved",
                   [](LocalHelperSetupTest &test) {
                       test.writeFile(u"state-standard"_s,
                                      "Id=x.socket\nLoadState=loaded\nUnitFileState=disabled\n", 0644);
                       syncWait(LocalHelperSetupTest::refresh(&test));
                       ASSERT_TRUE(test.published.helperRegistered);
                   },
                   enableFirst,
                   {},
                   u"Needs administrator approval"_s,
                   false},
        RepairCase{
            "nothing registered", [](LocalHelperSetupTest &) {}, enableFirst, {}, u"Not installed"_s, false}),
    [](const testing::TestParamInfo<RepairCase> &info) {
        // The label up to its first comma or colon, its words joined: "the standard helper lost its
        // resolver" -> theStandardHelperLostItsResolver.
        std::string name;
        bool upper = false;
        for (const char letter : std::string_view(info.param.label)) {
            if (letter == ',' || letter == ':') {
                break;
            }
            if (std::isalnum(static_cast<unsigned char>(letter)) == 0) {
                upper = !name.empty();
                continue;
            }
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(letter))) : letter;
            upper = false;
        }
        return name;
    });

TEST_F(LocalHelperSetupTest, ARepairRefusedByPortsStillInUseNamesThem)
{
    syncWait(setup.registerHelper(false, CancellationToken()));
    loseTheResolver();
    // Something else answers on the web port once the helper has gone.
    const FileDescriptor web(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopbackAddress(ports.http);
    ASSERT_EQ(::bind(web.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(web.get(), SOMAXCONN), 0); // room for every probe's connection
    QFile::remove(folder.filePath(u"pkexec-calls"_s));

    const QString failure = messageOf(setup.repairHelper(CancellationToken()));
    EXPECT_TRUE(failure.startsWith(u"Loopback ports "_s + QString::number(ports.http) + u"/TCP"_s))
        << failure.toStdString();
    EXPECT_EQ(setupCalls(), QStringList{u"uninstall standard"_s}) << "no registration was attempted";
    EXPECT_EQ(published.helperStatus, u"Not installed"_s);
}

TEST_F(LocalHelperSetupTest, ASecondRepairWhileOneRunsReturnsAtOnce)
{
    syncWait(setup.registerHelper(false, CancellationToken()));
    loseTheResolver();
    QFile::remove(folder.filePath(u"pkexec-calls"_s));

    QCoro::Task<> first = setup.repairHelper(CancellationToken());
    ASSERT_TRUE(setup.isRepairInProgress());
    EXPECT_EQ(messageOf(setup.repairHelper(CancellationToken())), QString());
    EXPECT_TRUE(setup.isRepairInProgress()) << "the second call leaves the first one running";
    EXPECT_TRUE(setupCalls().isEmpty()) << "the second call asked for nothing";
    syncWait(std::move(first));

    EXPECT_FALSE(setup.isRepairInProgress());
    EXPECT_EQ(setupCalls(), (QStringList{u"uninstall standard"_s, u"install standard"_s}));
    EXPECT_EQ(published.helperStatus, u"Enabled"_s);
    EXPECT_FALSE(published.needsHelperRepair);
}

} // namespace
} // namespace kiv
