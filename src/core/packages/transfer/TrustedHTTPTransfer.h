#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/packages/transfer/NetworkSessionConfiguration.h"

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace kiv {

/// One HTTP GET on which every hop passes the caller's origin check: the first URL (the caller
/// checks it), each redirect target before it is followed, and the final response. It is the
/// engine both of the in-memory download and of downloads streamed to a file; what a response
/// and the body mean is decided by the caller's hooks, which end the transfer by throwing.
class TrustedHTTPTransfer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TrustedHTTPTransfer)

public:
    struct ResponseHead
    {
        bool isHTTP = false;
        QUrl url;
        int statusCode = 0;
        qint64 announcedLength = -1; ///< -1 when the response announces none
    };

    struct Settings
    {
        std::function<bool(const QUrl &)> acceptsURL;
        std::optional<NetworkSessionConfiguration> session;
        std::chrono::milliseconds requestTimeout{30'000};   ///< longest silence of the server
        std::chrono::milliseconds resourceTimeout{300'000}; ///< longest whole transfer
        int largestRedirectCount = 16;
        /// Sent with the request and with every redirect that is followed.
        std::vector<std::pair<QByteArray, QByteArray>> headers;
    };

    /// Called on the thread that runs the transfer, in this order, never after the end.
    struct Hooks
    {
        /// A redirect whose target the origin check refused; it is not followed. Throw to end at
        /// once; return to take the redirect response itself as the final response.
        std::function<void(const QUrl &target, const ResponseHead &redirect)> redirectRefused;
        /// The final response, before its first body byte.
        std::function<void(const ResponseHead &head)> responseArrived;
        /// The body, chunk by chunk.
        std::function<void(QByteArrayView chunk)> bodyArrived;
    };

    /// Runs the transfer to its end on the calling thread's event loop. Throws what a hook threw,
    /// NetworkTransportError for a failure of the network, or CancellationError when `cancel`
    /// fires (also when another failure happened meanwhile).
    static QCoro::Task<> run(QUrl url, Settings settings, Hooks hooks, CancellationToken cancel);

    ~TrustedHTTPTransfer() override;

Q_SIGNALS:
    void ended();

private:
    TrustedHTTPTransfer(Settings settings, Hooks hooks);
    void start(const QUrl &url);
    void headArrived();
    void bodyAvailable();
    void replyFinished();
    void restartSilenceTimer();
    void finish(std::exception_ptr error);
    void dropReply();
    ResponseHead currentHead() const;

    Settings m_settings;
    Hooks m_hooks;
    QNetworkAccessManager *m_manager = nullptr; // the session's shared one (kept by m_settings), or a child
    QNetworkReply *m_reply = nullptr;           // owned while set; dropped by dropReply()
    QTimer *m_silenceTimer = nullptr;           // child
    QTimer *m_resourceTimer = nullptr;          // child
    int m_redirectCount = 0;
    bool m_headAccepted = false;
    bool m_finished = false;
    std::exception_ptr m_error;
};

} // namespace kiv
