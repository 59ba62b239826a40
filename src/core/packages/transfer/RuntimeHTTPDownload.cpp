#include "core/packages/transfer/RuntimeHTTPDownload.h"

#include <chrono>
#include <memory>

#include "core/foundation/KIVError.h"
#include "core/packages/transfer/DownloadRetry.h"
#include "core/packages/transfer/TrustedHTTPTransfer.h"

namespace kiv::RuntimeHTTPDownload {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto progressInterval = std::chrono::milliseconds(150);
constexpr auto requestTimeout = std::chrono::seconds(30);
constexpr auto resourceTimeout = std::chrono::seconds(300);

/// What one attempt keeps while the body arrives.
struct Body
{
    QByteArray bytes;
    std::optional<Clock::time_point> lastProgress;
};

QCoro::Task<> attemptInto(std::shared_ptr<QByteArray> result, Request request, CancellationToken cancel)
{
    *result = co_await singleAttempt(std::move(request), std::move(cancel));
}

} // namespace

Sentences productSentences(const QString &productName)
{
    return Sentences{
        .refusedOrigin = QStringLiteral("%1 downloads must come from the trusted upstream.").arg(productName),
        .invalidLimit = QStringLiteral("The %1 download size limit is invalid.").arg(productName),
        .tooLarge = QStringLiteral("The %1 download exceeds its size limit.").arg(productName),
        .unexpectedResponse =
            QStringLiteral(
                "The %1 download server returned an unexpected response. Try Check for Updates again.")
                .arg(productName),
    };
}

QCoro::Task<QByteArray> singleAttempt(Request request, CancellationToken cancel)
{
    const QString product = request.productName;
    const Sentences sentences = request.sentences.value_or(productSentences(product));
    if (!request.acceptsURL || !request.acceptsURL(request.url)) {
        throw KIVError(sentences.refusedOrigin);
    }
    if (request.limit < 1) {
        throw KIVError(sentences.invalidLimit);
    }
    cancel.throwIfCancelled();

    const std::int64_t limit = request.limit;
    const auto acceptsURL = request.acceptsURL;
    const auto progress = request.progress;
    const QString tooLarge = sentences.tooLarge;
    const QString unexpectedResponse = sentences.unexpectedResponse;
    auto body = std::make_shared<Body>();

    TrustedHTTPTransfer::Hooks hooks;
    // A refused redirect is simply not followed: its own response then ends the attempt below.
    hooks.redirectRefused = [](const QUrl &, const TrustedHTTPTransfer::ResponseHead &) {};
    hooks.responseArrived = [acceptsURL, limit, tooLarge, unexpectedResponse,
                             product](const TrustedHTTPTransfer::ResponseHead &head) {
        if (!head.isHTTP || !head.url.isValid() || !acceptsURL(head.url)) {
            throw KIVError(unexpectedResponse);
        }
        // The size comes first, so an oversized error page is reported as too large.
        if (head.announcedLength > limit) {
            throw KIVError(tooLarge);
        }
        if (head.statusCode != 200) {
            throw HTTPStatusError(head.statusCode, head.url.host(), product);
        }
    };
    hooks.bodyArrived = [body, limit, tooLarge, progress](QByteArrayView chunk) {
        if (limit - body->bytes.size() < chunk.size()) {
            throw KIVError(tooLarge);
        }
        body->bytes.append(chunk);
        const Clock::time_point now = Clock::now();
        if (!body->lastProgress || now - *body->lastProgress >= progressInterval) {
            body->lastProgress = now;
            if (progress) {
                progress(body->bytes.size());
            }
        }
    };

    TrustedHTTPTransfer::Settings settings{
        .acceptsURL = acceptsURL,
        .session = std::move(request.configuration),
        .requestTimeout = requestTimeout,
        .resourceTimeout = resourceTimeout,
        .headers = std::move(request.headers),
    };
    co_await TrustedHTTPTransfer::run(request.url, std::move(settings), std::move(hooks), cancel);
    co_return std::move(body->bytes);
}

QCoro::Task<QByteArray> catalogueEnvelope(Request request, CancellationToken cancel)
{
    QByteArray data;
    try {
        data = co_await singleAttempt(std::move(request), cancel);
    } catch (...) {
        cancel.rethrowUnlessCancelled();
    }
    cancel.throwIfCancelled();
    co_return data;
}

QCoro::Task<QByteArray> data(Request request, int attempts, CancellationToken cancel)
{
    auto result = std::make_shared<QByteArray>();
    // A plain lambda that starts a coroutine function: its copies live in the coroutine frame.
    std::function<QCoro::Task<>()> attempt = [result, request, cancel] {
        return attemptInto(result, request, cancel);
    };
    co_await DownloadRetry::retrying(std::max(attempts, 1), std::move(attempt), cancel);
    co_return std::move(*result);
}

} // namespace kiv::RuntimeHTTPDownload
