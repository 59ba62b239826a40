// A default switch as a user makes it with `kiv` against the running app, while a PHP site runs:
// the site follows the new default, is brought back when the new runtime cannot start it, and
// holds its runtime against removal.
#include <csignal>

#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "fixtures/FakePHPRuntime.h"
#include "fixtures/PHPPackageTrees.h"
#include "support/AppUnderTest.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// Debian's own PHP, which the runtime list shows as the system's; a security update changes it.
QString systemPHP()
{
    static const QString version = test::PHPPackageFixture::debianPHPVersion();
    return version;
}

class RuntimeSwitchEndToEnd : public testing::Test
{
protected:
    ~RuntimeSwitchEndToEnd() override
    {
        if (m_appProcess.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(m_appProcess.processId()), SIGTERM);
            test::waitUntil([&] { return m_appProcess.state() == QProcess::NotRunning; },
                            std::chrono::seconds(60));
        }
    }

    QString kiv(const QStringList &words, int *status = nullptr) { return m_app.kiv(words, status); }

    test::AppUnderTest m_app{QStringLiteral(KIV_APP_PROGRAM), QStringLiteral(KIV_FRONT_PROGRAM)};
    QProcess m_appProcess;
};

TEST_F(RuntimeSwitchEndToEnd, TheSiteFollowsTheDefaultAndComesBackWhenTheNewRuntimeFails)
{
    // A is Debian's own PHP, found outside the data root; B is a runtime in KIV's managed folder
    // whose PHP-FPM is a copy of Debian's in its own folder, so the page tells them apart.
    const QString systemFPM = u"/usr/sbin/php-fpm8.2"_s;
    const test::FakePHPRuntime b =
        test::FakePHPRuntime::make(m_app.root() + u"/runtimes/php/8.2.20"_s, u"8.2.20"_s);
    const QString project = m_app.filePath(u"projects/shop"_s);
    test::writeFile(project + u"/index.php"_s, "<?php echo PHP_BINARY;");
    ASSERT_TRUE(m_app.start(m_appProcess)) << m_appProcess.readAll().toStdString();

    int status = -1;
    const QString runtimes = kiv({u"runtimes"_s}, &status);
    ASSERT_TRUE(runtimes.contains(QString(u"PHP %1\tSystem \u00B7 default"_s).arg(systemPHP())))
        << runtimes.toStdString();
    ASSERT_TRUE(runtimes.contains(u"PHP 8.2.20\tKIV"_s)) << runtimes.toStdString();
    ASSERT_EQ(kiv({u"site"_s, u"add"_s, project, u"--name"_s, u"shop"_s}), u"Added shop.\n"_s);
    const QString started = kiv({u"site"_s, u"start"_s, u"shop"_s}, &status);
    ASSERT_EQ(status, 0) << started.toStdString();
    const QRegularExpressionMatch port = QRegularExpression(u":(\\d+)\\n"_s).match(started);
    ASSERT_TRUE(port.hasMatch()) << started.toStdString();
    const auto page = [&] { return test::httpRequest(port.captured(1).toUShort(), "/").body; };
    EXPECT_EQ(page(), systemFPM.toUtf8());

    EXPECT_EQ(kiv({u"runtimes"_s, u"default"_s, u"php"_s, u"8.2.20"_s}, &status),
              u"KIV now uses PHP 8.2.20 by default.\n"_s);
    EXPECT_EQ(page(), b.fpmBinary().toUtf8());
    EXPECT_EQ(kiv({u"runtimes"_s, u"default"_s, u"php"_s, systemPHP()}, &status),
              QString(u"KIV now uses PHP %1 by default.\n"_s).arg(systemPHP()));
    EXPECT_EQ(page(), systemFPM.toUtf8());

    b.setBroken(true);
    const QString failed = kiv({u"runtimes"_s, u"default"_s, u"php"_s, u"8.2.20"_s}, &status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(failed, u"Could not start the selected runtime:\n"
                      "shop: This PHP-FPM was broken by the test.\n\n"
                      "The previous default was restored.\n"
                      "The site is running again on the previous runtime.\n"_s);
    EXPECT_EQ(page(), systemFPM.toUtf8());
    EXPECT_TRUE(kiv({u"runtimes"_s}).contains(QString(u"PHP %1\tSystem \u00B7 default"_s).arg(systemPHP())));
    EXPECT_TRUE(kiv({u"sites"_s}).startsWith(u"shop\tRunning\t"_s));

    EXPECT_EQ(kiv({u"runtimes"_s, u"remove"_s, u"php"_s, systemPHP()}, &status),
              QString(u"shop uses PHP %1. Choose another version for this site before removing it.\n"_s)
                  .arg(systemPHP()));
    EXPECT_NE(status, 0);
}

// A KIV download and the system's PHP of the same version: the user picks either by its source,
// and every reply says which one became the default.
TEST_F(RuntimeSwitchEndToEnd, ChoosesBetweenAKIVAndASystemRuntimeOfTheSameVersion)
{
    const QString version = systemPHP();
    const test::FakePHPRuntime managed =
        test::FakePHPRuntime::make(m_app.root() + u"/runtimes/php/"_s + version, version);
    ASSERT_TRUE(m_app.start(m_appProcess)) << m_appProcess.readAll().toStdString();
    int status = -1;
    const QString runtimes = kiv({u"runtimes"_s}, &status);
    ASSERT_TRUE(runtimes.contains(QString(u"PHP %1\tKIV"_s).arg(systemPHP())) &&
                runtimes.contains(QString(u"PHP %1\tSystem"_s).arg(systemPHP())))
        << runtimes.toStdString();
    const auto defaultPath = [&] {
        const QString listed = kiv({u"runtimes"_s});
        const QRegularExpressionMatch line =
            QRegularExpression(u"^PHP ([^\t]+)\t(\\S+) · default$"_s, QRegularExpression::MultilineOption)
                .match(listed);
        return line.hasMatch() ? line.captured(2) : listed;
    };

    struct Case
    {
        const char *label;
        QStringList options;
        QString reply;
        QString source;
    };
    const Case cases[] = {
        {"KIV by source",
         {u"--source"_s, u"KIV"_s},
         QString(u"KIV now uses PHP %1 from KIV by default.\n"_s).arg(systemPHP()),
         u"KIV"_s},
        {"the system's, in any letter case",
         {u"--source"_s, u"system"_s},
         QString(u"KIV now uses PHP %1 from System by default.\n"_s).arg(systemPHP()),
         u"System"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(kiv(QStringList{u"runtime"_s, u"default"_s, u"php"_s, version} + c.options, &status),
                  c.reply);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(defaultPath(), c.source);
    }

    // Without a source the first one found wins, and the reply names the other.
    const QString first = kiv({u"runtime"_s, u"default"_s, u"php"_s, version}, &status);
    EXPECT_EQ(status, 0) << first.toStdString();
    const QString chosen = defaultPath();
    const QString other = chosen == u"KIV"_s ? u"System"_s : u"KIV"_s;
    EXPECT_EQ(first, QString(u"KIV now uses PHP %1 from "_s).arg(systemPHP()) + chosen +
                         QString(u" by default. Another PHP %1 is installed from "_s).arg(systemPHP()) +
                         other + u": add --source "_s + other + u" to use it.\n"_s);

    EXPECT_EQ(kiv({u"runtime"_s, u"default"_s, u"php"_s, version, u"--source"_s, u"Homebrew"_s}, &status),
              QString(u"PHP %1 is not installed from Homebrew; choose --source KIV or --source System.\n"_s)
                  .arg(systemPHP()));
    EXPECT_NE(status, 0);
    EXPECT_EQ(defaultPath(), chosen) << "a refused choice changes nothing";
}

} // namespace
} // namespace kiv
