// A debugged site's Xdebug connection goes to the IDE port 9003 only through KIV, and only when
// the socket listening there is the developer's: another account that listens first gets nothing.
#include "core/sites/SiteManager.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "DebianXdebug.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPSiteSupport.h"
#include "core/sites/SiteServingRules.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

constexpr quint16 idePort = 9003;

/// A listener of the account nobody on 127.0.0.1:9003, in a child process, that reads whatever a
/// caller sends and counts the bytes until it is told to stop.
class ListenerOfAnotherAccount
{
public:
    ListenerOfAnotherAccount()
    {
        int ready[2];
        int stop[2];
        int result[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(stop), 0);
        EXPECT_EQ(::pipe(result), 0);
        m_child = ::fork();
        if (m_child == 0) {
            ::_exit(listen(ready[1], stop[0], result[1]));
        }
        ::close(ready[1]);
        ::close(stop[0]);
        ::close(result[1]);
        m_stop = stop[1];
        m_result = result[0];
        char state = 0;
        m_listening = ::read(ready[0], &state, 1) == 1 && state == 'r';
        ::close(ready[0]);
    }

    ~ListenerOfAnotherAccount()
    {
        ::close(m_stop);
        ::close(m_result);
        ::waitpid(m_child, nullptr, 0);
    }

    bool listening() const { return m_listening; }

    /// Stops the listener and returns how many bytes callers sent it.
    long received()
    {
        const char stop = 's';
        EXPECT_EQ(::write(m_stop, &stop, 1), 1);
        long count = -1;
        EXPECT_EQ(::read(m_result, &count, sizeof count), static_cast<ssize_t>(sizeof count));
        return count;
    }

private:
    static int listen(int ready, int stop, int result)
    {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            return 1;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(idePort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool bound = ::bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                           ::listen(server, 4) == 0;
        const char state = bound ? 'r' : 'f';
        if (::write(ready, &state, 1) != 1 || !bound) {
            return 1;
        }
        long count = 0;
        pollfd watched[2] = {{server, POLLIN, 0}, {stop, POLLIN, 0}};
        while (::poll(watched, 2, -1) > 0 && (watched[1].revents & POLLIN) == 0) {
            const int caller = ::accept(server, nullptr, nullptr);
            char buffer[4096];
            const ssize_t got = caller >= 0 ? ::read(caller, buffer, sizeof buffer) : 0;
            count += got > 0 ? got : 0;
            ::close(caller); // Xdebug then goes on without a debugger
        }
        return ::write(result, &count, sizeof count) == sizeof count ? 0 : 1;
    }

    pid_t m_child = -1;
    int m_stop = -1;
    int m_result = -1;
    bool m_listening = false;
};

QString logText(const SiteManager &manager, const Site &site)
{
    QFile log(manager.logPath(site));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

TEST(SiteDebugConnection, XdebugReachesOnlyAListenerOfTheDevelopersOwnAccount)
{
    QTemporaryDir folder;
    test::letSiteAccountsPass(folder.path());
    SiteManager::Context context{.root = DataRoot(folder.filePath(QStringLiteral("root"))),
                                 .serving = SiteServingRules::standard()};
    context.php = PHPSiteSupport::make({});
    SiteManager manager(context);
    const QString xdebug = test::installDebianXdebug(context.root);
    ASSERT_FALSE(xdebug.isEmpty());
    const QString project = folder.filePath(QStringLiteral("projects/shop"));
    test::writeFile(project + QStringLiteral("/index.php"), "<?php echo 'ok';\n");
    Site site = manager.link(project);
    site.port = test::freeLoopbackPort();
    site.debugEnabled = true;
    site.debugExtensionPath = xdebug;
    syncWait(manager.updateInBackground(site));
    SiteStartOptions options;
    options.phpExecutable = QStringLiteral("/usr/bin/php8.2");
    syncWait(manager.start(site, options));
    const auto port = static_cast<quint16>(site.port);
    // The request runs beside the event loop, where KIV relays (or refuses) its debug connection.
    const auto triggered = [port] {
        return std::async(std::launch::async,
                          [port] { return test::httpRequest(port, "/?XDEBUG_TRIGGER=1").body; });
    };
    const auto answered = [](std::future<QByteArray> &answer) {
        EXPECT_TRUE(test::waitUntil(
            [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return answer.get();
    };

    std::future<QByteArray> unheard = triggered();
    EXPECT_EQ(answered(unheard), QByteArray("ok"));
    EXPECT_TRUE(
        logText(manager, site).contains(QStringLiteral("Start your IDE’s debug listener on port 9003.")))
        << "the site's log says why the request was not debugged";

    if (test::isRoot()) {
        ListenerOfAnotherAccount other;
        ASSERT_TRUE(other.listening());
        std::future<QByteArray> answer = triggered();
        EXPECT_EQ(answered(answer), QByteArray("ok"));
        EXPECT_EQ(other.received(), 0) << "another account's listener gets no debug connection";
        EXPECT_TRUE(logText(manager, site).contains(QStringLiteral("Another account listens on port 9003")));
    }

    {
        QTcpServer ide;
        ASSERT_TRUE(ide.listen(QHostAddress::LocalHost, idePort));
        std::future<QByteArray> debugged = triggered();
        QByteArray init;
        QTcpSocket *session = nullptr;
        EXPECT_TRUE(test::waitUntil([&] {
            if (!session && ide.hasPendingConnections()) {
                session = ide.nextPendingConnection();
            }
            if (session) {
                init += session->readAll();
            }
            return init.contains("<init xmlns=\"urn:debugger_protocol_v1\"");
        })) << "the developer's own listener gets the DBGp init through the relay";
        if (session) {
            session->close();
        }
        EXPECT_EQ(answered(debugged), QByteArray("ok"));
    }

    manager.stopAll();
    syncWait(SiteManager::waitForProcessCleanup());
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
}

} // namespace
} // namespace kiv
