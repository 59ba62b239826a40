#include "platform/servicemanagement/SystemdHelperUnits.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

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
    EXPECT_TRUE(files[0].contents.contains(u"ExecStart=\"/opt/kiv/bin/kiv-routing-helper\" --systemd\n"_s));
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

// systemd itself reads the rendered units: a space would split the path, and systemd expands
// `%` there (but not `$`).
TEST(SystemdHelperUnits, NamesTheHelperAsOneLiteralWordOfTheCommandLine)
{
    QTemporaryDir root;
    const QString folder = root.filePath(u"K I V/100%/$HOME"_s);
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString helper = folder + u"/kiv-routing-helper"_s;
    ASSERT_TRUE(QFile::copy(u"/bin/true"_s, helper));
    ASSERT_EQ(::chmod(QFile::encodeName(helper).constData(), 0755), 0);
    const QString units = root.filePath(u"units"_s);
    ASSERT_TRUE(QDir().mkpath(units));
    for (const Definition definition : {Definition::standard, Definition::handover}) {
        SCOPED_TRACE(definition == Definition::standard ? "standard" : "handover");
        QStringList written;
        for (const SystemdHelperUnits::UnitFile &file :
             SystemdHelperUnits({}, helper, 1000).unitFiles(definition)) {
            QFile unit(units + u'/' + file.name);
            ASSERT_TRUE(unit.open(QIODevice::WriteOnly));
            unit.write(file.contents.toUtf8());
            written << unit.fileName();
        }
        QProcess verify;
        verify.setProcessChannelMode(QProcess::MergedChannels);
        verify.start(u"systemd-analyze"_s, QStringList{u"verify"_s, u"--man=no"_s} + written);
        ASSERT_TRUE(verify.waitForFinished(60'000));
        const QString report = QString::fromUtf8(verify.readAll());
        EXPECT_EQ(verify.exitCode(), 0) << report.toStdString();
        EXPECT_FALSE(report.contains(u"not executable"_s)) << report.toStdString();
    }
}

TEST(SystemdHelperUnits, RefusesAHelperPathSystemdCannotRun)
{
    for (const QString &path : {u"kiv/kiv-routing-helper"_s, u"/opt/\"kiv\"/kiv-routing-helper"_s,
                                u"/opt/kiv's/kiv-routing-helper"_s, u"/opt/a\\b/kiv-routing-helper"_s,
                                u"/opt/a\tb/kiv-routing-helper"_s}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(
            SystemdHelperUnits({}, path, 1000).programRefusal(),
            u"KIV’s routing helper cannot be registered from "_s + path +
                u": a service needs an absolute path without control characters, quotes or backslashes."_s);
    }
}

TEST(SystemdHelperUnits, RefusesAHelperThatAnotherUserCouldReplace)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can make the root-owned files this test needs";
    }
    constexpr uid_t nobody = 65534;
    QTemporaryDir root; // root's own, below the sticky /tmp
    const QString folder = root.filePath(u"kiv"_s);
    const QString helper = folder + u"/kiv-routing-helper"_s;
    const auto prepare = [&](mode_t folderMode, uid_t folderOwner, mode_t helperMode, uid_t helperOwner) {
        QDir(root.path()).mkpath(u"kiv"_s);
        QFile file(helper);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        ASSERT_EQ(::chown(QFile::encodeName(helper).constData(), helperOwner, 0), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(helper).constData(), helperMode), 0);
        ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), folderOwner, 0), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), folderMode), 0);
    };
    struct Case
    {
        const char *label;
        mode_t folderMode;
        uid_t folderOwner;
        mode_t helperMode;
        uid_t helperOwner;
        std::optional<QString> replaceable; // the place named in the refusal
    };
    const Case cases[] = {
        {"root's folder and program", 0755, 0, 0755, 0, std::nullopt},
        {"a sticky shared folder, program of root", 01777, 0, 0755, 0, std::nullopt},
        {"a folder everyone may write", 0777, 0, 0755, 0, folder},
        {"a folder the group may write", 0775, 0, 0755, 0, folder},
        {"a folder of another user", 0755, nobody, 0755, 0, folder},
        {"a sticky shared folder, program of another user", 01777, 0, 0755, nobody, helper},
        {"a program everyone may write", 0755, 0, 0757, 0, helper},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        prepare(c.folderMode, c.folderOwner, c.helperMode, c.helperOwner);
        const std::optional<QString> refusal = SystemdHelperUnits({}, helper, 1000).programRefusal();
        EXPECT_EQ(refusal.has_value(), c.replaceable.has_value())
            << refusal.value_or(QString()).toStdString();
        if (refusal && c.replaceable) {
            EXPECT_EQ(*refusal, u"KIV will not register its routing helper to run as root: "_s +
                                    *c.replaceable +
                                    u" can be changed by a user other than root. Install KIV in a folder "
                                    "that only root can write."_s);
        }
    }

    // A link from a folder that another user controls is judged, and registered, by its target.
    prepare(0755, 0, 0755, 0);
    const QString userFolder = root.filePath(u"user"_s);
    QDir(root.path()).mkpath(u"user"_s);
    ASSERT_EQ(::chown(QFile::encodeName(userFolder).constData(), nobody, 0), 0);
    ASSERT_TRUE(QFile::link(helper, userFolder + u"/helper"_s));
    const SystemdHelperUnits linked({}, userFolder + u"/helper"_s, 1000);
    EXPECT_EQ(linked.programRefusal(), std::nullopt);
    EXPECT_TRUE(
        linked.unitFiles(Definition::standard)[0].contents.contains(u"ExecStart=\""_s + helper + u"\" "_s));

    EXPECT_EQ(SystemdHelperUnits({}, root.filePath(u"missing"_s), 1000).programRefusal(),
              u"KIV’s routing helper is missing: "_s + root.filePath(u"missing"_s) + u" does not exist."_s);
    EXPECT_TRUE(SystemdHelperUnits({}, u"kiv-routing-helper"_s, 1000).programRefusal().has_value());
}

TEST(SystemdHelperUnits, AsksForTheAdministratorOnlyThroughTheFixedSetupWords)
{
    SystemdHelperUnits::Location location;
    location.setupProgram = u"/opt/kiv/bin/kiv-helper-setup"_s;
    const SystemdHelperUnits units(location, u"/opt/kiv/bin/kiv-routing-helper"_s, 1000);
    EXPECT_EQ(units.setupCommand(SystemdHelperUnits::Change::install, Definition::handover),
              (SystemdHelperUnits::Command{
                  u"/usr/bin/pkexec"_s, {u"/opt/kiv/bin/kiv-helper-setup"_s, u"install"_s, u"handover"_s}}));
    location.elevation.clear();
    const SystemdHelperUnits asRoot(location, u"/opt/kiv/bin/kiv-routing-helper"_s, 0);
    EXPECT_EQ(
        asRoot.setupCommand(SystemdHelperUnits::Change::uninstall, Definition::standard),
        (SystemdHelperUnits::Command{u"/opt/kiv/bin/kiv-helper-setup"_s, {u"uninstall"_s, u"standard"_s}}));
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
