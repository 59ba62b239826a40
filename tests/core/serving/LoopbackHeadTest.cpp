#include "core/serving/LoopbackHead.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/foundation/SyncWait.h"
#include "core/serving/LoopbackListener.h"
#include "support/LoopbackPorts.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

/// Answers the one connection it accepts with `answer` (none: closes it unanswered) and keeps
/// what it was asked.
class OneAnswer
{
public:
    explicit OneAnswer(QByteArray answer)
        : m_port(test::freeLoopbackPort())
        , m_listener(LoopbackListener::listen(m_port, 4))
        , m_server([this, answer = std::move(answer)] {
            const int connection = ::accept(m_listener.socket.get(), nullptr, nullptr);
            char buffer[1024];
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            m_request = QByteArray(buffer, got > 0 ? got : 0);
            ::send(connection, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
            ::close(connection);
        })
    {}
    ~OneAnswer()
    {
        if (m_server.joinable()) {
            m_server.join();
        }
    }

    std::uint16_t port() const { return m_port; }
    /// What it was asked, once it has answered.
    QByteArray request()
    {
        m_server.join();
        return m_request;
    }

private:
    std::uint16_t m_port;
    LoopbackListener m_listener;
    QByteArray m_request;
    std::thread m_server;
};

TEST(LoopbackHead, GivesTheStatusLinesCodeAndNothingForAnythingElse)
{
    struct Case
    {
        const char *label;
        QByteArray answer;
        std::optional<int> status;
    };
    const Case cases[] = {
        {"no content", "HTTP/1.1 204 No Content\r\nServer: x\r\n\r\n", 204},
        {"a redirect is the answer", "HTTP/1.1 302 Found\r\nLocation: /login\r\n\r\n", 302},
        {"an older protocol", "HTTP/1.0 200 OK\r\n\r\n", 200},
        {"closed unanswered", "", std::nullopt},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", std::nullopt},
        {"no code", "HTTP/1.1 OK\r\n\r\n", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        OneAnswer server(c.answer);
        EXPECT_EQ(syncWait(LoopbackHead::status(server.port(), "/__health", 5s)), c.status);
        const QByteArray request = server.request();
        EXPECT_TRUE(request.startsWith("HEAD /__health HTTP/1.1\r\n"));
        EXPECT_TRUE(request.contains("\r\nHost: 127.0.0.1:" + QByteArray::number(server.port()) + "\r\n"));
    }
    // Nothing listens: refused at once.
    EXPECT_EQ(syncWait(LoopbackHead::status(test::freeLoopbackPort(), "/", 5s)), std::nullopt);
}

} // namespace
} // namespace kiv
