// The generated bridge run by the real PHP against the real receiver on a loopback port.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/foundation/DataRoot.h"
#include "core/inspector/InspectorCapture.h"
#include "core/inspector/InspectorPHPBridge.h"
#include "support/EventWait.h"
#include "support/LoopbackPorts.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString php = u"/usr/bin/php8.2"_s;

class InspectorPHPBridgeRun : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!QFileInfo(php).isExecutable()) {
            GTEST_SKIP() << "php8.2 is needed";
        }
        m_capture = std::make_unique<InspectorCapture>(DataRoot(m_folder.filePath(u"root"_s)), false);
        m_capture->start(test::freeLoopbackPort());
        ASSERT_TRUE(test::waitUntil([this] { return m_capture->isListening(); }));
        test::writeFile(bridge(), m_capture->phpBridge().toUtf8(), 0600);
        QDir().mkpath(project());
    }

    QString bridge() const { return m_folder.filePath(u"kiv-debug.php"_s); }
    QString project() const { return m_folder.filePath(u"projects/blog"_s); }

    /// Runs `code` after requiring the bridge, in the project folder, with the event loop
    /// running so the receiver answers; the program's output.
    QString run(const QString &code, int *status = nullptr) const
    {
        const QString script = project() + u"/script.php"_s;
        test::writeFile(script, "<?php\nrequire '" + bridge().toUtf8() + "';\n" + code.toUtf8() + "\n");
        QProcess process;
        process.setWorkingDirectory(project());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(php, {u"-n"_s, u"-d"_s, u"allow_url_fopen=1"_s, script});
        EXPECT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; },
                                    std::chrono::seconds(60)));
        if (status) {
            *status = process.exitCode();
        }
        return QString::fromUtf8(process.readAll());
    }

    /// The snapshot of the newest event as JSON.
    nlohmann::json newestSnapshot() const
    {
        const auto &snapshot = m_capture->events().front().payload().snapshot;
        return snapshot ? nlohmann::json(*snapshot) : nlohmann::json();
    }
    nlohmann::json newestValue() const { return m_capture->events().front().payload().value; }

    void TearDown() override
    {
        if (m_capture) {
            test::awaitWithin(m_capture->flushHistory());
        }
    }

    QTemporaryDir m_folder;
    std::unique_ptr<InspectorCapture> m_capture;
};

TEST_F(InspectorPHPBridgeRun, PostsADumpWithItsPlaceAndProject)
{
    int status = -1;
    EXPECT_EQ(run(u"require '%1';\nkiv_dump(['a' => 1]);"_s.arg(bridge()), &status), QString());
    EXPECT_EQ(status, 0);
    ASSERT_EQ(m_capture->events().size(), 1u);
    const InspectorEventPayload &payload = m_capture->events().front().payload();
    EXPECT_EQ(payload.kind, u"dump"_s);
    EXPECT_EQ(payload.project, u"blog"_s);
    EXPECT_EQ(payload.folder, project());
    EXPECT_EQ(payload.file, project() + u"/script.php"_s);
    EXPECT_EQ(payload.line, 4);
    EXPECT_EQ(newestValue(), nlohmann::json::parse(R"({"a":1.0})"));
    EXPECT_EQ(
        newestSnapshot(),
        nlohmann::json::parse(
            R"({"type":"array","count":1,"truncated":false,"children":[{"key":"a","value":{"type":"int","scalar":"1"}}]})"));
}

TEST_F(InspectorPHPBridgeRun, BoundsTheSnapshotOfAnyValue)
{
    run(u"kiv_dump(str_repeat('x', 5000));"_s);
    EXPECT_EQ(newestSnapshot().at("scalar").get<std::string>().size(), 4096u);
    EXPECT_EQ(newestSnapshot().at("count"), 5000);
    EXPECT_EQ(newestSnapshot().at("truncated"), true);

    run(u"class Node { public $self; private $secret = 's'; protected $kept = 1; }\n"
        "$node = new Node(); $node->self = $node; kiv_dump([$node, new Node()]);"_s);
    const nlohmann::json pair = newestSnapshot().at("children");
    const nlohmann::json first = pair.at(0).at("value");
    EXPECT_EQ(first.at("reference"), 1);
    EXPECT_EQ(pair.at(1).at("value").at("reference"), 2);
    EXPECT_EQ(first.at("children").at(0).at("value"),
              nlohmann::json::parse(R"({"type":"reference","reference":1})"));
    EXPECT_EQ(
        first.at("children").at(1),
        nlohmann::json::parse(
            R"({"key":"secret","visibility":"private","declaredBy":"Node","value":{"type":"string","scalar":"s","count":1,"truncated":false}})"));
    EXPECT_EQ(first.at("children").at(2).at("visibility"), "protected");
    EXPECT_EQ(newestValue().at(0).at("properties").at("secret (private)"), "s");

    run(u"kiv_dump(range(1, 100));"_s);
    EXPECT_EQ(newestSnapshot().at("children").size(), 64u);
    EXPECT_EQ(newestSnapshot().at("count"), 100);
    EXPECT_EQ(newestValue().at("…"), "Capture limit reached");

    run(u"kiv_dump([[[[[[[[1]]]]]]]]);"_s);
    nlohmann::json node = newestSnapshot();
    for (int depth = 0; depth < 6; ++depth) {
        node = node.at("children").at(0).at("value");
    }
    EXPECT_EQ(node, nlohmann::json::parse(R"({"type":"truncated","scalar":"Depth limit reached"})"));

    // 64 strings of 4,096 bytes stay within 32,000 text bytes; a too-large event becomes a notice.
    run(u"kiv_dump(array_fill(0, 64, str_repeat(\"\\u{e9}\", 3000)));"_s);
    EXPECT_LE(newestSnapshot().dump().size(), 40'000u);
    const std::size_t before = m_capture->events().size();
    run(u"kiv_dump(array_fill(0, 8, str_repeat(\"\\x01\", 4096)));"_s);
    EXPECT_EQ(m_capture->events().size(), before + 1);
    EXPECT_EQ(newestValue(), "Value exceeded the 256 KB capture limit");
}

TEST_F(InspectorPHPBridgeRun, NeverDisturbsTheCallingCode)
{
    int status = -1;
    // Required twice, an unknown kind refused by the receiver: nothing is printed and nothing kept.
    EXPECT_EQ(run(u"require '%1';\nkiv_event('Dump', 1);\necho 'done';"_s.arg(bridge()), &status), u"done"_s);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(m_capture->events().empty());

    m_capture->stop();
    EXPECT_EQ(run(u"kiv_dump(1); kiv_capture_laravel(); kiv_intercept_dumps(); echo 'still';"_s, &status),
              u"still"_s);
    EXPECT_EQ(run(u"kiv_dd('bye'); echo 'not reached';"_s, &status), QString());
    EXPECT_EQ(status, 1);
}

// Another account that listens on the capture port while KIV's capture is stopped cannot answer
// the bridge's challenge without the token, so it learns neither the token nor the event.
TEST_F(InspectorPHPBridgeRun, SendsNothingToAListenerThatCannotProveItHoldsTheToken)
{
    const QString token = m_capture->token();
    m_capture->stop();
    QTcpServer impostor;
    ASSERT_TRUE(impostor.listen(QHostAddress::LocalHost, test::freeLoopbackPort()));
    QByteArray received;
    QObject::connect(&impostor, &QTcpServer::newConnection, &impostor, [&] {
        while (QTcpSocket *socket = impostor.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&received, socket] {
                received += socket->readAll();
                // Answers the challenge as well as it can without the token.
                if (received.contains("\r\n\r\n") && !received.contains("POST")) {
                    const QByteArray guess(64, 'a');
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n" + guess);
                }
            });
        }
    });
    const QString endpoint = u"http://127.0.0.1:%1/events"_s.arg(impostor.serverPort());
    test::writeFile(bridge(), InspectorPHPBridge::source(endpoint, token).toUtf8(), 0600);
    int status = -1;
    EXPECT_EQ(run(u"kiv_dump(['DB_PASSWORD' => 'app-secret']); echo 'done';"_s, &status), u"done"_s);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(received.startsWith("GET /proof?nonce=")) << received.toStdString();
    EXPECT_FALSE(received.contains(token.toUtf8())) << "the token went to a listener that is not KIV";
    EXPECT_FALSE(received.contains("app-secret")) << "the event went to a listener that is not KIV";
}

TEST_F(InspectorPHPBridgeRun, EscapesQuotesInItsInsertedTexts)
{
    const QString source = InspectorPHPBridge::source(u"http://127.0.0.1:1/it's"_s, u"to'ken\\"_s);
    EXPECT_TRUE(source.contains(u"kiv_send('http://127.0.0.1:1/it\\'s', 'to\\'ken\\\\', $body)"_s));
    test::writeFile(bridge(), source.toUtf8(), 0600);
    int status = -1;
    EXPECT_EQ(run(u"echo function_exists('kiv_dump') ? 'ok' : 'missing';"_s, &status), u"ok"_s);
    EXPECT_EQ(InspectorPHPBridge::shellQuote(u"it's"_s), u"'it'\\''s'"_s);
}

} // namespace
} // namespace kiv
