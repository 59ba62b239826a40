#include "platform/servicemanagement/HelperSetupCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/trust/SystemTrustStore.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using Change = SystemdHelperUnits::Change;
using Definition = SystemdHelperUnits::Definition;
using HelperSetupCommand::Request;
using HelperSetupCommand::TrustRequest;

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

TEST(HelperSetupCommand, TakesTheCertificateStoreVerbsTheAppSpells)
{
    using enum TrustRequest::Change;
    struct Case
    {
        const char *label;
        QStringList arguments;
        std::optional<TrustRequest> request;
    };
    const Case cases[] = {
        {"add as the app asks", SystemTrustStore::addArguments(u"/home/a/rootCA.pem"_s),
         TrustRequest{add, u"/home/a/rootCA.pem"_s}},
        {"remove as the app asks", SystemTrustStore::removeArguments(), TrustRequest{remove, QString()}},
        {"a relative path", {u"trust-authority"_s, u"rootCA.pem"_s}, std::nullopt},
        {"an option for a path", {u"trust-authority"_s, u"--fresh"_s}, std::nullopt},
        {"no path", {u"trust-authority"_s}, std::nullopt},
        {"two paths", {u"trust-authority"_s, u"/a.pem"_s, u"/b.pem"_s}, std::nullopt},
        {"remove with a path", {u"untrust-authority"_s, u"/etc/ssl/certs/x.pem"_s}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(HelperSetupCommand::parseTrust(c.arguments), c.request);
        EXPECT_EQ(HelperSetupCommand::parse(c.arguments), std::nullopt);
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
        QDir(folder.path()).mkpath(u"certificates"_s);
        write(u"update-ca-certificates"_s,
              "#!/bin/sh\necho \"update $*\" >> '" + folder.filePath(u"log"_s).toUtf8() + "'\n", 0755);
        trust.certificateFolder = folder.filePath(u"certificates"_s);
        trust.update = folder.filePath(u"update-ca-certificates"_s);
        trust.elevation.clear();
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
        return HelperSetupCommand::run(arguments, location, trust, helper(), 1000);
    }
    QStringList placedCertificates() const
    {
        return QDir(trust.certificateFolder).entryList(QDir::Files | QDir::System | QDir::Hidden);
    }

    QTemporaryDir folder;
    SystemdHelperUnits::Location location;
    SystemTrustStore::Location trust;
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
        struct stat status = {};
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

TEST_F(HelperSetupCommandRun, ReplacesALinkLeftAtAUnitsNameInsteadOfWritingThroughIt)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the set-up runs as root only";
    }
    const SystemdHelperUnits units(location, helper(), 1000);
    const SystemdHelperUnits::UnitFile first = units.unitFiles(Definition::handover).front();
    const QString victim = folder.filePath(u"victim"_s);
    write(u"victim"_s, "keep me", 0644);
    const QString unit = location.unitFolder + u"/"_s + first.name;
    ASSERT_TRUE(QFile::link(victim, unit));

    ASSERT_EQ(run({u"install"_s, u"handover"_s}), 0);
    EXPECT_FALSE(QFileInfo(unit).isSymLink());
    EXPECT_EQ(read(unit), first.contents);
    EXPECT_EQ(read(victim), u"keep me"_s);
    EXPECT_EQ(QDir(location.unitFolder).entryList(QDir::Files | QDir::Hidden).size(),
              units.unitFiles(Definition::handover).size())
        << "no temporary file is left behind";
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
    // Asked for, the usage is an answer that needs no root.
    EXPECT_EQ(run({u"--help"_s}), 0);
    write(u"rootCA.pem"_s, "-----BEGIN CERTIFICATE-----\n", 0644);
    EXPECT_EQ(run(SystemTrustStore::addArguments(folder.filePath(u"rootCA.pem"_s))), 77);
    EXPECT_EQ(run(SystemTrustStore::removeArguments()), 77);
    EXPECT_TRUE(placedCertificates().isEmpty());
    EXPECT_EQ(read(folder.filePath(u"log"_s)), QString());
}

/// An authority and a leaf certificate made by openssl, readable by nobody, the user who asks.
class HelperSetupTrustRun : public HelperSetupCommandRun
{
protected:
    static constexpr uid_t asker = 65534;

    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the set-up runs as root only";
        }
        HelperSetupCommandRun::SetUp();
        ::chmod(QFile::encodeName(folder.path()).constData(), 0755);
        write(u"openssl.cnf"_s,
              "[req]\ndistinguished_name = name\n[name]\n"
              "[authority]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
              "[leaf]\nbasicConstraints = critical, CA:FALSE\n",
              0644);
        authority = make(u"authority"_s);
        leaf = make(u"leaf"_s);
        key = read(folder.filePath(u"authority.key"_s)).toUtf8();
        ASSERT_FALSE(authority.isEmpty());
        ASSERT_FALSE(leaf.isEmpty());
    }

    QByteArray make(const QString &extensions)
    {
        QProcess openssl;
        openssl.start(u"openssl"_s,
                      {u"req"_s, u"-x509"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s,
                       u"ec_paramgen_curve:P-256"_s, u"-nodes"_s, u"-subj"_s, u"/CN="_s + extensions,
                       u"-days"_s, u"2"_s, u"-config"_s, folder.filePath(u"openssl.cnf"_s), u"-extensions"_s,
                       extensions, u"-keyout"_s, folder.filePath(extensions + u".key"_s), u"-out"_s,
                       folder.filePath(extensions + u".pem"_s)});
        openssl.waitForFinished(20'000);
        return read(folder.filePath(extensions + u".pem"_s)).toUtf8();
    }

    /// The sentence the change fails with, or empty when it succeeds.
    QString change(const TrustRequest &request)
    {
        try {
            HelperSetupCommand::performTrust(request, SystemTrustStore(trust), asker);
        } catch (const std::runtime_error &error) {
            return QString::fromStdString(error.what());
        }
        return QString();
    }

    QString placed() const { return SystemTrustStore(trust).certificatePath(); }

    QByteArray authority;
    QByteArray leaf;
    QByteArray key;
};

TEST_F(HelperSetupTrustRun, PlacesOnlyOneAuthorityTheAskingUserCouldRead)
{
    const QString given = folder.filePath(u"given.pem"_s);
    const QString victim = folder.filePath(u"victim"_s);
    QByteArray large = authority + "# ";
    large += QByteArray(100'000 - large.size(), 'x');
    enum class Setting
    {
        plain,
        privateToRoot,     ///< mode 0600: root could read it, the asking user could not
        givenIsLink,       ///< the named file is a link to an authority
        linkAtDestination, ///< the store's file name is a link to another file
    };
    struct Case
    {
        const char *label;
        QByteArray bytes;
        Setting setting;
        QString refusal; ///< empty: placed
    };
    const Case cases[] = {
        {"not a certificate", key, Setting::plain, given + u" holds no PEM certificate."_s},
        {"garbage inside the markers", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         Setting::plain, given + u" holds no PEM certificate."_s},
        {"two certificates", authority + leaf, Setting::plain,
         given + u" holds more than one certificate."_s},
        {"an authority with its key", key + authority, Setting::plain,
         given + u" holds more than the authority's certificate."_s},
        {"a leaf certificate", leaf, Setting::plain, given + u" is not a certificate authority."_s},
        {"100,000 bytes", large, Setting::plain,
         given + u" is too large for a certificate (100,000 bytes or more)."_s},
        {"a file only root may read", authority, Setting::privateToRoot,
         u"KIV could not read "_s + given + u": Permission denied."_s},
        {"a link for the file", authority, Setting::givenIsLink,
         u"KIV could not read "_s + given + u": Too many levels of symbolic links."_s},
        {"a link at the destination", authority, Setting::linkAtDestination, QString()},
        {"an authority after comments", "# KIV's authority\n" + authority, Setting::plain, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(given);
        QFile::remove(placed());
        QFile::remove(folder.filePath(u"log"_s));
        write(u"victim"_s, "left alone\n", 0644);
        if (c.setting == Setting::givenIsLink) {
            write(u"target.pem"_s, c.bytes, 0644);
            QFile::link(folder.filePath(u"target.pem"_s), given);
        } else {
            write(u"given.pem"_s, c.bytes, c.setting == Setting::privateToRoot ? 0600 : 0644);
        }
        if (c.setting == Setting::linkAtDestination) {
            QFile::link(victim, placed());
        }

        EXPECT_EQ(change(TrustRequest{TrustRequest::Change::add, given}), c.refusal);
        EXPECT_EQ(read(victim), u"left alone\n"_s);
        if (!c.refusal.isEmpty()) {
            EXPECT_EQ(placedCertificates(), c.setting == Setting::linkAtDestination
                                                ? QStringList{SystemTrustStore::certificateFileName()}
                                                : QStringList());
            EXPECT_EQ(read(folder.filePath(u"log"_s)), QString()) << "the bundle is left as it was";
            continue;
        }
        EXPECT_EQ(placedCertificates(), QStringList{SystemTrustStore::certificateFileName()})
            << "no temporary file stays";
        EXPECT_EQ(read(placed()).toUtf8(), authority) << "the certificate alone, written anew";
        struct stat status = {};
        ASSERT_EQ(::lstat(QFile::encodeName(placed()).constData(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0644u);
        EXPECT_EQ(status.st_uid, 0u);
        EXPECT_EQ(read(folder.filePath(u"log"_s)), u"update \n"_s);
    }
}

TEST_F(HelperSetupTrustRun, RemovesOnlyItsOwnFileAndRebuildsTheBundle)
{
    write(u"certificates/other.crt"_s, authority, 0644);
    write(u"given.pem"_s, authority, 0644);
    ASSERT_EQ(run(SystemTrustStore::addArguments(folder.filePath(u"given.pem"_s))), 0);
    ASSERT_TRUE(QFile::exists(placed()));

    QFile::remove(folder.filePath(u"log"_s));
    EXPECT_EQ(run(SystemTrustStore::removeArguments()), 0);
    EXPECT_EQ(placedCertificates(), QStringList{u"other.crt"_s});
    EXPECT_EQ(run(SystemTrustStore::removeArguments()), 0) << "nothing left to remove";
    EXPECT_EQ(read(folder.filePath(u"log"_s)), u"update --fresh\nupdate --fresh\n"_s);

    // A link in its place goes; what it points to stays.
    QFile::link(folder.filePath(u"given.pem"_s), placed());
    EXPECT_EQ(run(SystemTrustStore::removeArguments()), 0);
    EXPECT_TRUE(placedCertificates().contains(u"other.crt"_s));
    EXPECT_FALSE(QFileInfo(placed()).isSymLink());
    EXPECT_EQ(read(folder.filePath(u"given.pem"_s)).toUtf8(), authority);

    // A failing rebuild is reported.
    write(u"update-ca-certificates"_s, "#!/bin/sh\necho 'cannot write /etc/ssl/certs' >&2\nexit 1\n", 0755);
    EXPECT_EQ(change(TrustRequest{TrustRequest::Change::remove, QString()}),
              u"cannot write /etc/ssl/certs"_s);
}

} // namespace
} // namespace kiv
