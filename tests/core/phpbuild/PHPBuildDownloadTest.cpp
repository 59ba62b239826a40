#include "core/phpbuild/PHPBuildDownload.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "BuildSourceOrigin.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/transfer/HTTPStatusError.h"

namespace kiv {
namespace {

using test::BuildSourceOrigin;
using test::LoopbackPackageOrigin;

const QString untrusted =
    QStringLiteral("The PHP build package has no trusted download and SHA-256 checksum.");
const QString digestMismatch =
    QStringLiteral("A PHP build package failed its SHA-256 check. Nothing from that package was executed.");

QString outcome(const QUrl &url, const QString &sha256, std::int64_t limit,
                const PHPBuildDownloads &downloads)
{
    try {
        const QString path = syncWait(PHPBuildDownload::download(url, sha256, limit, downloads, {}));
        return QStringLiteral("file ") + QFileInfo(path).fileName();
    } catch (const KIVError &error) {
        return error.message();
    } catch (const HTTPStatusError &error) {
        return error.description();
    }
}

TEST(PHPBuildDownload, RefusesUntrustedAddressesAndDigestsBeforeTouchingAnything)
{
    QTemporaryDir root;
    const PHPBuildDownloads downloads{.root = root.path()};
    const QString digest(64, QLatin1Char('a'));
    struct Case
    {
        const char *url;
        QString sha256;
        bool trusted;
    };
    const Case cases[] = {
        {"http://www.php.net/distributions/php-8.2.32.tar.xz", digest, false},
        {"https://www.php.net:8443/distributions/php-8.2.32.tar.xz", digest, false},
        {"https://user:pw@www.php.net/distributions/php-8.2.32.tar.xz", digest, false},
        {"https://evil.www.php.net/distributions/php-8.2.32.tar.xz", digest, false},
        {"https://example.org/php-8.2.32.tar.xz", digest, false},
        {"https://www.php.net/distributions/php-8.2.32.tar.xz", QString(63, QLatin1Char('a')), false},
        {"https://www.php.net/distributions/php-8.2.32.tar.xz", QString(65, QLatin1Char('a')), false},
        {"https://www.php.net/distributions/php-8.2.32.tar.xz",
         QString(63, QLatin1Char('a')) + QLatin1Char('g'), false},
        {"https://www.php.net:443/distributions/php-8.2.32.tar.xz", digest, true},
        {"https://deb.debian.org/debian/pool/main/z/zlib/zlib.tar.bz2", digest.toUpper(), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        const QUrl url(QString::fromLatin1(c.url));
        if (c.trusted) {
            EXPECT_TRUE(PHPBuildHosts::upstream().allows(url));
        } else {
            EXPECT_EQ(outcome(url, c.sha256, 1'000, downloads), untrusted);
        }
    }
    EXPECT_FALSE(QFileInfo::exists(root.filePath(QStringLiteral("cache"))))
        << "nothing is created for a refusal";
}

class PHPBuildDownloadOrigin : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_sources.ok()) {
            GTEST_SKIP() << m_sources.problem().toStdString();
        }
    }

    QUrl phpURL() const
    {
        return QUrl(QStringLiteral("https://www.php.net") + BuildSourceOrigin::phpArchivePath);
    }
    int phpRequests()
    {
        return m_sources.origin().requestCount(BuildSourceOrigin::phpArchivePath,
                                               QStringLiteral("www.php.net"));
    }

    BuildSourceOrigin m_sources;
    QTemporaryDir m_root;
};

TEST_F(PHPBuildDownloadOrigin, KeepsTheRealArchiveByDigestAndServesItAgainWithoutARequest)
{
    const PHPBuildDownloads downloads = m_sources.downloads(m_root.path());
    const QString digest = m_sources.phpDigest();
    const QString expected = QStringLiteral("file ") + digest + QStringLiteral(".archive");
    const std::int64_t size = m_sources.archive(BuildSourceOrigin::phpArchivePath).size();

    EXPECT_EQ(outcome(phpURL(), digest.toUpper(), size, downloads), expected);
    EXPECT_EQ(phpRequests(), 1);
    // The bytes are asked for as published, never in a compressed transfer encoding.
    const auto headers = m_sources.origin().requests().back().headers;
    for (const std::pair<QByteArray, QByteArray> &header :
         {std::pair<QByteArray, QByteArray>("user-agent", "KIVRelease/1"), {"accept-encoding", "identity"}}) {
        EXPECT_NE(std::find(headers.begin(), headers.end(), header), headers.end())
            << header.first.toStdString();
    }
    const QString cached = PHPBuildDownload::cachePath(m_root.path(), digest);
    EXPECT_EQ(QFile(cached).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);

    // A second run makes no download while the cached file is intact and within the limit.
    EXPECT_EQ(outcome(phpURL(), digest, size, downloads), expected);
    EXPECT_EQ(phpRequests(), 1);
    // One byte under the file's size, it is fetched again (and now refused as too large).
    EXPECT_EQ(outcome(phpURL(), digest, size - 1, downloads),
              QStringLiteral("The PHP download exceeds its size limit."));
    EXPECT_EQ(phpRequests(), 2);
}

TEST_F(PHPBuildDownloadOrigin, RefusesAChangedByteAndWritesNothing)
{
    QByteArray changed = m_sources.archive(BuildSourceOrigin::phpArchivePath);
    changed[changed.size() / 2] = char(changed[changed.size() / 2] ^ 0x01);
    m_sources.origin().publish(BuildSourceOrigin::phpArchivePath, changed);

    const QString digest = m_sources.phpDigest();
    EXPECT_EQ(outcome(phpURL(), m_sources.phpDigest(), 40'000'000, m_sources.downloads(m_root.path())),
              digestMismatch);
    EXPECT_FALSE(QFileInfo::exists(PHPBuildDownload::cachePath(m_root.path(), digest)));
    EXPECT_TRUE(QDir(m_root.filePath(QStringLiteral("cache/php-build"))).isEmpty());
}

TEST_F(PHPBuildDownloadOrigin, NeverUsesALinkOrAWrongFileInTheCache)
{
    const PHPBuildDownloads downloads = m_sources.downloads(m_root.path());
    const QString digest = m_sources.phpDigest();
    const QString cached = PHPBuildDownload::cachePath(m_root.path(), digest);
    QDir().mkpath(QFileInfo(cached).path());
    const QString elsewhere = m_root.filePath(QStringLiteral("elsewhere"));
    QFile real(elsewhere);
    ASSERT_TRUE(real.open(QIODevice::WriteOnly));
    real.write(m_sources.archive(BuildSourceOrigin::phpArchivePath));
    real.close();
    ASSERT_TRUE(QFile::link(elsewhere, cached));

    EXPECT_EQ(outcome(phpURL(), digest, 40'000'000, downloads),
              QStringLiteral("file ") + digest + QStringLiteral(".archive"));
    EXPECT_EQ(phpRequests(), 1) << "a link to the right bytes is still fetched again";
    EXPECT_FALSE(QFileInfo(cached).isSymLink());

    // A wrong file stays when the new transfer fails, and is replaced when it succeeds.
    QFile wrong(cached);
    ASSERT_TRUE(wrong.open(QIODevice::WriteOnly | QIODevice::Truncate));
    wrong.write("wrong");
    wrong.close();
    LoopbackPackageOrigin::Fault missing;
    missing.failureCount = 1;
    missing.failureStatus = 404;
    m_sources.origin().setFault(BuildSourceOrigin::phpArchivePath, missing);
    EXPECT_EQ(outcome(phpURL(), digest, 40'000'000, downloads),
              QStringLiteral(
                  "The PHP download server at www.php.net returned HTTP 404. Try Check for Updates again."));
    EXPECT_EQ(QFileInfo(cached).size(), 5);
    EXPECT_EQ(outcome(phpURL(), digest, 40'000'000, downloads),
              QStringLiteral("file ") + digest + QStringLiteral(".archive"));
    EXPECT_EQ(Sha256::hexDigest([&] {
                  QFile f(cached);
                  f.open(QIODevice::ReadOnly);
                  return f.readAll();
              }()),
              digest);
}

} // namespace
} // namespace kiv
