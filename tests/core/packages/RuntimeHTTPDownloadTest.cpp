#include "core/packages/transfer/RuntimeHTTPDownload.h"

#include <functional>
#include <vector>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/transfer/DownloadRetry.h"
#include "core/packages/transfer/NetworkTransportError.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using test::LoopbackPackageOrigin;

const QString tooLarge = QStringLiteral("The Bun download exceeds its size limit.");

class RuntimeHTTPDownloadTest : public testing::Test
{
protected:
    RuntimeHTTPDownloadTest()
        : m_origin(m_folder.path())
    {
        m_origin.publish(QStringLiteral("file.bin"), m_body);
    }

    /// A request for `path` on the primary host that trusts only that host.
    RuntimeHTTPDownload::Request request(const QString &path = QStringLiteral("/file.bin"),
                                         qint64 limit = 1'000) const
    {
        return RuntimeHTTPDownload::Request{
            .url = m_origin.url(path),
            .limit = limit,
            .productName = QStringLiteral("Bun"),
            .configuration = m_origin.sessionConfiguration(),
            .acceptsURL = [](const QUrl &url) { return url.host() == LoopbackPackageOrigin::primaryHost; },
        };
    }

    /// How the download ended: the body as text, a sentence, or the kind of error.
    static QString outcome(RuntimeHTTPDownload::Request request, CancellationToken cancel = {},
                           int attempts = 1)
    {
        try {
            const QByteArray body =
                attempts == 1 ? syncWait(RuntimeHTTPDownload::singleAttempt(std::move(request), cancel))
                              : syncWait(RuntimeHTTPDownload::data(std::move(request), attempts, cancel));
            return QStringLiteral("body of %1 bytes").arg(body.size());
        } catch (const KIVError &error) {
            return error.message();
        } catch (const HTTPStatusError &error) {
            return error.description();
        } catch (const NetworkTransportError &) {
            return QStringLiteral("transport error");
        } catch (const CancellationError &) {
            return QStringLiteral("cancelled");
        }
    }

    QByteArray m_body = QByteArray(1'000, 'k');
    QTemporaryDir m_folder;
    LoopbackPackageOrigin m_origin;
};

TEST_F(RuntimeHTTPDownloadTest, TakesABodyUpToItsLimit)
{
    const QByteArray body = syncWait(RuntimeHTTPDownload::singleAttempt(request(), {}));
    EXPECT_EQ(body, m_body);
    EXPECT_EQ(outcome(request(QStringLiteral("/file.bin"), 999)), tooLarge);
    m_origin.setFault(QStringLiteral("/file.bin"), {.omitLength = true});
    EXPECT_EQ(outcome(request(QStringLiteral("/file.bin"), 1'000)), QStringLiteral("body of 1000 bytes"));
    EXPECT_EQ(outcome(request(QStringLiteral("/file.bin"), 999)), tooLarge);
}

TEST_F(RuntimeHTTPDownloadTest, NeverTrustsTheAnnouncedLengthAlone)
{
    // A body longer than announced is cut at the announced length, never taken whole.
    m_origin.setFault(QStringLiteral("/file.bin"), {.announcedLength = 10});
    EXPECT_EQ(outcome(request()), QStringLiteral("body of 10 bytes"));
    // A body shorter than announced ends in a failure, not in a short success.
    m_origin.setFault(QStringLiteral("/short.bin"), {.announcedLength = 2'000});
    m_origin.publish(QStringLiteral("short.bin"), m_body);
    EXPECT_EQ(outcome(request(QStringLiteral("/short.bin"), 5'000)), QStringLiteral("transport error"));
    // An announced length above the limit is refused before the body, even for an error page.
    m_origin.setFault(QStringLiteral("/file.bin"), {.announcedLength = 5'000});
    EXPECT_EQ(outcome(request()), tooLarge);
}

TEST_F(RuntimeHTTPDownloadTest, ChecksEveryHopAgainstTheAllowList)
{
    m_origin.publish(QStringLiteral("moved.bin"), "moved");
    m_origin.setFault(QStringLiteral("/file.bin"),
                      {.redirectTo = m_origin.url(QStringLiteral("/moved.bin")), .redirectStatus = 301});
    EXPECT_EQ(outcome(request()), QStringLiteral("body of 5 bytes"));

    m_origin.setFault(
        QStringLiteral("/file.bin"),
        {.redirectTo = m_origin.url(QStringLiteral("/moved.bin"), LoopbackPackageOrigin::otherHost)});
    EXPECT_EQ(
        outcome(request()),
        QStringLiteral(
            "The Bun download server at packages.kiv.test returned HTTP 302. Try Check for Updates again."));
    EXPECT_EQ(m_origin.requestCount(QStringLiteral("/moved.bin"), LoopbackPackageOrigin::otherHost), 0);

    RuntimeHTTPDownload::Request refused = request();
    refused.url = m_origin.url(QStringLiteral("/file.bin"), LoopbackPackageOrigin::otherHost);
    EXPECT_EQ(outcome(refused), QStringLiteral("Bun downloads must come from the trusted upstream."));
    RuntimeHTTPDownload::Request noLimit = request(QStringLiteral("/file.bin"), 0);
    EXPECT_EQ(outcome(noLimit), QStringLiteral("The Bun download size limit is invalid."));
    EXPECT_EQ(m_origin.requestCount(QStringLiteral("/file.bin"), LoopbackPackageOrigin::otherHost), 0);
}

TEST_F(RuntimeHTTPDownloadTest, TakesOnlyStatus200)
{
    EXPECT_EQ(
        outcome(request(QStringLiteral("/missing.bin"))),
        QStringLiteral(
            "The Bun download server at packages.kiv.test returned HTTP 404. Try Check for Updates again."));
    m_origin.setFault(QStringLiteral("/file.bin"), {.failureCount = 1, .failureStatus = 204});
    EXPECT_EQ(
        outcome(request()),
        QStringLiteral(
            "The Bun download server at packages.kiv.test returned HTTP 204. Try Check for Updates again."));
    EXPECT_EQ(HTTPStatusError(404, QString(), QStringLiteral("PHP")).description(),
              QStringLiteral(
                  "The PHP download server at upstream returned HTTP 404. Try Check for Updates again."));
}

TEST_F(RuntimeHTTPDownloadTest, RetriesOnlyTransientFailures)
{
    m_origin.setFault(QStringLiteral("/file.bin"), {.failureCount = 1, .failureStatus = 503});
    EXPECT_EQ(outcome(request(), {}, 4), QStringLiteral("body of 1000 bytes"));
    EXPECT_EQ(m_origin.requestCount(QStringLiteral("/file.bin")), 2);

    EXPECT_EQ(
        outcome(request(QStringLiteral("/missing.bin")), {}, 4),
        QStringLiteral(
            "The Bun download server at packages.kiv.test returned HTTP 404. Try Check for Updates again."));
    EXPECT_EQ(m_origin.requestCount(QStringLiteral("/missing.bin")), 1);

    const auto transient = [](std::exception_ptr error) { return DownloadRetry::isTransient(error); };
    for (int status : {408, 429, 500, 502, 503, 504}) {
        EXPECT_TRUE(transient(std::make_exception_ptr(HTTPStatusError(status, {}, {})))) << status;
    }
    for (int status : {301, 404, 501}) {
        EXPECT_FALSE(transient(std::make_exception_ptr(HTTPStatusError(status, {}, {})))) << status;
    }
    EXPECT_TRUE(transient(std::make_exception_ptr(NetworkTransportError(QNetworkReply::TimeoutError, {}))));
    EXPECT_TRUE(
        transient(std::make_exception_ptr(NetworkTransportError(QNetworkReply::RemoteHostClosedError, {}))));
    EXPECT_FALSE(
        transient(std::make_exception_ptr(NetworkTransportError(QNetworkReply::HostNotFoundError, {}))));
    EXPECT_FALSE(transient(std::make_exception_ptr(KIVError(tooLarge))));
    EXPECT_FALSE(transient(std::make_exception_ptr(CancellationError())));
    EXPECT_EQ(DownloadRetry::delayAfter(1), std::chrono::seconds(1));
    EXPECT_EQ(DownloadRetry::delayAfter(3), std::chrono::seconds(4));
}

TEST_F(RuntimeHTTPDownloadTest, CancellationStopsTheTransfer)
{
    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(outcome(request(), cancelled), QStringLiteral("cancelled"));
    EXPECT_TRUE(m_origin.requests().empty());

    m_origin.setFault(QStringLiteral("/file.bin"), {.stallAfter = 100});
    CancellationToken cancel;
    const test::TriggerWhen stalled(
        [this] { return m_origin.requestCount(QStringLiteral("/file.bin")) == 1; },
        [cancel] { cancel.cancel(); });
    EXPECT_EQ(outcome(request(), cancel), QStringLiteral("cancelled"));
    EXPECT_TRUE(stalled.fired()) << "cancelled while the answer stalled";

    // A back-off pause ends at once too.
    const int before = m_origin.requestCount(QStringLiteral("/file.bin"));
    m_origin.setFault(QStringLiteral("/file.bin"), {.failureCount = 5, .failureStatus = 503});
    CancellationToken duringPause;
    const test::TriggerWhen failedOnce(
        [this, before] { return m_origin.requestCount(QStringLiteral("/file.bin")) == before + 1; },
        [duringPause] { duringPause.cancel(); });
    EXPECT_EQ(outcome(request(), duringPause, 4), QStringLiteral("cancelled"));
    EXPECT_TRUE(failedOnce.fired());
    EXPECT_EQ(m_origin.requestCount(QStringLiteral("/file.bin")) - before, 1);
}

TEST_F(RuntimeHTTPDownloadTest, ReportsProgress)
{
    const QByteArray large(3'000'000, 'p');
    m_origin.publish(QStringLiteral("large.bin"), large);
    std::vector<std::int64_t> reports;
    RuntimeHTTPDownload::Request withProgress = request(QStringLiteral("/large.bin"), large.size());
    withProgress.progress = [&reports](std::int64_t received) { reports.push_back(received); };
    EXPECT_EQ(syncWait(RuntimeHTTPDownload::singleAttempt(withProgress, {})).size(), large.size());
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_LE(reports.back(), large.size());
}

} // namespace
} // namespace kiv
