#pragma once

#include <chrono>

#include <QByteArray>

#include "core/foundation/FileDescriptor.h"

namespace kiv::test {

/// A blocking client socket connected to 127.0.0.1:`port` (a failed connect is a test failure).
FileDescriptor connectToLoopback(quint16 port);

/// Sends all of `bytes` (a short send is a test failure).
void sendAll(const FileDescriptor &client, const QByteArray &bytes);

/// Everything the peer sends until it closes the connection, waiting at most `deadline`.
/// `closed` is set when the peer did close in time.
QByteArray receiveUntilClosed(const FileDescriptor &client, std::chrono::milliseconds deadline,
                              bool *closed = nullptr);

/// Sends `request` as it is and returns the raw answer, read until the server closes.
QByteArray exchange(quint16 port, const QByteArray &request,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10));

/// An HTTP/1.1 answer taken apart; empty when the bytes are not one.
struct HttpAnswer
{
    QByteArray status; ///< "200 OK"
    QByteArray head;   ///< the header lines after the status line
    QByteArray body;

    /// The value of the first header called `name` (exact spelling), or empty.
    QByteArray header(const QByteArray &name) const;
};

HttpAnswer parseAnswer(const QByteArray &raw);

/// One request with "Connection: close", so the answer ends with the connection; what has arrived
/// when `deadline` passes is the answer.
HttpAnswer httpRequest(quint16 port, const QByteArray &target, const QByteArray &method = "GET",
                       const QByteArray &headers = {},
                       std::chrono::milliseconds deadline = std::chrono::seconds(10));

} // namespace kiv::test
