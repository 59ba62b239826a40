#include "platform/servicemanagement/HelperSetupCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using Change = SystemdHelperUnits::Change;
using Definition = SystemdHelperUnits::Definition;
using HelperSetupCommand::Request;

TEST(HelperSetupCommand, TakesExactlyAChangeWordAndADefinitionWord)
{
    struct Case
    {
        const char *label;
        QStringList arguments;
        std::optional<Request> request;
    };
    const Case cases[] = {
        {"install", {u"install"_s, u"standard"_s}, Request{Change::install, Definition::standard}},
        {"hand-over", {u"install"_s, u"handover"_s}, Request{Change::install, Definition::handover}},
        {"uninstall", {u"uninstall"_s, u"handover"_s}, Request{Change::uninstall, Definition::handover}},
        {"approve", {u"approve"_s, u"standard"_s}, Request{Change::approve, Definition::standard}},
        {"nothing", {}, std::nullopt},
        {"one word", {u"install"_s}, std::nullopt},
        {"other order", {u"standard"_s, u"install"_s}, std::nullopt},
        {"a path after the words", {u"install"_s, u"standard"_s, u"/tmp/units"_s}, std::nullopt},
        {"capitals", {u"Install"_s, u"standard"_s}, std::nullopt},
        {"an option", {u"--unit-folder=/tmp"_s, u"standard"_s}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(HelperSetupCommand::parse(c.arguments), c.request);
    }
}

TEST(HelperSetupCommand, RelaysForTheUserPkexecNamesAndNoInventedOne)
{
    struct Case
    {
        const char *label;
        QByteArray pkexecUid;
        std::optional<uid_t> user;
    };
    const Case cases[] = {
        {"started by root directly", QByteArray(), 4242},
        {"pkexec's caller", "65534", 65534},
        {"root through pkexec", "0", 0},
        {"empty", "", std::nullopt},
        {"not a number", "nobody", std::nullopt},
        {"signed", "-1", std::nullopt},
        {"trailing text", "0 ", std::nullopt},
        {"no such user", "3999999999", std::nullopt},
        {"too large", "99999999999", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(HelperSetupCommand::requestingUser(c.pkexecUid, 4242), c.user);
    }
}

/// A unit folder and a systemctl stand-in that logs its arguments.
class HelperSetupCommandRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QDir(folder.path()).mkpath(u"units"_s);
        write(u"systemctl"_s, "#!/bin/sh\necho \"$*\" >> '" + folder.filePath(u"log"_s).toUtf8() + "'\n",
              0755);
        write(u"kiv-routing-helper"_s, "#!/bin/sh\n", 0755);
        location.unitFolder = folder.filePath(u"units"_s);
        location.systemctl = folder.filePath(u"systemctl"_s);
        location.elevation.clear();
    }

    void write(const QString &name, const QByteArray &text, int mode)
    {
        QFile file(folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        ::chmod(QFile::encodeName(file.fileName()).constData(), mode_t(mode));
    }
    QString read(const QString &path) const
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QString helper() const
    {
        return HelperSetupCommand::helperBeside(folder.filePath(u"kiv-helper-setup"_s));
    }
    int run(const QStringList &arguments) const
    {
        return HelperSetupCommand::run(arguments, location, helper(), 1000);
    }

    QTemporaryDir folder;
    SystemdHelperUnits::Location location;
};

TEST_F(HelperSetupCommandRun, WritesTheRenderedUnitsEnablesThemAndTakesThemAwayAgain)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the set-up runs as root only";
    }
    ASSERT_EQ(helper(), folder.filePath(u"kiv-routing-helper"_s));
    ASSERT_EQ(run({u"install"_s, u"handover"_s}), 0);
    const SystemdHelperUnits units(location, helper(), 1000);
    const QList<SystemdHelperUnits::UnitFile> expected = units.unitFiles(Definition::handover);
    EXPECT_EQ(QDir(location.unitFolder).entryList(QDir::Files).size(), expected.size());
    for (const SystemdHelperUnits::UnitFile &file : expected) {
        SCOPED_TRACE(file.name.toStdString());
        const QString path = location.unitFolder + u"/"_s + file.name;
        EXPECT_EQ(read(path), file.contents);
        struct stat status
        {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0644u);
    }
    const QString sockets = units.socketUnits(Definition::handover).join(u" "_s);
    EXPECT_EQ(read(folder.filePath(u"log"_s)), u"daemon-reload\nenable --now "_s + sockets + u"\n"_s);

    QFile::remove(folder.filePath(u"log"_s));
    ASSERT_EQ(run({u"uninstall"_s, u"handover"_s}), 0);
    EXPECT_TRUE(QDir(location.unitFolder).entryList(QDir::Files).isEmpty());
    EXPECT_EQ(read(folder.filePath(u"log"_s)),
              u"disable --now "_s + sockets + u" kiv-routing-helper-handover.service\ndaemon-reload\n"_s);
}

TEST_F(HelperSetupCommandRun, RefusesAHelperAnotherUserCouldReplaceAndWordsItDoesNotTake)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the set-up runs as root only";
    }
    EXPECT_EQ(run({u"install"_s, u"standard"_s, u"extra"_s}), 64);
    ::chmod(QFile::encodeName(helper()).constData(), 0777);
    EXPECT_EQ(run({u"install"_s, u"standard"_s}), 1);
    EXPECT_TRUE(QDir(location.unitFolder).entryList(QDir::Files).isEmpty());
    EXPECT_EQ(read(folder.filePath(u"log"_s)), QString()) << "systemd was never touched";

    // A failing step is reported, and nothing more is run after it.
    ::chmod(QFile::encodeName(helper()).constData(), 0755);
    write(u"systemctl"_s,
          "#!/bin/sh\necho \"$*\" >> '" + folder.filePath(u"log"_s).toUtf8() +
              "'\necho 'Failed to reload daemon: Access denied' >&2\nexit 1\n",
          0755);
    EXPECT_EQ(run({u"install"_s, u"standard"_s}), 1);
    EXPECT_EQ(read(folder.filePath(u"log"_s)), u"daemon-reload\n"_s);
}

TEST_F(HelperSetupCommandRun, ChangesNothingWhenNotRunAsRoot)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    EXPECT_EQ(run({u"install"_s, u"standard"_s}), 77);
    EXPECT_TRUE(QDir(location.unitFolder).entryList(QDir::Files).isEmpty());
    EXPECT_EQ(read(folder.filePath(u"log"_s)), QString());
}

} // namespace
} // namespace kiv
