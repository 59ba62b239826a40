#include "core/packages/transfer/DownloadRetry.h"

#include <algorithm>

#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "core/foundation/CancellationError.h"
#include "core/packages/transfer/HTTPStatusError.h"
#include "core/packages/transfer/NetworkTransportError.h"

namespace kiv::DownloadRetry {

bool isTransient(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const HTTPStatusError &status) {
        switch (status.statusCode()) {
        case 408:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504:
            return true;
        default:
            return false;
        }
    } catch (const NetworkTransportError &transport) {
        return transport.code() == QNetworkReply::TimeoutError ||
               transport.code() == QNetworkReply::RemoteHostClosedError;
    } catch (...) {
        return false;
    }
}

std::chrono::milliseconds delayAfter(int attempt)
{
    return std::chrono::milliseconds(500) * (1 << std::clamp(attempt, 0, 20));
}

QCoro::Task<> pause(std::chrono::milliseconds delay, CancellationToken cancel)
{
    cancel.throwIfCancelled();
    QTimer timer;
    timer.setSingleShot(true);
    {
        // Cancelling fires the timer at once, on its own thread.
        CancellationToken::Registration registration = cancel.onCancel([&timer] {
            QMetaObject::invokeMethod(
                &timer, [&timer] { timer.start(0); }, Qt::QueuedConnection);
        });
        timer.start(delay);
        co_await timer;
    }
    cancel.throwIfCancelled();
}

QCoro::Task<> retrying(int attempts, std::function<QCoro::Task<>()> attempt, CancellationToken cancel)
{
    Q_ASSERT(attempts >= 1 && "a download is tried at least once");
    for (int number = 1;; ++number) {
        std::exception_ptr failure;
        try {
            co_await attempt();
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        if (number >= attempts || !isTransient(failure)) {
            std::rethrow_exception(failure);
        }
        co_await pause(delayAfter(number), cancel);
    }
}

} // namespace kiv::DownloadRetry
