// The app as a user starts it: headless on a fresh data root, driven through the real `kiv`,
// ended with SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/foundation/DataRoot.h"
#include "core/foundation/DataRootLock.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/OwnedCommandChildren.h"
#include "core/foundation/StoredJson.h"
#include "core/inspector/InspectorPHPBridge.h"
#include "core/services/instances/ServiceInstance.h"
#include "core/services/instances/ServiceInstanceFolder.h"
#include "core/services/instances/UnfinishedServiceCopy.h"
#include "package-kit/TestCertificateAuthority.h"
#include "support/AppUnderTest.h"
#include "support/EventWait.h"
#include "support/FakeSiblingApp.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

class AppLifecycle : public testing::Test
{
protected:
    QProcessEnvironment environment() const { return m_app.environment(); }
    QString root() const { return m_app.root(); }
    QString kiv(const QStringList &words, int *status = nullptr) { return m_app.kiv(words, status); }

    test::AppUnderTest m_app{test::runnable(QStringLiteral(KIV_APP_PROGRAM)),
                             test::runnable(QStringLiteral(KIV_FRONT_PROGRAM))};
};

/// Sends one request line with `command` to the control socket `path`; the reply line, or empty
/// when the socket refuses the connection or no reply comes within ten seconds.
QByteArray askControlSocket(const QString &path, const QByteArray &command)
{
    const FileDescriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(),
                std::min<std::size_t>(name.size(), sizeof address.sun_path - 1));
    if (::connect(connection.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        return {};
    }
    const timeval timeout{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const QByteArray line = R"({"id":"A","command":")" + command +
                            R"(","arguments":{}})"
                            "\n";
    if (::send(connection.get(), line.constData(), static_cast<std::size_t>(line.size()), MSG_NOSIGNAL) !=
        line.size()) {
        return {};
    }
    QByteArray reply;
    char chunk[4096];
    while (!reply.endsWith('\n')) {
        const ssize_t count = ::recv(connection.get(), chunk, sizeof chunk, 0);
        if (count <= 0) {
            return {};
        }
        reply.append(chunk, count);
    }
    return reply;
}

TEST_F(AppLifecycle, ASecondLaunchRefusesWhenTheHolderCannotBeReached)
{
    // The data root is held by something that answers no window request.
    ASSERT_TRUE(QDir().mkpath(root()));
    const DataRootLock held(root());
    QProcess second;
    second.setProcessEnvironment(environment());
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QStringLiteral(KIV_APP_PROGRAM));
    ASSERT_TRUE(
        test::waitUntil([&] { return second.state() == QProcess::NotRunning; }, std::chrono::seconds(30)));
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(second.readAll().contains("KIV is already running for the data folder"));
}

TEST_F(AppLifecycle, ServesTheCommandLineAndEndsEverythingOnTerm)
{
    QProcess app;
    ASSERT_TRUE(m_app.start(app)) << app.readAll().toStdString();
    struct stat info = {};
    ASSERT_EQ(::stat(QFile::encodeName(root() + u"/control.sock"_s).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(root()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(root() + u"/bin/kiv"_s).isSymLink(); }));
    EXPECT_EQ(QFileInfo(root() + u"/bin/kiv"_s).symLinkTarget(),
              QFileInfo(QStringLiteral(KIV_FRONT_PROGRAM)).canonicalFilePath());

    // A second launch on the same data root hands over to the first app's window and leaves.
    QProcess second;
    second.setProcessEnvironment(environment());
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QStringLiteral(KIV_APP_PROGRAM));
    ASSERT_TRUE(
        test::waitUntil([&] { return second.state() == QProcess::NotRunning; }, std::chrono::seconds(30)));
    const QByteArray said = second.readAll();
    EXPECT_EQ(second.exitCode(), 0) << said.toStdString();
    EXPECT_FALSE(said.contains("already running"));
    EXPECT_EQ(app.state(), QProcess::Running);

    const QString project = m_app.filePath(u"projects/blog"_s);
    test::writeFile(project + u"/index.html"_s, "<p>blog</p>");
    EXPECT_EQ(kiv({u"site"_s, u"add"_s, project, u"--name"_s, u"blog"_s}), u"Added blog.\n"_s);
    int status = -1;
    const QString started = kiv({u"site"_s, u"start"_s, u"blog"_s}, &status);
    ASSERT_EQ(status, 0) << started.toStdString();
    const quint16 port = static_cast<quint16>(started.section(QLatin1Char(':'), -1).trimmed().toUShort());
    ASSERT_NE(port, 0) << started.toStdString();
    EXPECT_TRUE(test::httpRequest(port, "/").body.contains("<p>blog</p>"));

    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(
        test::waitUntil([&] { return app.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << app.readAll().toStdString();
    EXPECT_FALSE(QFileInfo::exists(root() + u"/control.sock"_s));
    EXPECT_EQ(kiv({u"sites"_s}, &status),
              u"kiv: Open KIV first. The command line connects to the running app so its process state stays "
              "consistent.\n"_s);
    EXPECT_EQ(status, 1);
}

// "Started" means the site answers: a request sent the moment `kiv site start` answers is served,
// whether the start found the site stopped or another start of it already under way.
TEST_F(AppLifecycle, AStartAnswersOnceTheSiteDoes)
{
    for (const char *program :
         {"/usr/bin/php8.2", "/usr/sbin/php-fpm8.2", "/usr/bin/caddy", "/usr/bin/mkcert"}) {
        if (!QFileInfo(QString::fromLatin1(program)).isExecutable()) {
            GTEST_SKIP() << program << " is needed";
        }
    }
    QProcess app;
    ASSERT_TRUE(m_app.start(app)) << app.readAll().toStdString();
    // In the projects folder, so adding it begins its automatic start.
    const QString project = root() + u"/Projects/ra"_s;
    test::writeFile(project + u"/index.php"_s, "<?php echo 'served ra';");

    // Asks for the page as soon as the start has answered, before anything else happens.
    const auto servedRightAway = [&](QProcess &start) {
        const QString said = QString::fromUtf8(start.readAllStandardOutput());
        EXPECT_EQ(start.exitCode(), 0) << said.toStdString() << start.readAllStandardError().toStdString();
        const quint16 port = static_cast<quint16>(said.section(QLatin1Char(':'), -1).trimmed().toUShort());
        ASSERT_NE(port, 0) << said.toStdString();
        EXPECT_EQ(test::httpRequest(port, "/").body, "served ra") << said.toStdString();
    };
    const auto startSite = [&](QProcess &start) {
        start.setProcessEnvironment(environment());
        start.start(QStringLiteral(KIV_FRONT_PROGRAM), {u"site"_s, u"start"_s, u"ra"_s});
    };
    struct Case
    {
        const char *label;
        QStringList before;
        /// Two starts at once: the second finds the first under way.
        bool twice;
    };
    const Case cases[] = {
        {"after add", {u"site"_s, u"add"_s, project, u"--name"_s, u"ra"_s}, false},
        {"after stop", {u"site"_s, u"stop"_s, u"ra"_s}, false},
        {"while starting", {u"site"_s, u"stop"_s, u"ra"_s}, true},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.label);
        int status = -1;
        const QString before = kiv(item.before, &status);
        ASSERT_EQ(status, 0) << before.toStdString();
        QProcess starts[2];
        std::vector<QProcess *> waiting{&starts[0]};
        startSite(starts[0]);
        if (item.twice) {
            ASSERT_TRUE(starts[0].waitForStarted());
            startSite(starts[1]);
            waiting.push_back(&starts[1]);
        }
        while (!waiting.empty()) {
            const auto ended = [&] {
                return std::find_if(waiting.begin(), waiting.end(),
                                    [](QProcess *start) { return start->state() == QProcess::NotRunning; });
            };
            ASSERT_TRUE(test::waitUntil([&] { return ended() != waiting.end(); }, std::chrono::seconds(120)));
            const auto start = ended();
            servedRightAway(**start);
            waiting.erase(start);
        }
    }

    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(
        test::waitUntil([&] { return app.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
}

// The socket opens before the first load's program runs: a ping is answered while they run, and
// every other request waits for the load. A Node.js in the data root's runtimes is asked for its
// version during the load; this one answers only once the test lets it.
TEST_F(AppLifecycle, AnswersAPingDuringTheFirstLoadAndHoldsOtherRequestsUntilItEnds)
{
    const QString gate = m_app.filePath(u"node-gate"_s);
    ASSERT_EQ(::mkfifo(QFile::encodeName(gate).constData(), 0600), 0);
    const QString node = root() + u"/runtimes/node/20.11.1/bin/node"_s;
    test::writeFile(node,
                    "#!/bin/sh\n[ -e \"$0.answered\" ] || { read -r _ < '" + QFile::encodeName(gate) +
                        "'; : > \"$0.answered\"; }\necho v20.11.1\n",
                    0755);
    QProcess app;
    app.setProcessEnvironment(environment());
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(QStringLiteral(KIV_APP_PROGRAM));
    const QString socket = root() + u"/control.sock"_s;
    QByteArray pong;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            pong = askControlSocket(socket, "ping");
            return !pong.isEmpty() || app.state() == QProcess::NotRunning;
        },
        std::chrono::seconds(30)))
        << app.readAll().toStdString();
    EXPECT_TRUE(pong.contains(R"("ok":true)")) << pong.toStdString();
    EXPECT_FALSE(QFileInfo::exists(node + u".answered"_s)) << "answered during the load";

    QProcess listing;
    listing.setProcessEnvironment(environment());
    listing.setProcessChannelMode(QProcess::MergedChannels);
    listing.start(QStringLiteral(KIV_FRONT_PROGRAM), {u"sites"_s});
    ASSERT_TRUE(listing.waitForStarted());
    // Once `kiv` holds its connection, its request is sent; two pings answered after it would not
    // find it still waiting if it were served at once.
    const auto connected = [&listing] {
        const QString descriptors = u"/proc/%1/fd"_s.arg(listing.processId());
        for (const QString &entry : QDir(descriptors).entryList(QDir::AllEntries | QDir::System)) {
            char target[64] = {};
            const QByteArray link = QFile::encodeName(descriptors + u'/' + entry);
            if (::readlink(link.constData(), target, sizeof target - 1) > 0 &&
                std::strncmp(target, "socket:", 7) == 0) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(test::waitUntil([&] { return connected() || listing.state() != QProcess::Running; }));
    EXPECT_TRUE(askControlSocket(socket, "ping").contains(R"("ok":true)"));
    EXPECT_TRUE(askControlSocket(socket, "ping").contains(R"("ok":true)"));
    EXPECT_EQ(listing.state(), QProcess::Running) << listing.readAll().toStdString();

    FileDescriptor opening;
    ASSERT_TRUE(test::waitUntil([&] {
        opening =
            FileDescriptor(::open(QFile::encodeName(gate).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return opening.isOpen();
    }));
    ASSERT_EQ(::write(opening.get(), "go\n", 3), 3);
    opening = FileDescriptor();
    ASSERT_TRUE(
        test::waitUntil([&] { return listing.state() == QProcess::NotRunning; }, std::chrono::seconds(30)));
    EXPECT_EQ(listing.exitCode(), 0) << listing.readAll().toStdString();
    EXPECT_TRUE(QFileInfo::exists(node + u".answered"_s));

    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(
        test::waitUntil([&] { return app.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
    EXPECT_EQ(app.exitCode(), 0) << app.readAll().toStdString();
}

// Over SSH or on a server there is no display: the information options answer before any GUI
// object exists, and the app itself runs without a window and says so.
TEST_F(AppLifecycle, AnswersAndRunsWithoutADisplay)
{
    QProcessEnvironment noDisplay = environment();
    for (const QString &name : {u"DISPLAY"_s, u"WAYLAND_DISPLAY"_s, u"QT_QPA_PLATFORM"_s}) {
        noDisplay.remove(name);
    }
    const auto run = [&](const QStringList &arguments, QProcess &process) {
        process.setProcessEnvironment(noDisplay);
        process.start(QStringLiteral(KIV_APP_PROGRAM), arguments);
    };
    struct Case
    {
        QStringList arguments;
        QByteArray said;
    };
    const Case cases[] = {
        {{u"--version"_s}, "KIV " KIV_PACKAGE_VERSION "\n"},
        {{u"--help"_s}, "--package-origin-config <file>"},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.arguments.join(u' ').toStdString());
        QProcess information;
        run(entry.arguments, information);
        ASSERT_TRUE(test::waitUntil([&] { return information.state() == QProcess::NotRunning; },
                                    std::chrono::seconds(30)));
        EXPECT_EQ(information.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(information.exitCode(), 0) << information.readAllStandardError().toStdString();
        EXPECT_TRUE(information.readAllStandardOutput().contains(entry.said));
        EXPECT_FALSE(QFileInfo::exists(root()));
    }

    QProcess app;
    run({}, app);
    ASSERT_TRUE(test::waitUntil(
        [&] { return QFileInfo::exists(root() + u"/control.sock"_s) || app.state() == QProcess::NotRunning; },
        std::chrono::seconds(30)));
    ASSERT_EQ(app.state(), QProcess::Running) << app.readAllStandardError().toStdString();
    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(
        test::waitUntil([&] { return app.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
    EXPECT_EQ(app.exitCode(), 0);
    EXPECT_TRUE(
        app.readAllStandardError().startsWith("KIV: No display found, so KIV runs without a window.\n"));
}

// Whoever can rewrite the package origin file chooses the key every package is checked with and
// where downloads go, so the app refuses a file that is not the user's alone or says anything
// out of shape, before it touches its data root.
TEST_F(AppLifecycle, AHangUpEndsTheAppTheOrderlyWay)
{
    QProcess app;
    ASSERT_TRUE(m_app.start(app)) << app.readAll().toStdString();
    ::kill(static_cast<pid_t>(app.processId()), SIGHUP);
    ASSERT_TRUE(
        test::waitUntil([&] { return app.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
    const QByteArray output = app.readAll();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("Stopped all KIV processes")) << output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(root() + u"/control.sock"_s)) << "no stale socket is left";
}

// A clone whose copy a crash cut short must never pass for a service: the next launch takes it off
// the list, deletes its folder and says so once. The kill point is found by watching the copy's
// files; the app is held still there, so the half copy can be seen before it dies.
TEST_F(AppLifecycle, AServiceCloneKilledMidCopyIsRemovedAtTheNextLaunch)
{
    const DataRoot data(root());
    const ServiceInstance source =
        ServiceInstance::make(QUuid::createUuid(), u"Shop"_s, ServiceKind::redis, 23179, u"Default"_s, false,
                              false, QDateTime::currentDateTimeUtc(), u"kiv"_s, false);
    ServiceInstanceFolder::createConfiguration(data, source);
    const QString sourceData = data.serviceFolder(source.id) + u"/data"_s;
    constexpr int fileCount = 3000;
    for (int index = 0; index < fileCount; ++index) {
        test::writeFile(sourceData + u"/part-%1/%2.rdb"_s.arg(index % 10).arg(index), QByteArray(4096, 'r'),
                        0600);
    }
    test::writeFile(data.servicesRegistry(), StoredJson::encode(nlohmann::json(std::vector{source})), 0600);
    const auto filesBelow = [](const QString &folder) {
        int files = 0;
        for (QDirIterator entry(folder, QDir::Files, QDirIterator::Subdirectories); entry.hasNext();
             entry.next()) {
            ++files;
        }
        return files;
    };
    const auto cloneFolders = [&] {
        QStringList folders =
            QDir(data.services()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        folders.removeAll(StoredJson::uuid(source.id));
        return folders;
    };

    // Killed once the clone is on the list, once its first file is copied, and a tenth of the way in.
    struct KillPoint
    {
        const char *label;
        int filesCopied;
    };
    for (const KillPoint point :
         {KillPoint{"listed", 0}, KillPoint{"first file", 1}, KillPoint{"a tenth", fileCount / 10}}) {
        SCOPED_TRACE(point.label);
        QProcess app;
        ASSERT_TRUE(m_app.start(app)) << app.readAll().toStdString();
        QProcess cloning;
        cloning.setProcessEnvironment(environment());
        cloning.start(test::runnable(QStringLiteral(KIV_FRONT_PROGRAM)),
                      {u"service"_s, u"clone"_s, u"Shop"_s, u"--name"_s, u"Half"_s});
        QString clone;
        ASSERT_TRUE(test::waitUntil(
            [&] {
                const QStringList folders = cloneFolders();
                clone = folders.isEmpty() ? QString() : data.services() + u'/' + folders.first();
                return !clone.isEmpty() && test::readFile(data.servicesRegistry()).contains("Half") &&
                       filesBelow(clone + u"/data"_s) >= point.filesCopied;
            },
            std::chrono::seconds(60)))
            << app.readAll().toStdString();
        ::kill(static_cast<pid_t>(app.processId()), SIGSTOP);
        const int copied = filesBelow(clone + u"/data"_s);
        ::kill(static_cast<pid_t>(app.processId()), SIGKILL);
        ASSERT_TRUE(app.waitForFinished(30'000));
        ASSERT_LT(copied, fileCount) << "the app was stopped in the middle of the copy";
        ASSERT_TRUE(test::waitUntil([&] { return cloning.state() == QProcess::NotRunning; }));

        // As a user starts it again after the crash; the dead app's socket is no sign of life.
        QFile::remove(root() + u"/control.sock"_s);
        QProcess again;
        ASSERT_TRUE(m_app.start(again)) << again.readAll().toStdString();
        int status = -1;
        const QString listed = kiv({u"services"_s}, &status);
        EXPECT_EQ(status, 0) << listed.toStdString();
        EXPECT_TRUE(listed.contains(u"Shop"_s)) << listed.toStdString();
        EXPECT_FALSE(listed.contains(u"Half"_s)) << listed.toStdString();
        EXPECT_TRUE(test::waitUntil([&] { return !QFileInfo::exists(clone); }, std::chrono::seconds(60)));
        EXPECT_EQ(filesBelow(sourceData), fileCount) << "the source is untouched";
        const QByteArray registry = test::readFile(data.servicesRegistry());
        EXPECT_FALSE(registry.contains("Half")) << registry.toStdString();
        ::kill(static_cast<pid_t>(again.processId()), SIGTERM);
        ASSERT_TRUE(
            test::waitUntil([&] { return again.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
        const QByteArray said = again.readAll();
        EXPECT_EQ(said.count("Removed the unfinished service copy Half"), 1) << said.toStdString();
    }

    QProcess last;
    ASSERT_TRUE(m_app.start(last)) << last.readAll().toStdString();
    EXPECT_FALSE(kiv({u"services"_s}).contains(u"Half"_s));
    ::kill(static_cast<pid_t>(last.processId()), SIGTERM);
    ASSERT_TRUE(
        test::waitUntil([&] { return last.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
    EXPECT_FALSE(last.readAll().contains("unfinished service copy")) << "it is said once";
    if (test::isRoot()) {
        // As root the copy is handed to the service account; an ordinary user keeps it.
        // The checkout may be closed to nobody: the app and the command line (with the full
        // client it hands commands to) are placed beside the rerun's copy of this program.
        const QString front = QStringLiteral(KIV_FRONT_PROGRAM);
        const QString fullClient = QFileInfo(front).absolutePath() + u"/kiv-cli-full"_s;
        EXPECT_EQ(test::rerunCurrentTestAsNobody({QStringLiteral(KIV_APP_PROGRAM), front, fullClient}), 0)
            << "the same for an ordinary user";
    }
}

// What a site creation that a crash cut short leaves (its database listed and marked as a
// creation's, its working folder in the cache) is gone after the next launch, said once as a
// creation's and not as a copy's.
TEST_F(AppLifecycle, WhatACreationCutShortLeftGoesAtTheNextLaunch)
{
    const DataRoot data(root());
    const ServiceInstance database =
        ServiceInstance::make(QUuid::createUuid(), u"blog · WordPress"_s, ServiceKind::redis, 23181,
                              u"Default"_s, true, false, QDateTime::currentDateTimeUtc(), u"kiv"_s, false);
    ServiceInstanceFolder::createConfiguration(data, database);
    const QString folder = data.serviceFolder(database.id);
    UnfinishedServiceCopy::mark(folder, UnfinishedServiceCopy::Work::creation);
    test::writeFile(data.servicesRegistry(), StoredJson::encode(nlohmann::json(std::vector{database})), 0600);
    const QString working = data.file(u"cache/.creation-"_s + StoredJson::uuid(QUuid::createUuid()));
    test::writeFile(working + u"/wordpress/wp-load.php"_s, "<?php");
    // Older than the launch, as anything a crash left is.
    const timespec before{.tv_sec = ::time(nullptr) - 60, .tv_nsec = 0};
    const timespec times[2] = {before, before};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(working).constData(), times, 0), 0);

    QProcess app;
    ASSERT_TRUE(m_app.start(app)) << app.readAll().toStdString();
    int status = -1;
    const QString listed = kiv({u"services"_s}, &status);
    EXPECT_EQ(status, 0) << listed.toStdString();
    EXPECT_FALSE(listed.contains(u"WordPress"_s)) << listed.toStdString();
    EXPECT_TRUE(test::waitUntil([&] { return !QFileInfo::exists(folder) && !QFileInfo::exists(working); },
                                std::chrono::seconds(60)));
    EXPECT_FALSE(test::readFile(data.servicesRegistry()).contains("WordPress"));
    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(
        test::waitUntil([&] { return app.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
    const QByteArray said = app.readAll();
    EXPECT_EQ(said.count("Removed the unfinished service blog · WordPress: KIV ended before the site it was "
                         "made for was created."),
              1)
        << said.toStdString();
    EXPECT_FALSE(said.contains("service copy")) << said.toStdString();
}

/// The app started while the sibling product runs on the data folder they share.
class AppStartUp : public AppLifecycle
{};

TEST_F(AppStartUp, WaitsWithoutStartingAnythingWhileTheSiblingHoldsTheSharedFolder)
{
    // The data root is the sibling's folder of this home: a link to it counts as that folder.
    const QString home = m_app.filePath(u"home"_s);
    QDir().mkpath(home + u"/.local/share"_s);
    QDir().mkpath(root());
    ASSERT_TRUE(QFile::link(root(), home + u"/.local/share/Marlo"_s));
    const test::FakeSiblingApp sibling;
    QProcessEnvironment shared = environment();
    shared.insert(u"HOME"_s, home);

    QProcess app;
    app.setProcessEnvironment(shared);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(QStringLiteral(KIV_APP_PROGRAM));
    QByteArray output;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            output += app.readAll();
            return output.contains("Quit Marlo, then reopen KIV") || app.state() == QProcess::NotRunning;
        },
        std::chrono::seconds(30)));
    EXPECT_TRUE(output.contains("KIV: failed: Quit Marlo, then reopen KIV to use your existing projects and "
                                "databases. Both apps use the same data folder."))
        << output.toStdString();
    ASSERT_EQ(app.state(), QProcess::Running) << "the app waits to be quit";
    EXPECT_FALSE(QFileInfo::exists(root() + u"/control.sock"_s));
    EXPECT_FALSE(QFileInfo::exists(root() + u"/bin"_s));

    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(
        test::waitUntil([&] { return app.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
    EXPECT_EQ(app.exitCode(), 0) << (output + app.readAll()).toStdString();
    EXPECT_FALSE(QFileInfo::exists(root() + u"/inspector"_s)) << "the quit created no dump history there";
}

/// A Node.js project "vapp" in `folder` for a stand-in Node.js 20.11.1 in the data root `root`,
/// whose dev server runs as `npm run dev` runs Vite: the runtime's program (a shell) starts the
/// server below another shell and waits for it. The server answers HTTP on $PORT and, asked to
/// end, lets go of its port only a moment later, as a server finishing its requests does. Both
/// write their process ids into `pids`, one a line.
void makeDevServerSite(const QString &root, const QString &folder, const QString &pids)
{
    const QString runtime = root + u"/runtimes/node/20.11.1/bin"_s;
    test::writeFile(runtime + u"/server.py"_s, R"(import http.server, os, signal, time
def finish(*_):
    time.sleep(0.5)
    os._exit(0)
signal.signal(signal.SIGTERM, finish)
address = ("127.0.0.1", int(os.environ["PORT"]))
http.server.HTTPServer(address, http.server.SimpleHTTPRequestHandler).serve_forever(0.05)
)");
    const QByteArray quotedPids = "'" + QFile::encodeName(pids) + "'";
    test::writeFile(runtime + u"/node"_s,
                    "#!/bin/sh\n"
                    "[ \"$1\" = --version ] && { echo v20.11.1; exit 0; }\n"
                    "echo $$ >> " +
                        quotedPids +
                        "\n"
                        "sh -c 'echo $$ >> \"$1\"; exec python3 \"$2\"' sh " +
                        quotedPids + " '" + QFile::encodeName(runtime) +
                        "/server.py' &\n"
                        "wait\n",
                    0755);
    test::writeFile(runtime + u"/npm"_s, "", 0644);
    test::writeFile(folder + u"/package.json"_s, R"({"scripts": {"dev": "vite"}})");
    test::writeFile(folder + u"/.nvmrc"_s, "20.11.1\n");
    test::writeFile(folder + u"/index.html"_s, "<h1>vapp</h1>");
}

/// The process ids in `path`, one a line, once `count` of them are there.
std::vector<pid_t> pidsIn(const QString &path, std::size_t count)
{
    std::vector<pid_t> pids;
    test::waitUntil([&] {
        pids.clear();
        for (const QByteArray &line : test::readFile(path).split('\n')) {
            if (!line.trimmed().isEmpty()) {
                pids.push_back(static_cast<pid_t>(line.trimmed().toInt()));
            }
        }
        return pids.size() >= count;
    });
    return pids;
}

bool runs(pid_t pid)
{
    const std::optional<OwnedCommandChildren::ProcessEntry> entry = OwnedCommandChildren::processEntry(pid);
    return entry && !entry->hasEnded();
}

// A killed app takes its site's dev server along, the grandchild serving the port too; when the
// process that keeps the site's programs is killed with it, the next launch ends what is left,
// and says so once. Each quit after says it stopped everything, and is right.
TEST_F(AppLifecycle, ASiteDevServerEndsWithAKilledAppOrAtTheNextLaunch)
{
    const QString pids = m_app.filePath(u"site-pids"_s);
    const QString project = m_app.filePath(u"projects/vapp"_s);
    makeDevServerSite(root(), project, pids);
    struct Kill
    {
        const char *label;
        bool keeperToo;
    };
    bool added = false;
    for (const Kill kill : {Kill{"the app", false}, Kill{"the app with its keeper", true}}) {
        SCOPED_TRACE(kill.label);
        QFile::remove(pids);
        QProcess app;
        ASSERT_TRUE(m_app.start(app)) << app.readAll().toStdString();
        int status = -1;
        if (!added) {
            const QString said = kiv({u"site"_s, u"add"_s, project, u"--name"_s, u"vapp"_s}, &status);
            ASSERT_EQ(status, 0) << said.toStdString();
            added = true;
        }
        const QString started = kiv({u"site"_s, u"start"_s, u"vapp"_s}, &status);
        ASSERT_EQ(status, 0) << started.toStdString() << app.readAll().toStdString();
        const std::vector<pid_t> site = pidsIn(pids, 2); // the runtime's shell, the server
        ASSERT_EQ(site.size(), 2u);
        const std::optional<OwnedCommandChildren::ProcessEntry> shell =
            OwnedCommandChildren::processEntry(site[0]);
        ASSERT_TRUE(shell.has_value());
        const pid_t keeper = shell->parentPid;

        if (kill.keeperToo) {
            ASSERT_NE(keeper, static_cast<pid_t>(app.processId())) << "the shell runs under a keeper";
            // Stopped first, so that the app cannot notice the keeper's end and stop the rest.
            ::kill(static_cast<pid_t>(app.processId()), SIGSTOP);
            ::kill(keeper, SIGKILL);
        }
        ::kill(static_cast<pid_t>(app.processId()), SIGKILL);
        ASSERT_TRUE(app.waitForFinished(30'000));
        if (kill.keeperToo) {
            EXPECT_TRUE(test::waitUntil([keeper] { return !runs(keeper); }));
            for (const pid_t pid : site) {
                ASSERT_TRUE(runs(pid)) << pid << " is what the next launch must end";
            }
        } else {
            for (const pid_t pid : site) {
                EXPECT_TRUE(test::waitUntil([pid] { return !runs(pid); }, std::chrono::seconds(30)))
                    << pid << " outlived the app";
            }
        }

        QFile::remove(root() + u"/control.sock"_s);
        QProcess again;
        ASSERT_TRUE(m_app.start(again)) << again.readAll().toStdString();
        const QString listed = kiv({u"sites"_s}, &status); // answered once the first load is done
        EXPECT_EQ(status, 0) << listed.toStdString();
        EXPECT_TRUE(listed.contains(u"Stopped"_s)) << listed.toStdString();
        for (const pid_t pid : site) {
            EXPECT_FALSE(runs(pid)) << pid << " outlived the next launch";
        }
        ::kill(static_cast<pid_t>(again.processId()), SIGTERM);
        ASSERT_TRUE(
            test::waitUntil([&] { return again.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
        const QByteArray said = again.readAll();
        EXPECT_EQ(said.count("site processes that an earlier run of KIV left running"),
                  kill.keeperToo ? 1 : 0)
            << said.toStdString();
        EXPECT_TRUE(said.contains("Stopped all KIV processes")) << said.toStdString();
        for (const pid_t pid : site) {
            EXPECT_FALSE(runs(pid)) << pid << " outlived the quit";
        }
    }
    if (test::isRoot()) {
        const QString front = QStringLiteral(KIV_FRONT_PROGRAM);
        const QString fullClient = QFileInfo(front).absolutePath() + u"/kiv-cli-full"_s;
        EXPECT_EQ(test::rerunCurrentTestAsNobody({QStringLiteral(KIV_APP_PROGRAM), front, fullClient}), 0)
            << "the same for an ordinary user";
    }
}

// `kiv site stop` answers once the site's server has let go of its port, however long it takes
// to finish, so a script's start right after it always finds the port free: here 200 rounds
// beside busy loops that keep the machine's processors occupied.
TEST_F(AppLifecycle, EveryStartRightAfterAStopOfTheCommandLineSucceeds)
{
    const QString pids = m_app.filePath(u"site-pids"_s);
    const QString project = m_app.filePath(u"projects/vapp"_s);
    makeDevServerSite(root(), project, pids);
    QProcess app;
    ASSERT_TRUE(m_app.start(app)) << app.readAll().toStdString();
    int status = -1;
    const QString added = kiv({u"site"_s, u"add"_s, project, u"--name"_s, u"vapp"_s}, &status);
    ASSERT_EQ(status, 0) << added.toStdString();

    std::atomic<bool> busy = true;
    std::vector<std::thread> load;
    for (unsigned count = std::max(2u, std::thread::hardware_concurrency() / 4); count > 0; --count) {
        load.emplace_back([&busy] {
            while (busy.load(std::memory_order_relaxed)) {
            }
        });
    }
    const auto stopLoad = qScopeGuard([&] {
        busy = false;
        for (std::thread &thread : load) {
            thread.join();
        }
    });
    QString started = kiv({u"site"_s, u"start"_s, u"vapp"_s}, &status);
    ASSERT_EQ(status, 0) << started.toStdString();
    int failed = 0;
    QString firstFailure;
    for (int round = 0; round < 200 && failed < 3; ++round) {
        const QString stopped = kiv({u"site"_s, u"stop"_s, u"vapp"_s}, &status);
        ASSERT_EQ(status, 0) << stopped.toStdString();
        started = kiv({u"site"_s, u"start"_s, u"vapp"_s}, &status);
        if (status != 0) {
            ++failed;
            if (firstFailure.isEmpty()) {
                firstFailure = u"round %1: "_s.arg(round) + started;
            }
        }
    }
    EXPECT_EQ(failed, 0) << firstFailure.toStdString();
    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(
        test::waitUntil([&] { return app.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
}

TEST_F(AppLifecycle, RefusesAPackageOriginFileItCannotTrust)
{
    const test::TestCertificateAuthority authority;
    const QByteArray certificate = authority.certificate().toPem();
    const auto settings = [&](const QByteArray &origin, const QByteArray &key, const QByteArray &proxy,
                              const QByteArray &authorityPem) {
        QJsonObject object{{u"origin"_s, QString::fromUtf8(origin)},
                           {u"publicKey"_s, QString::fromLatin1(key.toBase64())},
                           {u"proxy"_s, QString::fromUtf8(proxy)},
                           {u"certificateAuthority"_s, QString::fromUtf8(authorityPem)}};
        return QJsonDocument(object).toJson();
    };
    const QByteArray goodKey(32, 'k');
    struct Case
    {
        const char *name;
        QByteArray content;
        int mode;
        QString reason;
    };
    const std::vector<Case> cases{
        {"others may change it",
         settings("https://packages.kiv.test/", goodKey, "127.0.0.1:3128", certificate), 0620,
         u"it must belong to you and be writable by you alone"_s},
        {"proxy off loopback", settings("https://packages.kiv.test/", goodKey, "10.1.2.3:3128", certificate),
         0600, u"its proxy is not an address and port on loopback"_s},
        {"plain http", settings("http://packages.kiv.test/", goodKey, "127.0.0.1:3128", certificate), 0600,
         u"its origin is not an https root URL"_s},
        {"short key",
         settings("https://packages.kiv.test/", QByteArray(16, 'k'), "127.0.0.1:3128", certificate), 0600,
         u"its public key is not a 32-byte Ed25519 key"_s},
        {"no authority", settings("https://packages.kiv.test/", goodKey, "127.0.0.1:3128", {}), 0600,
         u"it does not hold exactly one certificate authority"_s},
        {"not JSON", "origin=https://packages.kiv.test/", 0600, u"it is not a JSON object"_s},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.name);
        const QString file = m_app.filePath(u"origin.json"_s);
        QFile::remove(file);
        test::writeFile(file, entry.content, entry.mode);
        QProcess app;
        app.setProcessEnvironment(environment());
        app.start(QStringLiteral(KIV_APP_PROGRAM), {u"--package-origin-config"_s, file});
        ASSERT_TRUE(
            test::waitUntil([&] { return app.state() == QProcess::NotRunning; }, std::chrono::seconds(30)));
        EXPECT_EQ(app.exitCode(), 1);
        // Qt may note its own settings on the lines before.
        const QStringList errors =
            QString::fromUtf8(app.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
        EXPECT_EQ(errors.value(errors.size() - 1),
                  u"KIV: The package origin file "_s + file + u" cannot be used: "_s + entry.reason + u"."_s);
        EXPECT_FALSE(QFileInfo::exists(root()));
    }
}

TEST_F(AppLifecycle, LinkingAFolderTakesItsProjectManifest)
{
    QProcess app;
    ASSERT_TRUE(m_app.start(app)) << app.readAll().toStdString();
    const QString project = m_app.filePath(u"projects/blog"_s);
    test::writeFile(project + u"/index.html"_s, "<p>blog</p>");
    test::writeFile(project + u"/kiv.json"_s,
                    R"({"schemaVersion": 1, "name": "Blog", "group": "Clients", "spaFallback": true})");
    EXPECT_EQ(kiv({u"site"_s, u"add"_s, project}), u"Added Blog.\n"_s);

    // The export refreshes the manifest from the site, so it shows what linking stored.
    const QString manifest = QDir(project).canonicalPath() + u"/kiv.json"_s;
    EXPECT_EQ(kiv({u"site"_s, u"export"_s, u"Blog"_s}), u"Exported "_s + manifest + u".\n"_s);
    QFile written(manifest);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray text = written.readAll();
    EXPECT_TRUE(text.contains("\"group\": \"Clients\"") && text.contains("\"spaFallback\": true"))
        << text.toStdString();

    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(
        test::waitUntil([&] { return app.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
    EXPECT_EQ(app.exitCode(), 0) << app.readAll().toStdString();
}

// A dump sent by the real PHP through the generated bridge is listed by `kiv` at once and is
// still there after the app quits and starts again; a browser's request is refused.
TEST_F(AppLifecycle, KeepsCapturedDumpsAcrossRestarts)
{
    const QString php = u"/usr/bin/php8.2"_s;
    if (!QFileInfo(php).isExecutable()) {
        GTEST_SKIP() << "php8.2 is needed";
    }
    const quint16 port = test::freeLoopbackPort();
    // The receiver's port is the saved one; a free one is chosen before the app reads it.
    test::writeFile(root() + u"/inspector.json"_s,
                    "{\"token\":\"" + QByteArray(64, 'A') + "\",\"port\":" + QByteArray::number(port) + "}",
                    0600);
    QProcess app;
    ASSERT_TRUE(m_app.start(app)) << app.readAll().toStdString();
    int status = -1;
    EXPECT_EQ(kiv({u"capture"_s, u"start"_s}, &status),
              u"Capture listening. Projects must already have KIV's bridge configured.\n"_s);
    ASSERT_EQ(status, 0);

    // The bridge as the user gets it: saved by `kiv` where they choose.
    const QString bridge = m_app.filePath(u"kiv-debug.php"_s);
    EXPECT_EQ(kiv({u"capture"_s, u"bridge"_s, u"--file"_s, bridge}, &status),
              u"Saved the PHP bridge to %1. Require it from your project's local code.\n"_s.arg(bridge));
    ASSERT_EQ(status, 0);
    EXPECT_EQ(
        test::readFile(bridge),
        InspectorPHPBridge::source(u"http://127.0.0.1:%1/events"_s.arg(port), QString(64, u'A')).toUtf8());
    QProcess dump;
    dump.start(php, {u"-r"_s, u"require \"%1\"; kiv_dump([\"a\"=>1]);"_s.arg(bridge)});
    ASSERT_TRUE(dump.waitForFinished(60'000));
    EXPECT_EQ(dump.exitCode(), 0) << dump.readAll().toStdString();

    const auto eventCount = [this] {
        const QJsonObject reply =
            QJsonDocument::fromJson(kiv({u"capture"_s, u"status"_s, u"--json"_s}).toUtf8()).object();
        return reply.value(u"data"_s).toObject().value(u"eventCount"_s).toInt(-1);
    };
    EXPECT_EQ(eventCount(), 1);
    const QByteArray body = R"({"kind":"dump","value":2})";
    const test::HttpAnswer browser = test::parseAnswer(test::exchange(
        port, "POST /events HTTP/1.1\r\nOrigin: https://example.com\r\nX-KIV-Token: " + QByteArray(64, 'A') +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
                  "\r\n\r\n" + body));
    EXPECT_EQ(browser.status, "403 Browser requests are not accepted");
    EXPECT_EQ(eventCount(), 1);

    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(
        test::waitUntil([&] { return app.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
    EXPECT_EQ(app.exitCode(), 0) << app.readAll().toStdString();

    QProcess restarted;
    ASSERT_TRUE(m_app.start(restarted)) << restarted.readAll().toStdString();
    EXPECT_TRUE(test::waitUntil([&] { return eventCount() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(kiv({u"capture"_s, u"status"_s}),
              u"Capture stopped. Projects must already have KIV's bridge configured.\n"_s);
    ::kill(static_cast<pid_t>(restarted.processId()), SIGTERM);
    ASSERT_TRUE(
        test::waitUntil([&] { return restarted.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
}

} // namespace
} // namespace kiv
