// A Debian security update of what the packaged KIV runs: the real app, placed beside the real
// kiv-dev-origin as the Debian package places them, installs Debian's PHP through it, and the host
// sees the installed packages through a dpkg database of the test's own. Security updates keep
// the upstream version and change only Debian's revision, so the version KIV shows stays the same:
// apt touching other packages offers nothing, while PHP's packages at "~deb12u2" instead of
// "~deb12u1" are offered as another package of the same PHP, and updating installs the one packed
// from them.
#include <unistd.h>

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/AppUnderTest.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

class PackageHostDebianUpdate : public testing::Test
{
protected:
    void SetUp() override
    {
        for (const char *program :
             {"/usr/bin/php8.2", "/usr/sbin/php-fpm8.2", "/usr/bin/dpkg-query", "/usr/bin/node"}) {
            if (!QFileInfo(QString::fromLatin1(program)).isExecutable()) {
                GTEST_SKIP() << program << " is not installed";
            }
        }
        QFile machine(u"/var/lib/dpkg/status"_s);
        ASSERT_TRUE(machine.open(QIODevice::ReadOnly));
        m_machineStatus = QString::fromUtf8(machine.readAll());
        const QRegularExpressionMatch cli =
            QRegularExpression(u"^Package: php8\\.2-cli\\n(?:[^\\n]+\\n)*?Version: ([^\\n]+)\\n"_s,
                               QRegularExpression::MultilineOption)
                .match(m_machineStatus);
        if (!cli.hasMatch()) {
            GTEST_SKIP() << "php8.2-cli is not installed";
        }
        m_installedVersion = cli.captured(1);

        // Inside the build tree, so that the programs take their modules from it as the build's own
        // do. The host's stand-in records each start and packs PHP and Node.js alone (a runtime
        // install reads Node.js's list first), keeping the service engines out of the test's time.
        ASSERT_TRUE(m_programs.isValid());
        const QString app = test::AppUnderTest::besideHost(
            m_programs.path(), QStringLiteral(KIV_APP_PROGRAM),
            QStringLiteral("#!/bin/sh\n"
                           "printf '%s\\n' \"$*\" >>'%1'\n"
                           "case \" $* \" in *' --print-identity '*) exec '%2' \"$@\";; esac\n"
                           "exec '%2' --folder \"$2\" --settings \"$4\" php node\n")
                .arg(m_programs.filePath(u"starts"_s), QStringLiteral(KIV_DEV_ORIGIN_PROGRAM))
                .toUtf8());
        ASSERT_FALSE(app.isEmpty());
        m_app.emplace(app, QStringLiteral(KIV_FRONT_PROGRAM));
        // Nothing of the user's own cache (where an unpacked module may lie) is used.
        m_app->insert(u"XDG_CACHE_HOME"_s, m_app->filePath(u"cache"_s));
        m_app->insert(u"DPKG_ADMINDIR"_s, database());
    }

    void TearDown() override
    {
        if (m_appProcess.state() != QProcess::NotRunning) {
            m_appProcess.terminate();
            test::waitUntil([&] { return m_appProcess.state() == QProcess::NotRunning; },
                            std::chrono::seconds(60));
        }
    }

    QString database() const { return m_app->filePath(u"dpkg"_s); }

    /// Replaces the test's dpkg database whole, as dpkg does: the machine's, with every PHP 8.2
    /// package of the installed build at `revision` of the same upstream version.
    void installPHPAt(const QString &revision) const
    {
        const QString upstream = m_installedVersion.left(m_installedVersion.lastIndexOf(u'-'));
        QString status;
        for (const QString &stanza : m_machineStatus.split(u"\n\n"_s, Qt::SkipEmptyParts)) {
            if (stanza.trimmed().isEmpty()) {
                continue;
            }
            QString kept = stanza.trimmed();
            if (kept.startsWith(u"Package: php8.2-"_s)) {
                kept.replace(u"\nVersion: "_s + m_installedVersion + u'\n',
                             u"\nVersion: "_s + upstream + u'-' + revision + u'\n');
            }
            status += kept + u"\n\n"_s;
        }
        ASSERT_TRUE(QDir().mkpath(database()));
        const QString written = database() + u"/status-new"_s;
        QFile file(written);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_GT(file.write(status.toUtf8()), 0);
        file.close();
        ASSERT_EQ(::rename(QFile::encodeName(written).constData(),
                           QFile::encodeName(database() + u"/status"_s).constData()),
                  0);
    }

    /// How often the host was started to serve (the identity questions left out).
    qsizetype hostStarts() const
    {
        QFile file(m_programs.filePath(u"starts"_s));
        if (!file.open(QIODevice::ReadOnly)) {
            return 0;
        }
        const QStringList starts = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
        return std::count_if(starts.begin(), starts.end(),
                             [](const QString &start) { return !start.endsWith(u"--print-identity"_s); });
    }

    /// The update check's plan for PHP 8.2.
    QJsonObject plan() const
    {
        int status = -1;
        const QString output = m_app->kiv({u"php"_s, u"update"_s, u"8.2"_s, u"--check"_s, u"--json"_s},
                                          &status, std::chrono::minutes(10));
        EXPECT_EQ(status, 0) << output.toStdString();
        return QJsonDocument::fromJson(output.toUtf8()).object().value(u"data"_s).toObject();
    }

    QTemporaryDir m_programs{QStringLiteral(KIV_TEST_BUILD_TREE "/package-host-debian-update-XXXXXX")};
    std::optional<test::AppUnderTest> m_app;
    QProcess m_appProcess;
    QString m_machineStatus;
    QString m_installedVersion;
};

TEST_F(PackageHostDebianUpdate, ASecurityUpdateOfPHPsPackagesIsOfferedAndInstalledAndNothingElseIs)
{
    installPHPAt(u"1~deb12u1"_s);
    ASSERT_TRUE(m_app->start(m_appProcess)) << m_appProcess.readAll().toStdString();
    int status = -1;
    QString output =
        m_app->kiv({u"runtime"_s, u"install"_s, u"php"_s, u"8.2"_s}, &status, std::chrono::minutes(10));
    ASSERT_EQ(status, 0) << output.toStdString() << m_appProcess.readAll().toStdString();
    const QRegularExpressionMatch installed =
        QRegularExpression(u"^Installed PHP (8\\.2\\.\\d+)\\.\n$"_s).match(output);
    ASSERT_TRUE(installed.hasMatch()) << output.toStdString();
    const QString version = installed.captured(1);
    ASSERT_EQ(hostStarts(), 1);

    // apt ran, but PHP's packages kept their versions: the host packs again and offers nothing.
    installPHPAt(u"1~deb12u1"_s);
    QJsonObject current = plan();
    EXPECT_FALSE(current.value(u"updateAvailable"_s).toBool())
        << QJsonDocument(current).toJson().toStdString();
    EXPECT_EQ(hostStarts(), 2) << "the host packs what is installed now";

    // A security update: the same PHP version from other Debian packages.
    installPHPAt(u"1~deb12u2"_s);
    const QJsonObject offered = plan();
    EXPECT_EQ(hostStarts(), 3);
    ASSERT_TRUE(offered.value(u"updateAvailable"_s).toBool())
        << QJsonDocument(offered).toJson().toStdString();
    EXPECT_TRUE(offered.value(u"packageUpdate"_s).toBool());
    EXPECT_NE(offered.value(u"packageID"_s).toString(), current.value(u"packageID"_s).toString());

    output = m_app->kiv({u"php"_s, u"update"_s, u"8.2"_s, u"--yes"_s}, &status, std::chrono::minutes(10));
    EXPECT_EQ(status, 0) << m_appProcess.readAll().toStdString();
    EXPECT_EQ(output, u"Updated the KIV package for PHP "_s + version + u".\n"_s);
    current = plan();
    EXPECT_FALSE(current.value(u"updateAvailable"_s).toBool())
        << QJsonDocument(current).toJson().toStdString();
    EXPECT_EQ(current.value(u"packageID"_s).toString(), offered.value(u"packageID"_s).toString());
    EXPECT_EQ(hostStarts(), 3) << "nothing changed since the last packing";
}

} // namespace
} // namespace kiv
