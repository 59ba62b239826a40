#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <nlohmann/json.hpp>

#include "CreatorsTestSupport.h"
#include "core/creators/ReverbManager.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

const QString composer = QStringLiteral("/usr/bin/composer");

/// The one JSON line the test kit's server answers a connection with.
nlohmann::json greeting(std::int64_t port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    if (!socket.waitForConnected(5'000)) {
        return nullptr;
    }
    QByteArray line;
    while (!line.endsWith('\n') && socket.waitForReadyRead(5'000)) {
        line += socket.readAll();
    }
    return nlohmann::json::parse(line.toStdString(), nullptr, false);
}

bool isListedListening(std::int64_t port)
{
    QProcess ss;
    ss.start(QStringLiteral("ss"), {QStringLiteral("-ltnH"), QStringLiteral("sport = :%1").arg(port)});
    ss.waitForFinished(10'000);
    return ss.readAllStandardOutput().contains("127.0.0.1:" + QByteArray::number(port));
}

/// A data root with a server created from the test kit's local Composer repository: the host
/// application is built by the real Composer and run by Debian's PHP.
class ReverbServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::useLocalComposerRepository(m_root.path());
        m_port = test::freeLoopbackPort();
        m_server =
            test::awaitWithin(m_reverb.create(QStringLiteral("Chat"), m_port, {QStringLiteral("app.test")},
                                              test::debianPHP(), composer, true),
                              std::chrono::minutes(5));
    }

    QString host() const { return m_reverb.hostDirectory(m_server.version, m_server.php.version); }

    test::TemporaryDataRoot m_root;
    ReverbManager m_reverb{test::reverbContext(m_root.path())};
    std::int64_t m_port = 0;
    ReverbInstance m_server;
};

TEST_F(ReverbServerTest, BuildsTheHostRunsTheServerAndReportsItsFailure)
{
    const QString built = host();
    EXPECT_TRUE(QFileInfo::exists(built + QStringLiteral("/vendor/laravel/reverb/config/reverb.php")));
    EXPECT_TRUE(
        QDir(m_root.filePath(QStringLiteral("reverb"))).entryList({QStringLiteral("staging-*")}).isEmpty());
    EXPECT_FALSE(m_reverb.isInstalling());
    EXPECT_EQ(m_reverb.progress(), QString());

    test::awaitWithin(m_reverb.start(m_server, false));
    EXPECT_TRUE(m_reverb.runningIDs().contains(m_server.id));
    EXPECT_TRUE(isListedListening(m_port));
    // The host application took the server's own settings from the configuration file.
    const nlohmann::json answer = greeting(m_port);
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    EXPECT_EQ(answer.at("app_id"), m_server.appID.toStdString());
    EXPECT_EQ(answer.at("key"), m_server.appKey.toStdString());
    EXPECT_EQ(answer.at("allowed_origins"), nlohmann::json::array({"app.test"}));
    EXPECT_EQ(answer.at("scaling"), false);
    const QString configuration = m_reverb.configurationPath(m_server);
    QFile file(configuration);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), m_server.encode());
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(configuration).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A second start of a running server changes nothing; a changed copy is refused.
    test::awaitWithin(m_reverb.start(m_server, false));
    ReverbInstance stale = m_server;
    stale.name = QStringLiteral("older");
    EXPECT_EQ(test::awaitOutcome(m_reverb.start(stale, false)),
              QStringLiteral("Reload the current Reverb server settings before starting it."));
    EXPECT_EQ(test::outcome([&] { m_reverb.remove(m_server); }),
              QStringLiteral("Stop Reverb before removing it."));
    m_reverb.setAutoStart(false, m_server);

    // The server ends by itself with status 1.
    test::writeFile(host() + QStringLiteral("/exit-status"), "1");
    ASSERT_TRUE(test::waitUntil([&] { return m_reverb.runningIDs().empty(); }));
    EXPECT_EQ(m_reverb.lastError(), QStringLiteral("Chat stopped with status 1. Open its log for details."));
    QFile log(m_reverb.logPath(m_server));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("Starting server on 127.0.0.1:" + QByteArray::number(m_port)));
}

TEST_F(ReverbServerTest, RefusesATakenPortAndStopsAServerThatNeverListens)
{
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, quint16(m_port)));
    EXPECT_EQ(test::awaitOutcome(m_reverb.start(m_server, false)),
              QStringLiteral("Port %1 is in use. Stop its owner or choose another port.").arg(m_port));
    EXPECT_FALSE(QFileInfo::exists(m_reverb.configurationPath(m_server)));
    squatter.close();

    // A host whose server exits at once fails the start with its output.
    test::writeFile(host() + QStringLiteral("/exit-status"), "0");
    QFile::remove(host() + QStringLiteral("/config/reverb.php"));
    const QString failure = test::awaitOutcome(m_reverb.start(m_server, false));
    EXPECT_TRUE(failure.startsWith(QStringLiteral("Reverb could not start. "))) << failure.toStdString();
    EXPECT_TRUE(m_reverb.runningIDs().empty());
}

TEST_F(ReverbServerTest, StartsMarkedServersOnceAndSkipsThoseTheUserStopped)
{
    test::awaitWithin(m_reverb.startAutomatically());
    EXPECT_TRUE(m_reverb.runningIDs().contains(m_server.id));
    m_reverb.stop(m_server);
    EXPECT_TRUE(m_reverb.runningIDs().empty());
    test::awaitWithin(m_reverb.startAutomatically());
    EXPECT_TRUE(m_reverb.runningIDs().empty());
    EXPECT_EQ(m_reverb.lastError(), std::nullopt); // a stop by the user is no failure

    test::awaitWithin(m_reverb.restart(m_server));
    EXPECT_TRUE(m_reverb.runningIDs().contains(m_server.id));
    m_reverb.stopAll();
    EXPECT_TRUE(m_reverb.runningIDs().empty());
}

} // namespace
} // namespace kiv
