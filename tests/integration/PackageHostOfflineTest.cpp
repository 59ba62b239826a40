// The package host an installed KIV brings along, on a machine without network: the real app,
// placed beside the real kiv-dev-origin as the Debian package places them, runs in a network
// namespace of its own (loopback only) and installs Debian's PHP from what this machine has
// installed. The host sees the installed packages through a dpkg database of the test's own, in
// which one extension's package is missing; that extension is left out of the package with a
// line naming the package to install, and the rest of PHP is installed and runs.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/AppUnderTest.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// What the child exits with when it cannot have a network namespace of its own.
constexpr int noNamespace = 77;

/// In the child, before the app runs: a network namespace of its own, with only loopback up.
void enterOfflineNamespace()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        ::_exit(noNamespace);
    }
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &request) != 0) {
        ::_exit(noNamespace);
    }
    request.ifr_flags |= IFF_UP;
    if (::ioctl(control, SIOCSIFFLAGS, &request) != 0) {
        ::_exit(noNamespace);
    }
    ::close(control);
}

/// The machine's dpkg database as a copy holding only its status, without `hidden`'s entry.
bool writeStatusWithout(const QString &folder, const QString &hidden)
{
    QFile machine(u"/var/lib/dpkg/status"_s);
    if (!QDir().mkpath(folder) || !machine.open(QIODevice::ReadOnly)) {
        return false;
    }
    QString kept;
    bool found = false;
    for (const QString &stanza : QString::fromUtf8(machine.readAll()).split(u"\n\n"_s, Qt::SkipEmptyParts)) {
        if (stanza.startsWith(u"Package: "_s + hidden + u'\n')) {
            found = true;
        } else if (!stanza.trimmed().isEmpty()) {
            kept += stanza.trimmed() + u"\n\n"_s;
        }
    }
    QFile copy(folder + u"/status"_s);
    return found && copy.open(QIODevice::WriteOnly) && copy.write(kept.toUtf8()) > 0;
}

class PackageHostOffline : public testing::Test
{
protected:
    void SetUp() override
    {
        for (const char *program : {"/usr/bin/php8.2", "/usr/sbin/php-fpm8.2", "/usr/bin/dpkg-query"}) {
            if (!QFileInfo(QString::fromLatin1(program)).isExecutable()) {
                GTEST_SKIP() << program << " is not installed";
            }
        }
        // Inside the build tree, so that the programs take their modules from it as the build's own do.
        ASSERT_TRUE(m_programs.isValid());
        const QString app =
            test::AppUnderTest::besideHost(m_programs.path(), QStringLiteral(KIV_APP_PROGRAM),
                                           "#!/bin/sh\nexec '" KIV_DEV_ORIGIN_PROGRAM "' \"$@\"\n");
        ASSERT_FALSE(app.isEmpty());
        m_app.emplace(app, QStringLiteral(KIV_FRONT_PROGRAM));
        // Nothing of the user's own cache (where an unpacked module may lie) is used.
        m_app->insert(u"XDG_CACHE_HOME"_s, m_app->filePath(u"cache"_s));
    }

    void TearDown() override
    {
        if (m_appProcess.state() != QProcess::NotRunning) {
            m_appProcess.terminate();
            test::waitUntil([&] { return m_appProcess.state() == QProcess::NotRunning; },
                            std::chrono::seconds(60));
        }
    }

    QTemporaryDir m_programs{QStringLiteral(KIV_TEST_BUILD_TREE "/package-host-offline-XXXXXX")};
    std::optional<test::AppUnderTest> m_app;
    QProcess m_appProcess;
};

TEST_F(PackageHostOffline, InstallsTheInstalledPHPWithoutTheModulesOfAMissingPackage)
{
    // igbinary's package is missing, and Debian's Redis module needs it: both are left out.
    const QString database = m_app->filePath(u"dpkg"_s);
    if (!writeStatusWithout(database, u"php8.2-igbinary"_s)) {
        GTEST_SKIP() << "php8.2-igbinary is not installed";
    }
    m_app->insert(u"DPKG_ADMINDIR"_s, database);
    m_appProcess.setChildProcessModifier(enterOfflineNamespace);
    if (!m_app->start(m_appProcess)) {
        ASSERT_EQ(m_appProcess.exitCode(), noNamespace) << m_appProcess.readAll().toStdString();
        GTEST_SKIP() << "no network namespace of its own can be made here";
    }

    int status = -1;
    QString output =
        m_app->kiv({u"runtime"_s, u"install"_s, u"php"_s, u"8.2"_s}, &status, std::chrono::minutes(10));
    const QString said = QString::fromUtf8(m_appProcess.readAll());
    ASSERT_EQ(status, 0) << output.toStdString() << said.toStdString();
    const QRegularExpressionMatch installed =
        QRegularExpression(u"^Installed PHP (8\\.2\\.\\d+)\\.\n$"_s).match(output);
    ASSERT_TRUE(installed.hasMatch()) << output.toStdString();
    EXPECT_TRUE(said.contains(u"kiv-dev-origin: Left out PHP's igbinary module: php8.2-igbinary is not "
                              "installed; install it with: sudo apt install php8.2-igbinary.\n"_s))
        << said.toStdString();
    EXPECT_TRUE(said.contains(u"kiv-dev-origin: Left out PHP's redis module: it needs PHP's igbinary "
                              "module; install it with: sudo apt install php8.2-igbinary.\n"_s))
        << said.toStdString();
    EXPECT_EQ(said.count(u"Left out"_s), 2) << said.toStdString();

    const QString version = installed.captured(1);
    output = m_app->kiv({u"runtime"_s, u"default"_s, u"php"_s, version, u"--source"_s, u"KIV"_s}, &status);
    ASSERT_EQ(status, 0) << output.toStdString();
    output = m_app->kiv({u"php"_s, u"-m"_s}, &status);
    EXPECT_EQ(status, 0) << output.toStdString();
    const QStringList modules = output.split(u'\n');
    for (const QString &module : {u"mbstring"_s, u"pdo_mysql"_s, u"intl"_s, u"Zend OPcache"_s}) {
        EXPECT_TRUE(modules.contains(module)) << module.toStdString() << " in " << output.toStdString();
    }
    for (const QString &module : {u"igbinary"_s, u"redis"_s}) {
        EXPECT_FALSE(modules.contains(module)) << module.toStdString() << " in " << output.toStdString();
    }
}

} // namespace
} // namespace kiv
