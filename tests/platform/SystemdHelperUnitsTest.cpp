#include "platform/servicemanagement/SystemdHelperUnits.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using Definition = SystemdHelperUnits::Definition;

TEST(SystemdHelperUnits, DeclaresTheFourNamedSocketsOfTheHelper)
{
    const SystemdHelperUnits units({}, u"/opt/kiv/bin/kiv-routing-helper"_s, 1000);
    const QList<SystemdHelperUnits::UnitFile> files = units.unitFiles(Definition::standard);
    ASSERT_EQ(files.size(), 5);
    EXPECT_EQ(files[0].name, u"kiv-routing-helper.service"_s);
    EXPECT_TRUE(files[0].contents.contains(u"ExecStart=/opt/kiv/bin/kiv-routing-helper --launchd\n"_s));
    EXPECT_TRUE(files[0].contents.contains(u"Environment=KIV_ROUTING_UID=1000\n"_s));
    struct Case
    {
        QString name;
        QString listen;
        QString descriptor;
    };
    const Case cases[] = {
        {u"kiv-routing-helper-http.socket"_s, u"ListenStream=127.0.0.1:80"_s, u"HTTP"_s},
        {u"kiv-routing-helper-https.socket"_s, u"ListenStream=127.0.0.1:443"_s, u"HTTPS"_s},
        {u"kiv-routing-helper-dns-tcp.socket"_s, u"ListenStream=127.0.0.1:53"_s, u"DNSTCP"_s},
        {u"kiv-routing-helper-dns-udp.socket"_s, u"ListenDatagram=127.0.0.1:53"_s, u"DNSUDP"_s},
    };
    for (qsizetype index = 0; index < 4; ++index) {
        const Case &c = cases[index];
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(files[index + 1].name, c.name);
        EXPECT_TRUE(files[index + 1].contents.contains(c.listen + u"\n"_s));
        EXPECT_TRUE(files[index + 1].contents.contains(u"FileDescriptorName="_s + c.descriptor + u"\n"_s));
        EXPECT_TRUE(files[index + 1].contents.contains(u"Service=kiv-routing-helper.service\n"_s));
    }
}

TEST(SystemdHelperUnits, RunsEveryPrivilegedStepThroughTheElevation)
{
    const SystemdHelperUnits units({}, u"/opt/kiv/bin/kiv-routing-helper"_s, 1000);
    const QList<SystemdHelperUnits::Command> commands =
        units.registerCommands(Definition::standard, u"/tmp/x"_s);
    ASSERT_EQ(commands.size(), 3);
    for (const SystemdHelperUnits::Command &command : commands) {
        EXPECT_EQ(command.program, u"/usr/bin/pkexec"_s);
    }
    EXPECT_EQ(commands[0].arguments.mid(0, 5),
              (QStringList{u"/usr/bin/install"_s, u"-m"_s, u"0644"_s, u"-t"_s, u"/etc/systemd/system"_s}));
    EXPECT_EQ(commands[2].arguments.mid(0, 3),
              (QStringList{u"/usr/bin/systemctl"_s, u"enable"_s, u"--now"_s}));
    EXPECT_EQ(units.unregisterCommands(Definition::handover)[1].arguments.last(),
              u"/etc/systemd/system/kiv-routing-helper-handover-dns-udp.socket"_s);
}

TEST(SystemdHelperUnits, ReadsTheRegistrationFromSystemctlShow)
{
    struct Case
    {
        const char *label;
        QString output;
        HelperServiceStatus status;
        bool stale;
    };
    const QString serviceOk = u"\n\nId=kiv-routing-helper.service\nLoadState=loaded\nActiveState=active\n"
                              "Result=success\nExecMainStatus=0\n"_s;
    const Case cases[] = {
        {"not installed", u"Id=kiv-routing-helper-http.socket\nLoadState=not-found\nUnitFileState=\n"_s,
         HelperServiceStatus::notRegistered, false},
        {"enabled",
         u"Id=kiv-routing-helper-http.socket\nLoadState=loaded\nUnitFileState=enabled\n"_s + serviceOk,
         HelperServiceStatus::enabled, false},
        {"installed, not enabled",
         u"Id=kiv-routing-helper-http.socket\nLoadState=loaded\nUnitFileState=disabled\n"_s + serviceOk,
         HelperServiceStatus::requiresApproval, false},
        {"program moved",
         u"Id=kiv-routing-helper-http.socket\nLoadState=loaded\nUnitFileState=enabled\n\n"
         "Id=kiv-routing-helper.service\nLoadState=loaded\nActiveState=failed\nResult=exit-code\nExecMainStatus=203\n"_s,
         HelperServiceStatus::enabled, true},
        {"failed for another reason",
         u"Id=kiv-routing-helper-http.socket\nLoadState=loaded\nUnitFileState=enabled\n\n"
         "Id=kiv-routing-helper.service\nLoadState=loaded\nActiveState=failed\nResult=exit-code\nExecMainStatus=78\n"_s,
         HelperServiceStatus::enabled, false},
        {"empty", QString(), HelperServiceStatus::notRegistered, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(SystemdHelperUnits::statusFromShow(c.output), c.status);
        EXPECT_EQ(SystemdHelperUnits::isStaleRegistration(c.output), c.stale);
    }
}

} // namespace
} // namespace kiv
