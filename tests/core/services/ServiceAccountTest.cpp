#include "core/services/processes/ServiceAccount.h"

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(ServiceAccount, RootHandsEveryServerToTheAccountAndAnOrdinaryUserNone)
{
    const ServiceAccount::Identity account{.name = ServiceAccount::name, .uid = 4242, .gid = 4343};
    for (const ServiceKind kind : allServiceKinds()) {
        SCOPED_TRACE(rawValue(kind).toStdString());
        EXPECT_EQ(ServiceAccount::required(kind, 1000, account), std::nullopt);
        EXPECT_EQ(ServiceAccount::required(kind, 0, account), account);
    }
}

TEST(ServiceAccount, RootWithoutTheAccountIsToldHowToCreateIt)
{
    EXPECT_EQ(ServiceAccount::required(ServiceKind::memcached, 1000, std::nullopt), std::nullopt);
    const ServiceAccount::Identity rootItself{.name = ServiceAccount::name, .uid = 0, .gid = 0};
    for (const std::optional<ServiceAccount::Identity> &account :
         {std::optional<ServiceAccount::Identity>(), std::optional(rootItself)}) {
        try {
            ServiceAccount::required(ServiceKind::memcached, 0, account);
            ADD_FAILURE() << "root without an unprivileged account was not refused";
        } catch (const KIVError &refusal) {
            EXPECT_EQ(refusal.message(),
                      u"Memcached never runs as root, so start KIV as an ordinary user or create its "
                      u"account with “adduser --system --group --no-create-home kiv-services”."_s);
        }
    }
}

// A server run as the account keeps its process ID file where that account may write; its
// command line names no user of its own (KIV changes the user itself); others' stay as they are.
TEST(ServiceAccount, MovesTheProcessIDFileWhereTheAccountMayWrite)
{
    const QString sockets = u"/run/user/0/kiv-1A2B3C4D"_s;
    struct Case
    {
        ServiceKind kind;
        QStringList arguments;
        QStringList expected;
    };
    const Case cases[] = {
        {ServiceKind::mariaDB,
         {u"--datadir=/d"_s, u"--pid-file=/root/KIV/services/x/server.pid"_s},
         {u"--datadir=/d"_s, u"--pid-file="_s + sockets + u"/server.pid"_s}},
        {ServiceKind::memcached, {u"-p"_s, u"4000"_s}, {u"-p"_s, u"4000"_s}},
        {ServiceKind::postgresql, {u"-D"_s, u"/d"_s}, {u"-D"_s, u"/d"_s}},
        {ServiceKind::redis, {u"--port"_s, u"4000"_s}, {u"--port"_s, u"4000"_s}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(rawValue(c.kind).toStdString());
        EXPECT_EQ(ServiceAccount::serverArguments(c.kind, c.arguments, sockets), c.expected);
    }
}

TEST(ServiceAccount, RunsACommandThroughSetprivWithTheAccountsOwnIdentity)
{
    const ServiceAccount::Identity account{.name = ServiceAccount::name, .uid = 4242, .gid = 4343};
    const ServiceAccount::Command command = ServiceAccount::runAs(
        account, {.executable = u"/opt/pg/bin/postgres"_s,
                  .arguments = {u"-D"_s, u"data"_s},
                  .environment = {{u"HOME"_s, u"/root"_s}, {u"LD_LIBRARY_PATH"_s, u"/opt/pg/lib"_s}}});
    EXPECT_EQ(command.executable, u"/usr/bin/setpriv"_s);
    EXPECT_EQ(command.arguments,
              (QStringList{u"--reuid=4242"_s, u"--regid=4343"_s, u"--init-groups"_s, u"--reset-env"_s,
                           u"--"_s, u"/usr/bin/env"_s, u"LD_LIBRARY_PATH=/opt/pg/lib"_s,
                           u"/opt/pg/bin/postgres"_s, u"-D"_s, u"data"_s}));
}

} // namespace
} // namespace kiv
