// A developer build's package host and the app together, as scripts/run.sh starts them: the real
// kiv-dev-origin packs this machine's Redis and Debian's PHP as signed packages and serves them on
// loopback, the real KIV starts headless with that origin, and the real `kiv` adds, installs and
// starts a Redis service, and installs that PHP and serves a WordPress site on it.
#include <signal.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/AppUnderTest.h"
#include "support/DebianWordPress.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

int modeOf(const QString &path)
{
    struct stat status = {};
    ::lstat(QFile::encodeName(path).constData(), &status);
    return static_cast<int>(status.st_mode & 07777);
}

/// Ends `process` with TERM and waits for it, so that what it started is stopped in order.
void terminate(QProcess &process)
{
    if (process.state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        test::waitUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(60));
    }
}

class DevOriginEndToEnd : public testing::Test
{
protected:
    ~DevOriginEndToEnd() override
    {
        terminate(m_appProcess);
        terminate(m_origin);
    }

    QString originFolder() const { return m_app.filePath(u"origin"_s); }
    QString settings() const { return m_app.filePath(u"origin.json"_s); }

    /// Starts the origin with `packages` and waits until it has written its settings; false when
    /// it ended first.
    bool startOrigin(const QStringList &packages)
    {
        m_origin.setProcessChannelMode(QProcess::MergedChannels);
        m_origin.start(QStringLiteral(KIV_DEV_ORIGIN_PROGRAM),
                       QStringList{u"--folder"_s, originFolder(), u"--settings"_s, settings()} + packages);
        // The first run packs the programs; later runs reuse the packed archives of the build tree.
        return test::waitUntil(
                   [&] { return QFileInfo::exists(settings()) || m_origin.state() == QProcess::NotRunning; },
                   std::chrono::minutes(5)) &&
               QFileInfo::exists(settings());
    }

    test::AppUnderTest m_app{QStringLiteral(KIV_APP_PROGRAM), QStringLiteral(KIV_FRONT_PROGRAM)};
    QProcess m_origin;
    QProcess m_appProcess;
};

TEST_F(DevOriginEndToEnd, ARedisServiceFromTheOriginAnswersPing)
{
    for (const char *program : {"/usr/bin/redis-server", "/usr/bin/redis-cli"}) {
        if (!QFileInfo(QString::fromLatin1(program)).isExecutable()) {
            GTEST_SKIP() << program << " is not installed";
        }
    }
    ASSERT_TRUE(startOrigin({u"redis"_s})) << m_origin.readAll().toStdString();
    // The signing key stays in a folder of the user's alone.
    EXPECT_EQ(modeOf(originFolder()), 0700);
    EXPECT_EQ(modeOf(originFolder() + u"/signing-key.pem"_s), 0600);
    EXPECT_EQ(modeOf(settings()), 0600);

    ASSERT_TRUE(m_app.start(m_appProcess, {u"--package-origin-config"_s, settings()}))
        << m_appProcess.readAll().toStdString();
    const QString port = QString::number(test::freeLoopbackPort());
    int status = -1;
    QString output =
        m_app.kiv({u"service"_s, u"add"_s, u"redis"_s, u"--name"_s, u"cache"_s, u"--port"_s, port}, &status);
    ASSERT_EQ(status, 0) << output.toStdString();
    output = m_app.kiv({u"service"_s, u"install"_s, u"redis"_s}, &status);
    ASSERT_EQ(status, 0) << output.toStdString();
    EXPECT_EQ(output, u"Installed Redis.\n"_s);
    output = m_app.kiv({u"service"_s, u"start"_s, u"cache"_s}, &status);
    ASSERT_EQ(status, 0) << output.toStdString();
    EXPECT_EQ(output, u"cache: Running\n"_s);

    const auto ping = [&port] {
        QProcess client;
        client.start(u"/usr/bin/redis-cli"_s, {u"-h"_s, u"127.0.0.1"_s, u"-p"_s, port, u"PING"_s});
        test::waitUntil([&] { return client.state() == QProcess::NotRunning; });
        return client.readAllStandardOutput().trimmed();
    };
    EXPECT_EQ(ping(), QByteArray("PONG"));

    // Marked for automatic start, the service stops with the app and comes back with the next one.
    output = m_app.kiv({u"service"_s, u"autostart"_s, u"cache"_s, u"on"_s}, &status);
    ASSERT_EQ(status, 0) << output.toStdString();
    terminate(m_appProcess);
    EXPECT_EQ(m_appProcess.exitCode(), 0);
    EXPECT_TRUE(m_appProcess.readAll().contains("Stopped all KIV processes"));
    EXPECT_NE(ping(), QByteArray("PONG"));
    ASSERT_TRUE(m_app.start(m_appProcess, {u"--package-origin-config"_s, settings()}))
        << m_appProcess.readAll().toStdString();
    EXPECT_TRUE(test::waitUntil([&] { return ping() == "PONG"; }, std::chrono::seconds(30)));

    terminate(m_appProcess);
    EXPECT_EQ(m_appProcess.exitCode(), 0) << m_appProcess.readAll().toStdString();
    terminate(m_origin);
    EXPECT_EQ(m_origin.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_origin.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(settings()));
}

/// How many running processes run `program`.
int processesRunning(const QString &program)
{
    int count = 0;
    for (const QString &process : QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (QFileInfo(u"/proc/"_s + process + u"/exe"_s).symLinkTarget() == program) {
            ++count;
        }
    }
    return count;
}

// The PHP the origin packs is Debian's real PHP with its modules: it runs code and Composer, and a
// site on it is served by its own PHP-FPM with the package's modules (WordPress's set-up page
// needs mysqli).
TEST_F(DevOriginEndToEnd, ThePackedPHPRunsCodeComposerAndAWordPressSite)
{
    const QString wordPress = test::debianWordPress() + u"/wordpress.zip"_s;
    // Every runtime install refreshes the Bun and Node.js lists too.
    ASSERT_TRUE(startOrigin({u"php"_s, u"bun"_s, u"node"_s})) << m_origin.readAll().toStdString();
    const QByteArray packed = m_origin.readAll();
    if (!packed.contains("Packed Bun")) {
        GTEST_SKIP() << "the real Bun could not be fetched from the npm registry";
    }
    ASSERT_TRUE(packed.contains("Packed PHP")) << packed.toStdString();
    ASSERT_TRUE(m_app.start(m_appProcess, {u"--package-origin-config"_s, settings()}))
        << m_appProcess.readAll().toStdString();

    int status = -1;
    QString output = m_app.kiv({u"runtime"_s, u"install"_s, u"php"_s, u"8.2"_s}, &status);
    ASSERT_EQ(status, 0) << output.toStdString();
    const QRegularExpressionMatch installed =
        QRegularExpression(u"^Installed PHP (8\\.2\\.\\d+)\\.\n$"_s).match(output);
    ASSERT_TRUE(installed.hasMatch()) << output.toStdString();
    const QString version = installed.captured(1);
    output = m_app.kiv({u"runtime"_s, u"default"_s, u"php"_s, version, u"--source"_s, u"KIV"_s}, &status);
    ASSERT_EQ(status, 0) << output.toStdString();

    output = m_app.kiv({u"php"_s, u"-r"_s, u"echo 2+2, PHP_EOL;"_s}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, u"4\n"_s);
    output = m_app.kiv({u"php"_s, u"-m"_s}, &status);
    EXPECT_EQ(status, 0);
    const QStringList modules = output.split(u'\n');
    for (const QString &module : {u"mbstring"_s, u"curl"_s, u"intl"_s, u"pdo_mysql"_s, u"zip"_s, u"gd"_s,
                                  u"redis"_s, u"bcmath"_s, u"pdo_pgsql"_s, u"sqlite3"_s, u"Zend OPcache"_s}) {
        EXPECT_TRUE(modules.contains(module)) << module.toStdString() << " in " << output.toStdString();
    }
    // Xdebug is in the package but loads per site and for the debugger only.
    EXPECT_FALSE(modules.contains(u"xdebug"_s));
    output = m_app.kiv({u"php"_s, u"-r"_s, u"echo php_ini_loaded_file(), PHP_EOL;"_s}, &status);
    EXPECT_TRUE(output.startsWith(m_app.root()))
        << "not Debian's own configuration: " << output.toStdString();
    output = m_app.kiv({u"composer"_s, u"--version"_s}, &status);
    EXPECT_EQ(status, 0) << output.toStdString();
    EXPECT_TRUE(output.startsWith(u"Composer version "_s)) << output.toStdString();

    const QString project = m_app.filePath(u"project"_s);
    ASSERT_TRUE(QDir().mkpath(project));
    QProcess unzip;
    unzip.setWorkingDirectory(project);
    unzip.start(u"/usr/bin/bsdtar"_s, {u"-xf"_s, wordPress});
    ASSERT_TRUE(unzip.waitForFinished(60'000) && unzip.exitCode() == 0);
    output = m_app.kiv({u"site"_s, u"add"_s, project + u"/wordpress"_s, u"--name"_s, u"blog"_s}, &status);
    ASSERT_EQ(status, 0) << output.toStdString();
    output = m_app.kiv({u"site"_s, u"php"_s, u"blog"_s, version}, &status);
    ASSERT_EQ(status, 0) << output.toStdString();
    output = m_app.kiv({u"site"_s, u"start"_s, u"blog"_s}, &status);
    ASSERT_EQ(status, 0) << output.toStdString();
    const QRegularExpressionMatch started = QRegularExpression(u":(\\d+)\n$"_s).match(output);
    ASSERT_TRUE(started.hasMatch()) << output.toStdString();

    const test::HttpAnswer page =
        test::httpRequest(static_cast<quint16>(started.captured(1).toUInt()), "/wp-admin/setup-config.php");
    EXPECT_EQ(page.status, QByteArray("200 OK"));
    EXPECT_TRUE(page.body.contains("<title>WordPress &rsaquo; Setup Configuration File</title>"))
        << page.body.left(2000).toStdString();
    EXPECT_GT(processesRunning(m_app.root() + u"/runtimes/php/"_s + version + u"/bin/php-fpm"_s), 0);

    output = m_app.kiv({u"site"_s, u"stop"_s, u"blog"_s}, &status);
    EXPECT_EQ(status, 0) << output.toStdString();
}

// `kiv` checks what it runs and reports without the app, so it trusts the host the app was
// started with, recorded in the data root, and the build's again once the app starts without it.
TEST_F(DevOriginEndToEnd, TheCommandLineTrustsTheOriginOfTheApp)
{
    // The Node.js list comes with every runtime install.
    ASSERT_TRUE(startOrigin({u"bun"_s, u"node"_s})) << m_origin.readAll().toStdString();
    if (!m_origin.readAll().contains("Packed Bun")) {
        GTEST_SKIP() << "the real Bun could not be fetched from the npm registry";
    }
    ASSERT_TRUE(m_app.start(m_appProcess, {u"--package-origin-config"_s, settings()}))
        << m_appProcess.readAll().toStdString();
    const QString record = m_app.root() + u"/package-origin.json"_s;
    EXPECT_EQ(modeOf(record), 0600);

    int status = -1;
    QString output = m_app.kiv({u"runtime"_s, u"install"_s, u"bun"_s, u"1.2.23"_s}, &status);
    ASSERT_EQ(status, 0) << output.toStdString();
    output = m_app.kiv({u"bun"_s, u"--version"_s}, &status);
    EXPECT_EQ(status, 0) << output.toStdString();
    EXPECT_EQ(output, u"1.2.23\n"_s);
    output = m_app.kiv({u"version"_s, u"--json"_s}, &status);
    EXPECT_EQ(status, 0) << output.toStdString();
    EXPECT_TRUE(output.contains(u"authenticated-receipt"_s)) << output.toStdString();
    EXPECT_FALSE(output.contains(u"invalid installed receipt"_s)) << output.toStdString();

    terminate(m_appProcess);
    ASSERT_TRUE(m_app.start(m_appProcess)) << m_appProcess.readAll().toStdString();
    EXPECT_FALSE(QFileInfo::exists(record));
    output = m_app.kiv({u"bun"_s, u"--version"_s}, &status);
    EXPECT_NE(status, 0) << "the build's key signed no Bun here: " << output.toStdString();
}

// The key signs everything the app installs: the origin uses no key, and no folder, that another
// user could read or swap, and never overwrites the key it refuses.
TEST_F(DevOriginEndToEnd, RefusesAKeyOrFolderOthersCanReach)
{
    struct Case
    {
        const char *name;
        int folderMode;
        int keyMode;
        QString sentence;
    };
    const std::vector<Case> cases{
        {"key readable by the group", 0700, 0640,
         originFolder() + u"/signing-key.pem must be a file of yours that only you can read (chmod 600)."_s},
        {"folder open to others", 0755, 0600,
         originFolder() + u" must be a folder of yours that only you can open (chmod 700)."_s},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.name);
        const QString key = originFolder() + u"/signing-key.pem"_s;
        QDir(originFolder()).removeRecursively();
        test::writeFile(key, "not to be replaced", entry.keyMode);
        ::chmod(QFile::encodeName(originFolder()).constData(), static_cast<mode_t>(entry.folderMode));

        QProcess origin;
        origin.start(QStringLiteral(KIV_DEV_ORIGIN_PROGRAM),
                     {u"--folder"_s, originFolder(), u"--settings"_s, settings(), u"redis"_s});
        ASSERT_TRUE(test::waitUntil([&] { return origin.state() == QProcess::NotRunning; },
                                    std::chrono::seconds(60)));
        EXPECT_EQ(origin.exitCode(), 1);
        EXPECT_EQ(QString::fromUtf8(origin.readAllStandardError()),
                  u"kiv-dev-origin: "_s + entry.sentence + u"\n"_s);
        EXPECT_FALSE(QFileInfo::exists(settings()));
        QFile kept(key);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), QByteArray("not to be replaced"));
    }
}

// The host KIV's Debian package installs (started with a cache folder, as the app starts it)
// speaks to a package user: a missing program is named by the Debian package to install rather
// than by the source tree's script, and its work goes into a cache folder of its own, not the
// test kit's. Node.js and npm are missing from the PATH it is given.
TEST_F(DevOriginEndToEnd, TheInstalledHostNamesTheDebianPackagesToInstall)
{
    struct Case
    {
        const char *name;
        bool installed;
        QStringList said;
        QString failure;
        QString cache;
    };
    const std::vector<Case> cases{
        {"installed with the package",
         true,
         {u"Skipped Bun: Bun's npm package cannot be fetched because npm is not installed; install it with: "
          "sudo apt install npm."_s,
          u"Skipped Node.js: node is not installed; KIV needs Node.js 20 or newer as node on PATH (Debian "
          u"12's "
          u"nodejs package is 18)."_s},
         u"kiv-dev-origin: Nothing could be packed: none of the programs it packs is installed (for PHP, "
         u"sudo "
         "apt install php8.2-cli php8.2-fpm).\n"_s,
         u"kiv-dev-origin"_s},
        {"run from the source tree",
         false,
         {u"Skipped Bun: The real Bun test package cannot be fetched because npm is not installed; run "
          "scripts/install-deps.sh."_s,
          u"Skipped Node.js: node is not installed; run scripts/install-deps.sh."_s},
         u"kiv-dev-origin: Nothing could be packed. Run scripts/install-deps.sh first.\n"_s,
         u"kiv-test-kit"_s},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.name);
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(QDir().mkpath(home.filePath(u"no-programs"_s)));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"PATH"_s, home.filePath(u"no-programs"_s));
        environment.insert(u"HOME"_s, home.path());
        environment.insert(u"XDG_CACHE_HOME"_s, home.filePath(u"cache"_s));
        QStringList arguments{u"--folder"_s, originFolder(), u"--settings"_s, settings()};
        if (entry.installed) {
            arguments << u"--cache"_s << home.filePath(u"packed"_s);
        }
        QProcess origin;
        origin.setProcessEnvironment(environment);
        origin.start(QStringLiteral(KIV_DEV_ORIGIN_PROGRAM), arguments + QStringList{u"bun"_s, u"node"_s});
        ASSERT_TRUE(test::waitUntil([&] { return origin.state() == QProcess::NotRunning; },
                                    std::chrono::seconds(60)));
        EXPECT_EQ(origin.exitCode(), 1);
        EXPECT_EQ(QString::fromUtf8(origin.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts),
                  entry.said);
        EXPECT_EQ(QString::fromUtf8(origin.readAllStandardError()), entry.failure);
        EXPECT_EQ(QDir(home.filePath(u"cache"_s)).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
                  QStringList{entry.cache});
    }
}

} // namespace
} // namespace kiv
