#include "support/LoopbackHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <QList>

#include <gtest/gtest.h>

namespace kiv::test {

FileDescriptor connectToLoopback(quint16 port)
{
    FileDescriptor client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(client.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot connect to port " << port;
    }
    return client;
}

void sendAll(const FileDescriptor &client, const QByteArray &bytes)
{
    EXPECT_EQ(send(client.get(), bytes.constData(), bytes.size(), MSG_NOSIGNAL), bytes.size());
}

QByteArray receiveUntilClosed(const FileDescriptor &client, std::chrono::milliseconds deadline, bool *closed)
{
    QByteArray received;
    const auto end = std::chrono::steady_clock::now() + deadline;
    char buffer[65'536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd watched{client.get(), POLLIN, 0};
        if (left.count() <= 0 || poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
            return received;
        }
        const ssize_t count = recv(client.get(), buffer, sizeof buffer, 0);
        if (count <= 0) {
            if (closed != nullptr) {
                *closed = true;
            }
            return received;
        }
        received.append(buffer, count);
    }
}

QByteArray exchange(quint16 port, const QByteArray &request, std::chrono::milliseconds deadline)
{
    const FileDescriptor client = connectToLoopback(port);
    sendAll(client, request);
    return receiveUntilClosed(client, deadline);
}

QByteArray HttpAnswer::header(const QByteArray &name) const
{
    for (const QByteArray &line : head.split('\n')) {
        if (line.startsWith(name + ": ")) {
            return line.mid(name.size() + 2).trimmed();
        }
    }
    return {};
}

HttpAnswer parseAnswer(const QByteArray &raw)
{
    const qsizetype end = raw.indexOf("\r\n\r\n");
    const qsizetype lineEnd = raw.indexOf("\r\n");
    if (end < 0 || !raw.startsWith("HTTP/1.1 ")) {
        return {};
    }
    return {raw.mid(9, lineEnd - 9), raw.mid(lineEnd + 2, end - lineEnd), raw.mid(end + 4)};
}

HttpAnswer httpRequest(quint16 port, const QByteArray &target, const QByteArray &method,
                       const QByteArray &headers, std::chrono::milliseconds deadline)
{
    // A loopback name, which every site answers to.
    return parseAnswer(exchange(
        port,
        method + ' ' + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + headers + "\r\n",
        deadline));
}

} // namespace kiv::test
