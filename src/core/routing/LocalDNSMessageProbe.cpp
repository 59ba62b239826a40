#include "core/routing/LocalDNSMessage.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include <QRandomGenerator>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/FileDescriptor.h"
#include "core/routing/LoopbackAddress.h"

namespace kiv {

namespace {

/// One address question for `host` with recursion desired, or nothing when a label is too long.
std::optional<QByteArray> addressQuery(quint16 id, const QString &host)
{
    QByteArray query;
    query.reserve(LocalDNSMessage::smallestQuery + host.size() + 6);
    const char header[] = {static_cast<char>(id >> 8),
                           static_cast<char>(id & 0xFF),
                           0x01,
                           0x00,
                           0x00,
                           0x01,
                           0x00,
                           0x00,
                           0x00,
                           0x00,
                           0x00,
                           0x00};
    query.append(header, sizeof header);
    for (const QString &label : host.split(u'.', Qt::SkipEmptyParts)) {
        const QByteArray bytes = label.toUtf8();
        if (bytes.size() > 63) {
            return std::nullopt;
        }
        query.append(static_cast<char>(bytes.size()));
        query.append(bytes);
    }
    const char tail[] = {0x00, 0x00, 0x01, 0x00, 0x01}; // root, type A, class IN
    query.append(tail, sizeof tail);
    return query;
}

bool answersLoopback(const uchar *answer, qsizetype size, quint16 id)
{
    return size >= 28 && answer[0] == (id >> 8) && answer[1] == (id & 0xFF) && (answer[3] & 0x0F) == 0 &&
           answer[7] == 1 && answer[size - 4] == 127 && answer[size - 3] == 0 && answer[size - 2] == 0 &&
           answer[size - 1] == 1;
}

bool askOnce(const QString &host, quint16 port)
{
    const FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.isOpen()) {
        return false;
    }
    const timeval wait{.tv_sec = 0, .tv_usec = 400'000};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const sockaddr_in server = loopbackAddress(port);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0) {
        return false;
    }
    const auto id = static_cast<quint16>(QRandomGenerator::system()->bounded(0x10000));
    const std::optional<QByteArray> query = addressQuery(id, host);
    if (!query) {
        return false;
    }
    const ssize_t sent = ::send(socket.get(), query->constData(), static_cast<size_t>(query->size()), 0);
    if (sent != query->size()) {
        return false;
    }
    uchar answer[LocalDNSMessage::largestQuery];
    ssize_t received = -1;
    do {
        received = ::recv(socket.get(), answer, sizeof answer, 0);
    } while (received < 0 && errno == EINTR);
    return received > 0 && answersLoopback(answer, received, id);
}

} // namespace

QCoro::Task<bool> LocalDNSMessage::probe(QString host, quint16 port)
{
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    auto ask = [host, port] { return askOnce(host, port); };
    co_return co_await runInBackground(std::move(ask));
}

} // namespace kiv
