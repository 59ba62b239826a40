#include "core/packages/services/ServiceArtifactDownload.h"

#include <vector>

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/transfer/NetworkTransportError.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using test::LoopbackPackageOrigin;

const QString tooLarge = QStringLiteral("The service download exceeds its size limit.");
const QString failed = QStringLiteral("The KIV service download failed. Please try again.");

class ServiceArtifactDownloadTest : public testing::Test
{
protected:
    ServiceArtifactDownloadTest()
        : m_origin(m_served.path())
    {
        m_origin.publish(QStringLiteral("releases/services/engine.tar.gz"), m_body);
    }

    ServiceArtifactDownload::Request request(std::optional<std::int64_t> expectedSize = 100'000) const
    {
        const QUrl url = m_origin.url(QStringLiteral("/releases/services/engine.tar.gz"));
        return ServiceArtifactDownload::Request{
            .url = url,
            .title = QStringLiteral("Redis"),
            .expectedSize = expectedSize,
            .configuration = m_origin.sessionConfiguration(),
            .acceptsURL =
                [url](const QUrl &candidate) {
                    return candidate.scheme() == url.scheme() && candidate.host() == url.host() &&
                           candidate.port() == url.port();
                },
            .directory = m_downloads.path(),
        };
    }

    /// How the download ended: the file's size, a sentence, or the kind of error.
    QString outcome(ServiceArtifactDownload::Request request, CancellationToken cancel = {}) const
    {
        try {
            const ServiceArtifactDownload::Download download =
                syncWait(ServiceArtifactDownload::download(std::move(request), cancel));
            return QStringLiteral("file of %1 bytes").arg(QFileInfo(download.file).size());
        } catch (const KIVError &error) {
            return error.message();
        } catch (const NetworkTransportError &) {
            return QStringLiteral("transport error");
        } catch (const CancellationError &) {
            return QStringLiteral("cancelled");
        }
    }

    QStringList leftovers() const
    {
        return QDir(m_downloads.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QByteArray m_body = QByteArray(100'000, 'r');
    QTemporaryDir m_served;
    QTemporaryDir m_downloads;
    LoopbackPackageOrigin m_origin;
};

TEST_F(ServiceArtifactDownloadTest, WritesTheArchiveToAPrivateFileAndReportsProgress)
{
    ServiceArtifactDownload::Request withProgress = request();
    std::vector<ServiceInstallationProgress> reports;
    withProgress.progress = [&reports](const ServiceInstallationProgress &progress) {
        reports.push_back(progress);
    };
    withProgress.headers = {{"User-Agent", "KIV/1"}};
    const ServiceArtifactDownload::Download download =
        syncWait(ServiceArtifactDownload::download(std::move(withProgress), {}));

    QFile file(download.file);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), m_body);
    EXPECT_EQ(file.permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    EXPECT_TRUE(QFileInfo(download.file).fileName().startsWith(QStringLiteral("KIV-Service-Download-")));
    EXPECT_EQ(download.statusCode, 200);
    ASSERT_GE(reports.size(), 2U);
    EXPECT_EQ(reports.front().message, QStringLiteral("Downloading Redis…"));
    EXPECT_EQ(reports.back(), (ServiceInstallationProgress{.message = QStringLiteral("Downloading Redis…"),
                                                           .receivedBytes = 100'000,
                                                           .totalBytes = 100'000}));
}

TEST_F(ServiceArtifactDownloadTest, StopsAtTheSignedSize)
{
    EXPECT_EQ(outcome(request(99'999)), tooLarge);
    m_origin.setFault(QStringLiteral("/releases/services/engine.tar.gz"), {.omitLength = true});
    EXPECT_EQ(outcome(request(100'000)), QStringLiteral("file of 100000 bytes"));
    EXPECT_EQ(outcome(request(99'999)), tooLarge);
    EXPECT_EQ(outcome(request(100'001)),
              QStringLiteral("The service download size did not match its signed catalog."));
    EXPECT_EQ(outcome(request(std::nullopt)), QStringLiteral("file of 100000 bytes"));
    EXPECT_EQ(outcome(request(0)), QStringLiteral("The service download URL or size is not allowed."));
    EXPECT_EQ(outcome(request(2'147'483'649)),
              QStringLiteral("The service download URL or size is not allowed."));
    // Only the successful downloads' files remain, and those belong to the caller.
    EXPECT_EQ(leftovers().size(), 2);
}

TEST_F(ServiceArtifactDownloadTest, KeepsEveryHopOnTheOrigin)
{
    const QString path = QStringLiteral("/releases/services/engine.tar.gz");
    m_origin.publish(QStringLiteral("releases/services/moved.tar.gz"), m_body);
    m_origin.setFault(path, {.redirectTo = m_origin.url(QStringLiteral("/releases/services/moved.tar.gz"))});
    EXPECT_EQ(outcome(request()), QStringLiteral("file of 100000 bytes"));

    m_origin.setFault(path, {.redirectTo = m_origin.url(QStringLiteral("/releases/services/moved.tar.gz"),
                                                        LoopbackPackageOrigin::otherHost)});
    EXPECT_EQ(outcome(request()),
              QStringLiteral("The service download redirected outside its trusted origin."));
    EXPECT_EQ(m_origin.requestCount(QStringLiteral("/releases/services/moved.tar.gz"),
                                    LoopbackPackageOrigin::otherHost),
              0);

    // With a predicate, the predicate alone decides.
    ServiceArtifactDownload::Request trusting = request();
    trusting.acceptsURL = [](const QUrl &) { return true; };
    EXPECT_EQ(outcome(trusting), QStringLiteral("file of 100000 bytes"));

    // Without a predicate nothing is trusted, not even the request's own origin.
    ServiceArtifactDownload::Request unruled = request();
    unruled.acceptsURL = nullptr;
    EXPECT_FALSE(ServiceArtifactDownload::allows(unruled, unruled.url));
    const int requestsBefore = m_origin.requestCount(path);
    EXPECT_EQ(outcome(unruled), QStringLiteral("The service download URL or size is not allowed."));
    EXPECT_EQ(m_origin.requestCount(path), requestsBefore);
}

TEST_F(ServiceArtifactDownloadTest, TakesOnlyStatus200)
{
    ServiceArtifactDownload::Request missing = request();
    missing.url = m_origin.url(QStringLiteral("/releases/services/missing.tar.gz"));
    EXPECT_EQ(outcome(missing), failed);
    m_origin.setFault(QStringLiteral("/releases/services/engine.tar.gz"),
                      {.failureCount = 1, .failureStatus = 503});
    EXPECT_EQ(outcome(request()), failed);
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(ServiceArtifactDownloadTest, LeavesNoFileWhenCancelled)
{
    m_origin.setFault(QStringLiteral("/releases/services/engine.tar.gz"), {.stallAfter = 10'000});
    CancellationToken cancel;
    ServiceArtifactDownload::Request stalled = request();
    stalled.progress = [cancel](const ServiceInstallationProgress &) { cancel.cancel(); };
    EXPECT_EQ(outcome(std::move(stalled), cancel), QStringLiteral("cancelled"));
    EXPECT_TRUE(leftovers().isEmpty());

    // Cancelled after the last byte arrived, before the caller resumed.
    m_origin.clearFaults();
    CancellationToken late;
    ServiceArtifactDownload::Request finishing = request();
    finishing.progress = [late](const ServiceInstallationProgress &progress) {
        if (progress.receivedBytes == 100'000) {
            late.cancel();
        }
    };
    EXPECT_EQ(outcome(std::move(finishing), late), QStringLiteral("cancelled"));
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST(ServiceInstallationProgress, DescribesFractionAndByteCounts)
{
    QLocale::setDefault(QLocale::c());
    const auto progress = [](std::int64_t received, std::optional<std::int64_t> total) {
        return ServiceInstallationProgress{
            .message = QStringLiteral("Downloading Redis…"), .receivedBytes = received, .totalBytes = total};
    };
    EXPECT_EQ(progress(5, 4).fraction(), 1.0);
    EXPECT_EQ(progress(1, 4).fraction(), 0.25);
    EXPECT_EQ(progress(1, 0).fraction(), std::nullopt);
    EXPECT_EQ(progress(1, std::nullopt).fraction(), std::nullopt);
    EXPECT_EQ(progress(0, 4).detail(), std::nullopt);
    EXPECT_EQ(progress(1'500'000, 3'000'000).detail(), QStringLiteral("1.5 MB of 3.0 MB"));
    EXPECT_EQ(progress(1'500'000, std::nullopt).detail(), QStringLiteral("1.5 MB downloaded"));
}

} // namespace
} // namespace kiv
