#include "core/routing/LocalHelperRegistration.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/SyncWait.h"
#include "core/routing/LocalHelperService.h"
#include "support/HelperSetupStandIn.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using std::chrono::milliseconds;

QCoro::Task<> recordSleep(std::vector<milliseconds> *log, milliseconds duration)
{
    log->push_back(duration);
    co_return;
}

QCoro::Task<> failWith(int *attempts, int status)
{
    ++*attempts;
    throw HelperServiceError(status, u"Failed to enable unit."_s);
    co_return;
}

QCoro::Task<HelperServiceStatus> readyStatus(HelperServiceStatus status)
{
    co_return status;
}

struct RegistrationRun
{
    int attempts = 0;
    std::vector<milliseconds> sleeps;
    std::optional<HelperServiceStatus> result;
    std::optional<int> errorStatus;
};

RegistrationRun registerWhileFailing(bool retrying, int errorStatus, HelperServiceStatus status)
{
    RegistrationRun run;
    try {
        run.result = syncWait(LocalHelperRegistration::registerWithRetries(
            retrying, [&run, errorStatus] { return failWith(&run.attempts, errorStatus); },
            [status] { return readyStatus(status); },
            [&run](milliseconds d) { return recordSleep(&run.sleeps, d); }, CancellationToken()));
    } catch (const HelperServiceError &error) {
        run.errorStatus = error.status();
    }
    return run;
}

TEST(LocalHelperRegistration, PollsAfterAFailedAttemptAndRetriesOnlyAfterARepair)
{
    const std::vector<milliseconds> polls(4, milliseconds(100));

    const RegistrationRun plain = registerWhileFailing(false, 1, HelperServiceStatus::notRegistered);
    EXPECT_EQ(plain.attempts, 1);
    EXPECT_EQ(plain.sleeps, polls);
    EXPECT_EQ(plain.errorStatus, 1);

    const RegistrationRun repaired = registerWhileFailing(true, 1, HelperServiceStatus::notRegistered);
    EXPECT_EQ(repaired.attempts, 6);
    std::vector<milliseconds> expected;
    for (int retry = 1; retry <= 5; ++retry) {
        expected.insert(expected.end(), polls.begin(), polls.end());
        expected.push_back(milliseconds(250 * retry));
    }
    expected.insert(expected.end(), polls.begin(), polls.end());
    EXPECT_EQ(repaired.sleeps, expected);
    EXPECT_EQ(repaired.errorStatus, 1);

    const RegistrationRun lasting = registerWhileFailing(true, 5, HelperServiceStatus::notRegistered);
    EXPECT_EQ(lasting.attempts, 1) << "only a transient refusal is retried";

    const RegistrationRun accepted = registerWhileFailing(false, 1, HelperServiceStatus::requiresApproval);
    EXPECT_EQ(accepted.result, HelperServiceStatus::requiresApproval);
    EXPECT_TRUE(accepted.sleeps.empty());
    EXPECT_FALSE(accepted.errorStatus);
}

/// A stand-in for systemctl that logs each command line and prints a canned `show`, behind the
/// helper set-up and the pkexec stand-in.
class LocalHelperServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QDir(folder.path()).mkpath(u"units"_s);
        QDir(folder.path()).mkpath(u"run-systemd"_s);
        writeScript(u"systemctl"_s, "#!/bin/sh\necho \"systemctl $*\" >> '" + log.toUtf8() +
                                        "'\ncase \"$1\" in show) cat '" + showOutput.toUtf8() + "';; esac\n");
        writeScript(u"helper"_s, "#!/bin/sh\nexit 0\n");
        location.unitFolder = folder.filePath(u"units"_s);
        location.systemctl = folder.filePath(u"systemctl"_s);
        location.systemdRuntimeFolder = folder.filePath(u"run-systemd"_s);
        test::installHelperSetupStandIn(folder.path(), location, folder.filePath(u"helper"_s));
    }

    void writeScript(const QString &name, const QByteArray &text)
    {
        QFile file(folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void setShow(const QByteArray &output)
    {
        QFile file(showOutput);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(output);
    }

    LocalHelperService
    service(SystemdHelperUnits::Definition definition = SystemdHelperUnits::Definition::standard)
    {
        return LocalHelperService(SystemdHelperUnits(location, folder.filePath(u"helper"_s), 1000),
                                  definition, folder.filePath(u"helper"_s));
    }

    QTemporaryDir folder;
    QString log = folder.filePath(u"log"_s);
    QString showOutput = folder.filePath(u"show"_s);
    SystemdHelperUnits::Location location;
};

TEST_F(LocalHelperServiceTest, InstallsEnablesAndReadsTheUnits)
{
    setShow("Id=kiv-routing-helper-http.socket\nLoadState=not-found\nUnitFileState=\n\n"
            "Id=kiv-routing-helper.service\nLoadState=not-found\n");
    EXPECT_EQ(syncWait(service().status(CancellationToken())), HelperServiceStatus::notRegistered);
    QFile::remove(log);

    syncWait(service(SystemdHelperUnits::Definition::handover).registerUnits(CancellationToken()));
    const QStringList installed = QDir(location.unitFolder).entryList(QDir::Files);
    EXPECT_EQ(installed.size(), 5);
    QFile unit(location.unitFolder + u"/kiv-routing-helper-handover.service"_s);
    ASSERT_TRUE(unit.open(QIODevice::ReadOnly));
    EXPECT_TRUE(unit.readAll().contains("/helper\" --systemd --take-over-local-domains\n"));
    QFile commands(log);
    ASSERT_TRUE(commands.open(QIODevice::ReadOnly));
    EXPECT_EQ(commands.readAll(),
              "systemctl daemon-reload\n"
              "systemctl enable --now kiv-routing-helper-handover-http.socket "
              "kiv-routing-helper-handover-https.socket kiv-routing-helper-handover-dns-tcp.socket "
              "kiv-routing-helper-handover-dns-udp.socket\n");

    setShow(
        "Id=kiv-routing-helper-http.socket\nLoadState=loaded\nUnitFileState=enabled\nActiveState=active\n\n"
        "Id=kiv-routing-helper.service\nLoadState=loaded\nActiveState=failed\nResult=exit-code\n"
        "ExecMainStatus=203\n");
    EXPECT_EQ(syncWait(service().status(CancellationToken())), HelperServiceStatus::enabled);
    EXPECT_TRUE(syncWait(service().isStale(CancellationToken())));

    QDir(location.systemdRuntimeFolder).removeRecursively();
    EXPECT_EQ(syncWait(service().status(CancellationToken())), HelperServiceStatus::notRegistered)
        << "without systemd nothing is registered";
}

TEST_F(LocalHelperServiceTest, ApprovalEnablesTheRegisteredSocketsAgain)
{
    // Installed, then switched off by an administrator: the registration waits for approval.
    setShow("Id=kiv-routing-helper-http.socket\nLoadState=loaded\nUnitFileState=disabled\nActiveState="
            "inactive\n\n"
            "Id=kiv-routing-helper.service\nLoadState=loaded\nActiveState=inactive\n");
    EXPECT_EQ(syncWait(service().status(CancellationToken())), HelperServiceStatus::requiresApproval);
    QFile::remove(log);
    syncWait(service().approveUnits(CancellationToken()));
    QFile commands(log);
    ASSERT_TRUE(commands.open(QIODevice::ReadOnly));
    EXPECT_EQ(commands.readAll(),
              "systemctl enable --now kiv-routing-helper-http.socket kiv-routing-helper-https.socket "
              "kiv-routing-helper-dns-tcp.socket kiv-routing-helper-dns-udp.socket\n");
}

TEST_F(LocalHelperServiceTest, PassesTheServiceManagersRefusalOn)
{
    writeScript(u"systemctl"_s, "#!/bin/sh\necho 'Failed to enable unit: Access denied' >&2\nexit 1\n");
    try {
        syncWait(service().registerUnits(CancellationToken()));
        FAIL() << "the refusal must reach the caller";
    } catch (const HelperServiceError &error) {
        EXPECT_EQ(error.status(), 1);
        EXPECT_EQ(error.message(), u"Failed to enable unit: Access denied"_s);
        EXPECT_TRUE(LocalHelperRegistration::isTransientRemovalError(std::current_exception()));
    }
}

} // namespace
} // namespace kiv

namespace kiv {
namespace {

TEST(LocalHelperRegistration, RefusesARegistrationThatCannotWork)
{
    using LocalRoutingSystem::Snapshot;
    const Snapshot clear;
    const Snapshot recognized{.recognizesResolver = true, .resolverExists = true};
    const Snapshot busy{.occupiedPorts = {u"80/TCP"_s}};
    struct Case
    {
        const char *label;
        bool registered;
        bool standardPorts;
        Snapshot snapshot;
        bool replacing;
        std::optional<QString> refusal;
    };
    const Case cases[] = {
        {"nothing in the way", false, true, clear, false, std::nullopt},
        {"already registered", true, true, clear, false,
         u"KIV’s helper is already registered. Enable it as an administrator, or disable it before changing "
         "local-domain setup."_s},
        {"other ports", false, false, clear, false,
         u"The system helper requires KIV’s standard routing ports."_s},
        {"port 80 taken", false, true, busy, false, busy.issues(false).join(u"\n\n"_s)},
        {"recognized resolver, no hand-over", false, true, recognized, false,
         recognized.issues(false).front()},
        {"recognized resolver, hand-over", false, true, recognized, true, std::nullopt},
        {"hand-over without a resolver", false, true, clear, true,
         u"The existing resolver is not a protected localhost configuration that KIV can safely transfer."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(LocalHelperRegistration::registrationRefusal(c.registered, c.standardPorts, c.snapshot,
                                                               c.replacing),
                  c.refusal);
    }
    EXPECT_TRUE(busy.issues(false).front().contains(u"80/TCP"_s));
}

} // namespace
} // namespace kiv
