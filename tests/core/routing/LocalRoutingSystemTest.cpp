#include "core/routing/LocalRoutingSystem.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/FileDescriptor.h"
#include "core/routing/LocalRoutingStatus.h"
#include "core/routing/LoopbackAddress.h"
#include "fixtures/resolved/LocalhostResolverCases.h"
#include "support/ListeningUnixSocket.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using LocalRoutingSystem::Snapshot;

const QString unrecognizedIssue =
    u"The .test configuration in "_s + LocalRoutingSystem::resolverPath +
    u" is not a recognized localhost resolver. Review this file before enabling KIV’s "
    "local domains; KIV will leave it unchanged."_s;
const QString remainingIssue =
    u"A localhost DNS configuration remains in "_s + LocalRoutingSystem::resolverPath +
    u". Quitting a development app does not remove this file. KIV can back it up and "
    "restore it when you disable local domains."_s;

/// A loopback socket bound to a port the kernel chose; `listening` makes a TCP one accept.
FileDescriptor boundSocket(int type, quint16 &port, bool listening = false)
{
    FileDescriptor socket(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopbackAddress(0);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
    if (listening) {
        EXPECT_EQ(::listen(socket.get(), 4), 0);
    }
    return socket;
}

quint16 routingSystemFreePort(int type)
{
    quint16 port = 0;
    boundSocket(type, port); // closed again at once
    return port;
}

/// Writes `bytes` as the file at `path`, replacing what was there.
void writeResolver(const QString &path, const QByteArray &bytes)
{
    QFile::remove(path);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

TEST(LocalRoutingSystem, ReadsOnlyAProtectedResolverRecord)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
    QTemporaryDir folder;
    const test::ListeningUnixSocket resolved;
    const QString path = folder.filePath(u"test"_s);
    const uid_t me = ::geteuid();
    const QByteArray own = LocalRoutingSystem::resolverContents.toUtf8();
    const QByteArray localhost = "# another tool\n\n  nameserver 127.0.0.1   # local\n\n";
    QByteArray oversized = "nameserver 127.0.0.1\n#";
    oversized += QByteArray(4097 - oversized.size(), 'x');

    struct Case
    {
        const char *label;
        QByteArray bytes;
        QFile::Permissions permissions;
        uid_t owner;
        bool owned;
        bool recognized;
    };
    const auto shared = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    const Case cases[] = {
        {"the helper's own file", own, shared, me, true, false},
        {"own text, writable by others", own, shared | QFile::WriteOther, me, false, false},
        {"own text, another owner", own, shared, me + 1, false, false},
        {"plain localhost resolver", localhost, shared, me, false, true},
        {"plain localhost resolver, writable by group", localhost, shared | QFile::WriteGroup, me, false,
         false},
        {"4097 bytes", oversized, shared, me, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        writeResolver(path, c.bytes);
        ASSERT_TRUE(QFile::setPermissions(path, c.permissions));
        const Snapshot snapshot = LocalRoutingSystem::inspect(true, path, c.owner, {}, resolved.path());
        EXPECT_EQ(snapshot.ownsResolver, c.owned);
        EXPECT_EQ(snapshot.recognizesResolver, c.recognized);
        EXPECT_TRUE(snapshot.resolverExists);
        EXPECT_TRUE(snapshot.occupiedPorts.isEmpty()) << "the helper holds the ports itself";
    }

    QFile::remove(path);
    QFile target(folder.filePath(u"target"_s));
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    target.write(own);
    target.close();
    ASSERT_EQ(::symlink("target", QFile::encodeName(path).constData()), 0);
    const Snapshot linked = LocalRoutingSystem::inspect(true, path, me, {}, resolved.path());
    EXPECT_EQ(linked, (Snapshot{.ownsResolver = false, .recognizesResolver = false, .resolverExists = true}));
}

TEST(LocalRoutingSystem, JudgesAForeignResolverByTheHelpersRule)
{
    // The helper takes over exactly the files this side offers to hand over: both run this table.
    QTemporaryDir folder;
    const QString path = folder.filePath(u"test"_s);
    for (const test::LocalhostResolverCase &c : test::localhostResolverCases()) {
        SCOPED_TRACE(c.label);
        writeResolver(path, QByteArray::fromStdString(c.bytes));
        EXPECT_EQ(LocalRoutingSystem::recognizesExistingResolver(path, ::geteuid()), c.recognized);
    }
    writeResolver(path, LocalRoutingSystem::resolverContents.toUtf8());
    EXPECT_FALSE(LocalRoutingSystem::recognizesExistingResolver(path, ::geteuid())) << "the helper's own";
}

TEST(LocalRoutingSystem, SaysSoWhenSystemdResolvedDoesNotRun)
{
    QTemporaryDir folder;
    const QString own = folder.filePath(u"test"_s);
    writeResolver(own, LocalRoutingSystem::resolverContents.toUtf8());
    const test::ListeningUnixSocket running;
    EXPECT_TRUE(
        LocalRoutingSystem::inspect(true, own, ::geteuid(), {}, running.path()).resolverServiceRunning);
    // A socket file that nobody listens on any more is what a stopped resolved leaves behind.
    const QString stale = folder.filePath(u"stale"_s);
    {
        const test::ListeningUnixSocket stopped;
        ASSERT_EQ(::link(QFile::encodeName(stopped.path()).constData(), QFile::encodeName(stale).constData()),
                  0);
    }
    for (const QString &service : {folder.filePath(u"missing"_s), stale}) {
        SCOPED_TRACE(service.toStdString());
        const Snapshot snapshot =
            LocalRoutingSystem::inspect(true, folder.filePath(u"none"_s), ::geteuid(), {}, service);
        EXPECT_FALSE(snapshot.resolverServiceRunning);
        ASSERT_EQ(snapshot.issues(false).size(), 1);
        EXPECT_TRUE(
            snapshot.issues(false).front().startsWith(u"systemd-resolved is not running on this machine"_s));
        // The enabled helper changed nothing, as it should: no repair is offered.
        LocalRoutingStatus status = LocalRoutingStatus::fromSnapshot(HelperServiceStatus::enabled, snapshot);
        status.finish({}, snapshot);
        EXPECT_FALSE(status.needsHelperRepair);
        EXPECT_EQ(status.systemNotice, LocalRoutingSystem::resolverServiceNotice);
    }
}

TEST(LocalRoutingSystem, NamesWhatStandsInTheWayOfTheHelper)
{
    const Snapshot own{.ownsResolver = true, .resolverExists = true};
    const Snapshot recognized{.recognizesResolver = true, .resolverExists = true};
    const Snapshot custom{.resolverExists = true};
    const Snapshot busy{.occupiedPorts = {u"443/TCP"_s}};
    const Snapshot busier{.occupiedPorts = {u"80/TCP"_s, u"53/UDP"_s}};

    EXPECT_EQ(own.issues(false), QStringList());
    EXPECT_EQ(own.notice(false), std::nullopt);
    EXPECT_EQ(recognized.issues(false), QStringList{remainingIssue});
    EXPECT_EQ(recognized.issues(true), QStringList());
    EXPECT_EQ(recognized.notice(false), u"An existing .test configuration is ready to transfer."_s);
    EXPECT_EQ(custom.issues(true), QStringList{unrecognizedIssue});
    EXPECT_EQ(custom.notice(false), u"A custom .test configuration needs attention."_s);
    EXPECT_EQ(custom.notice(true), u"KIV’s local-domain helper needs repair."_s);
    EXPECT_EQ(busy.issues(false),
              QStringList{u"Loopback ports 443/TCP are already in use. Stop the app’s web or DNS "
                          "services, then check again. Some services keep running after their "
                          "menu bar app quits."_s});
    EXPECT_TRUE(
        busier.issues(false).front().startsWith(u"Loopback ports 80/TCP, 53/UDP are already in use."_s));
    EXPECT_EQ(busy.notice(false), u"Local web or DNS ports are in use."_s);
}

TEST(LocalRoutingSystem, FindsOtherProgramsOnTheLoopbackPorts)
{
    quint16 web = 0;
    const FileDescriptor listener = boundSocket(SOCK_STREAM, web, true);
    quint16 silent = 0;
    const FileDescriptor swallower = boundSocket(SOCK_DGRAM, silent); // reads nothing, answers nothing
    const quint16 freeTcp = routingSystemFreePort(SOCK_STREAM);

    EXPECT_EQ(LocalRoutingSystem::occupiedPorts(
                  {.http = freeTcp, .https = web, .dns = routingSystemFreePort(SOCK_STREAM)}),
              QStringList{QString::number(web) + u"/TCP"_s});
    const test::ListeningUnixSocket resolved;
    const Snapshot found =
        LocalRoutingSystem::inspect(false, u"/nonexistent/test"_s, ::geteuid(),
                                    {.http = web, .https = freeTcp, .dns = silent}, resolved.path());
    EXPECT_EQ(
        found.issues(false),
        QStringList{u"Loopback ports "_s + QString::number(web) + u"/TCP, "_s + QString::number(silent) +
                    u"/UDP are already in use. Stop the app’s web or DNS services, then check again. Some "
                    "services keep running after their menu bar app quits."_s});
    EXPECT_TRUE(LocalRoutingSystem::udpPortIsOccupied(silent)) << "silence is no proof the port is free";
    EXPECT_FALSE(LocalRoutingSystem::udpPortIsOccupied(routingSystemFreePort(SOCK_DGRAM)));
}

TEST(LocalRoutingStatus, DescribesTheTypicalSituations)
{
    using Readiness = LocalRoutingStatus::Readiness;
    const Snapshot nothing;
    const Snapshot own{.ownsResolver = true, .resolverExists = true};
    struct Case
    {
        const char *label;
        HelperServiceStatus status;
        Snapshot snapshot;
        Readiness readiness;
        QString helperStatus;
        bool ready;
        bool repair;
        std::optional<QString> notice;
    };
    const Readiness allWell{
        .probesPassed = true, .isRunning = true, .gatewayAlive = true, .stillEnabled = true};
    const Case cases[] = {
        {"not registered",
         HelperServiceStatus::notRegistered,
         nothing,
         {},
         u"Not installed"_s,
         false,
         false,
         std::nullopt},
        {"awaiting approval",
         HelperServiceStatus::requiresApproval,
         nothing,
         {},
         u"Needs administrator approval"_s,
         false,
         false,
         std::nullopt},
        {"ready", HelperServiceStatus::enabled, own, allWell, u"Enabled"_s, true, false, std::nullopt},
        {"own resolver missing",
         HelperServiceStatus::enabled,
         nothing,
         {},
         u"Enabled"_s,
         false,
         true,
         LocalRoutingSystem::repairNotice},
        {"a probe fails",
         HelperServiceStatus::enabled,
         own,
         {.isRunning = true, .gatewayAlive = true, .stillEnabled = true},
         u"Enabled"_s,
         false,
         true,
         LocalRoutingSystem::repairNotice},
        {"gateway stopped", HelperServiceStatus::enabled, own, {}, u"Enabled"_s, false, false, std::nullopt},
        {"starting",
         HelperServiceStatus::enabled,
         own,
         {.isRunning = true, .helperStartupInProgress = true},
         u"Starting"_s,
         false,
         false,
         LocalRoutingSystem::startingNotice},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        LocalRoutingStatus status = LocalRoutingStatus::fromSnapshot(c.status, c.snapshot);
        status.finish(c.readiness, c.snapshot);
        EXPECT_EQ(status.helperStatus, c.helperStatus);
        EXPECT_EQ(status.isSystemReady, c.ready);
        EXPECT_EQ(status.needsHelperRepair, c.repair);
        EXPECT_EQ(status.systemNotice, c.notice);
    }
    EXPECT_EQ(LocalRoutingStatus::helperStatusText(HelperServiceStatus::notFound, false, true),
              u"Helper is not bundled"_s);
    // Without systemd the helper cannot run at all: no advice to start it by hand.
    EXPECT_EQ(LocalRoutingStatus::helperStatusText(HelperServiceStatus::notRegistered, true, false),
              u"Not available: local domains need systemd, which does not run on this machine."_s);
    EXPECT_TRUE(LocalRoutingStatus::fromSnapshot(HelperServiceStatus::notRegistered,
                                                 {.recognizesResolver = true, .resolverExists = true})
                    .canReplaceRecognizedResolver);
}

} // namespace
} // namespace kiv
