#include "core/packages/services/ServiceArtifactDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include <QDir>
#include <QFile>
#include <QUuid>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"
#include "core/packages/transfer/TrustedHTTPTransfer.h"

namespace kiv::ServiceArtifactDownload {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto progressInterval = std::chrono::milliseconds(150);
constexpr auto requestTimeout = std::chrono::seconds(60);
constexpr auto resourceTimeout = std::chrono::seconds(600);

const QString notAllowed = QStringLiteral("The service download URL or size is not allowed.");
const QString redirectedAway = QStringLiteral("The service download redirected outside its trusted origin.");
const QString tooLarge = QStringLiteral("The service download exceeds its size limit.");
const QString failed = QStringLiteral("The KIV service download failed. Please try again.");
const QString wrongSize = QStringLiteral("The service download size did not match its signed catalog.");

/// What the transfer's hooks share with the download while the body arrives.
struct Transfer
{
    QString path;
    FileDescriptor file;
    std::int64_t written = 0;
    std::int64_t announced = -1;
    std::optional<Clock::time_point> lastProgress;
    TrustedHTTPTransfer::ResponseHead head;
};

/// Removes the download's file on every way out but success.
class FileRemoval
{
public:
    explicit FileRemoval(QString path)
        : m_path(std::move(path))
    {}
    ~FileRemoval()
    {
        if (!m_path.isEmpty()) {
            unlink(QFile::encodeName(m_path).constData());
        }
    }
    FileRemoval(const FileRemoval &) = delete;
    FileRemoval &operator=(const FileRemoval &) = delete;
    void release() { m_path.clear(); }

private:
    QString m_path;
};

/// Refuses a redirect, an answer other than 200 from an accepted address and a body past
/// `limit`, and writes the body to the transfer's file, reporting progress at most every interval.
TrustedHTTPTransfer::Hooks transferHooks(std::shared_ptr<Transfer> transfer, std::int64_t limit,
                                         std::function<bool(const QUrl &)> acceptsURL, QString message,
                                         std::function<void(const ServiceInstallationProgress &)> progress)
{
    TrustedHTTPTransfer::Hooks hooks;
    hooks.redirectRefused = [](const QUrl &, const TrustedHTTPTransfer::ResponseHead &) {
        throw KIVError(redirectedAway);
    };
    hooks.responseArrived = [transfer, limit, acceptsURL](const TrustedHTTPTransfer::ResponseHead &head) {
        // The size comes first: even an error page may not grow past the signed size.
        if (head.announcedLength > limit) {
            throw KIVError(tooLarge);
        }
        if (!head.isHTTP || !head.url.isValid() || !acceptsURL(head.url) || head.statusCode != 200) {
            throw KIVError(failed);
        }
        transfer->announced = head.announcedLength;
        transfer->head = head;
    };
    hooks.bodyArrived = [transfer, limit, message, progress](QByteArrayView chunk) {
        if (limit - transfer->written < chunk.size()) {
            throw KIVError(tooLarge);
        }
        transfer->file.writeAll(chunk, transfer->path);
        transfer->written += chunk.size();
        const Clock::time_point now = Clock::now();
        const bool complete = transfer->written == transfer->announced;
        if (progress &&
            (complete || !transfer->lastProgress || now - *transfer->lastProgress >= progressInterval)) {
            transfer->lastProgress = now;
            progress(ServiceInstallationProgress{
                .message = message,
                .receivedBytes = transfer->written,
                .totalBytes = transfer->announced < 1 ? std::nullopt : std::optional(transfer->announced),
            });
        }
    };
    return hooks;
}

} // namespace

bool allows(const Request &request, const QUrl &url)
{
    // Without the caller's origin rule nothing is trusted: a default would take plain http.
    return request.acceptsURL && request.acceptsURL(url);
}

QCoro::Task<Download> download(Request request, CancellationToken cancel)
{
    cancel.throwIfCancelled();
    const bool sizeAllowed =
        !request.expectedSize || (*request.expectedSize >= 1 && *request.expectedSize <= largestArchive);
    if (!request.url.isValid() || !allows(request, request.url) || !sizeAllowed) {
        throw KIVError(notAllowed);
    }

    auto transfer = std::make_shared<Transfer>();
    const QString folder = request.directory.isEmpty() ? QDir::tempPath() : request.directory;
    transfer->path = folder + QStringLiteral("/KIV-Service-Download-") +
                     QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    transfer->file = FileDescriptor(
        open(QFile::encodeName(transfer->path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!transfer->file.isOpen()) {
        throwSystemError(errno, transfer->path);
    }
    FileRemoval removal(transfer->path);

    const std::int64_t limit = request.expectedSize.value_or(largestArchive);
    const auto acceptsURL = [request](const QUrl &url) { return allows(request, url); };
    const QString message = QStringLiteral("Downloading ") + request.title + QChar(0x2026);
    const auto progress = request.progress;

    TrustedHTTPTransfer::Hooks hooks = transferHooks(transfer, limit, acceptsURL, message, progress);

    TrustedHTTPTransfer::Settings settings{
        .acceptsURL = acceptsURL,
        .session = std::move(request.configuration),
        .requestTimeout = requestTimeout,
        .resourceTimeout = resourceTimeout,
        .headers = std::move(request.headers),
    };
    co_await TrustedHTTPTransfer::run(request.url, std::move(settings), std::move(hooks), cancel);

    struct stat status = {};
    if (fstat(transfer->file.get(), &status) != 0 ||
        (request.expectedSize ? status.st_size != *request.expectedSize : status.st_size > largestArchive)) {
        throw KIVError(wrongSize);
    }
    transfer->file.reset();
    if (progress) {
        progress(ServiceInstallationProgress{
            .message = message,
            .receivedBytes = status.st_size,
            .totalBytes = request.expectedSize.value_or(status.st_size),
        });
    }
    cancel.throwIfCancelled();
    removal.release();
    co_return Download{
        .file = transfer->path, .url = transfer->head.url, .statusCode = transfer->head.statusCode};
}

} // namespace kiv::ServiceArtifactDownload
