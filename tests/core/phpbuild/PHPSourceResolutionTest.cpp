#include "core/phpbuild/PHPSourceResolution.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "BuildSourceOrigin.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using test::BuildSourceOrigin;
using test::LoopbackPackageOrigin;

const QString digest(64, QLatin1Char('c'));
const QString otherDigest(64, QLatin1Char('d'));

using test::failure;

QString item(const QString &link, const QString &digestMarkup)
{
    return QStringLiteral("<li class=\"release\">\n<a href=\"%1\">php</a>\n%2\n</li>\n")
        .arg(link, digestMarkup);
}

TEST(PHPSourceResolution, PreviewPageMustListExactlyOneArchiveWithOneDigest)
{
    const QString rc1 = QStringLiteral("https://downloads.php.net/~eric/php-8.6.0RC1.tar.xz");
    const QString shaSpan = QStringLiteral("<span class=\"sha256\">\n  %1</span>");
    const QString copy = QStringLiteral("<button data-copy-text='%1'>copy</button>");
    const QString gone =
        QStringLiteral("PHP's official preview page no longer lists this exact source release.");
    const QString noUnique = QStringLiteral("PHP's preview archive has no unique official SHA-256 checksum.");
    const QString invalid = QStringLiteral("Invalid PHP preview source metadata.");
    struct Case
    {
        const char *label;
        const char *version;
        QString html;
        QString message; ///< empty: `rc1` with `digest`
    };
    const Case cases[] = {
        {"one item", "8.6.0RC1", item(rc1, shaSpan.arg(digest)), {}},
        {"the same archive in two items",
         "8.6.0RC1",
         QStringLiteral("<LI>") + item(rc1, copy.arg(digest)).mid(20) + item(rc1, shaSpan.arg(digest)),
         {}},
        {"two release managers", "8.6.0RC1",
         item(rc1, shaSpan.arg(digest)) +
             item(QStringLiteral("https://downloads.php.net/~saki/php-8.6.0RC1.tar.xz"), shaSpan.arg(digest)),
         gone},
        {"two items, two digests", "8.6.0RC1",
         item(rc1, shaSpan.arg(digest)) + item(rc1, copy.arg(otherDigest)), gone},
        {"one item, two digests", "8.6.0RC1", item(rc1, shaSpan.arg(digest) + copy.arg(otherDigest)),
         noUnique},
        {"an upper-case digest", "8.6.0RC1", item(rc1, shaSpan.arg(digest.toUpper())), noUnique},
        {"a longer suffix", "8.6.0RC1",
         item(QStringLiteral("https://downloads.php.net/~eric/php-8.6.0RC10.tar.xz"), shaSpan.arg(digest)),
         gone},
        {"another host", "8.6.0RC1",
         item(QStringLiteral("https://www.php.net/~eric/php-8.6.0RC1.tar.xz"), shaSpan.arg(digest)), gone},
        {"nothing listed", "8.6.0RC1", QStringLiteral("<ul></ul>"), gone},
        {"a stable version", "8.6.0", item(rc1, shaSpan.arg(digest)), invalid},
        {"too large", "8.6.0RC1", item(rc1, shaSpan.arg(digest)) + QString(4'000'000, QLatin1Char(' ')),
         invalid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<SourceIdentity> identity;
        const QString message = failure([&] {
            identity = PHPSourceResolution::previewSource(QString::fromLatin1(c.version), c.html,
                                                          PHPBuildHosts::upstream());
        });
        EXPECT_EQ(message, c.message);
        if (c.message.isEmpty() && identity) {
            EXPECT_EQ(*identity,
                      (SourceIdentity{QStringLiteral("8.6.0RC1"), QStringLiteral("preview"), rc1, digest,
                                      QStringLiteral("https://www.php.net/pre-release-builds.php")}));
        }
    }
}

QString writeProbe(const QString &folder, const QByteArray &stdoutText, const QByteArray &stderrText = {})
{
    const QString path = folder + QStringLiteral("/php");
    test::writeFile(
        path, "#!/bin/sh\nprintf '%s' '" + stdoutText + "'\nprintf '%s' '" + stderrText + "' >&2\n", 0755);
    return path;
}

TEST(PHPSourceResolution, RefusesRuntimesFoldersAndProbesBeforeAnyDownload)
{
    QTemporaryDir work;
    const QString folder = work.filePath(QStringLiteral("source"));
    const QString supported =
        QStringLiteral("Managed extensions support PHP 8.2\u20138.6, including reviewed PHP 8.6 previews.");
    const QString spaces = QStringLiteral("PHP's build directory must not contain spaces.");
    const QString probe =
        QStringLiteral("This installer needs the selected 64-bit, non-thread-safe release of "
                       "PHP. Refresh PHP versions before trying again.");
    // A probe that passes goes on to the metadata, which no allowed host can answer here.
    const QString passed = QStringLiteral("PHP downloads must come from the trusted upstream.");
    using Policy = TrustedExtraction::BaselinePolicy;
    struct Case
    {
        const char *label;
        RuntimeFamily family;
        const char *version;
        QString directory;
        QByteArray output; ///< the probe's answer; empty: no probe program at all
        QByteArray warning;
        Policy policy;
        QString message;
    };
    const Case cases[] = {
        {"8.1", RuntimeFamily::php, "8.1.30", folder, {}, {}, Policy::exact, supported},
        {"a preview before 8.6", RuntimeFamily::php, "8.5.0RC1", folder, {}, {}, Policy::exact, supported},
        {"node", RuntimeFamily::node, "8.4.3", folder, {}, {}, Policy::exact, supported},
        {"a space",
         RuntimeFamily::php,
         "8.4.3",
         work.filePath(QStringLiteral("a b")),
         {},
         {},
         Policy::exact,
         spaces},
        {"a tab",
         RuntimeFamily::php,
         "8.4.3",
         work.filePath(QStringLiteral("a\tb")),
         {},
         {},
         Policy::exact,
         spaces},
        {"thread-safe", RuntimeFamily::php, "8.4.3", folder, "8.4.3|1|0|8", {}, Policy::exact, probe},
        {"32-bit", RuntimeFamily::php, "8.4.3", folder, "8.4.3|0|0|4", {}, Policy::exact, probe},
        {"a warning", RuntimeFamily::php, "8.4.3", folder, "8.4.3|0|0|8", "Deprecated: x", Policy::exact,
         probe},
        {"five pieces", RuntimeFamily::php, "8.4.3", folder, "8.4.3|0|0|8|", {}, Policy::exact, probe},
        {"exact and older", RuntimeFamily::php, "8.4.5", folder, "8.4.3|0|0|8", {}, Policy::exact, probe},
        {"same line and older",
         RuntimeFamily::php,
         "8.4.5",
         folder,
         "8.4.3|0|0|8",
         {},
         Policy::sameLine,
         passed},
        {"same line and newer",
         RuntimeFamily::php,
         "8.4.5",
         folder,
         "8.4.6|0|0|8",
         {},
         Policy::sameLine,
         probe},
        {"a preview over 8.5",
         RuntimeFamily::php,
         "8.6.0beta2",
         folder,
         "8.5.4|0|0|8",
         {},
         Policy::sameLine,
         passed},
        {"8.6.0 over 8.5", RuntimeFamily::php, "8.6.0", folder, "8.5.4|0|0|8", {}, Policy::sameLine, probe},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir programs;
        const QString php = c.output.isEmpty() ? QStringLiteral("/nonexistent/php")
                                               : writeProbe(programs.path(), c.output, c.warning);
        const RuntimeInstallation runtime{.family = c.family,
                                          .version = QString::fromLatin1(c.version),
                                          .executablePath = php,
                                          .source = QStringLiteral("KIV")};
        PHPBuildDownloads nowhere{.root = work.filePath(QStringLiteral("state")), .hosts = {}};
        EXPECT_EQ(failure([&] {
                      syncWait(PHPSourceResolution::source(runtime, c.directory, nowhere, c.policy, QString(),
                                                           [](const QString &) {}, {}));
                  }),
                  c.message);
    }
    EXPECT_FALSE(QFileInfo::exists(folder)) << "nothing is unpacked";
    EXPECT_FALSE(QFileInfo::exists(work.filePath(QStringLiteral("state"))));
}

class PHPSourceResolutionOrigin : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_sources.ok()) {
            GTEST_SKIP() << m_sources.problem().toStdString();
        }
    }

    QString resolve()
    {
        return failure([&] {
            m_identity = syncWait(PHPSourceResolution::officialSource(
                BuildSourceOrigin::phpVersion, m_sources.downloads(m_root.path()), {}));
        });
    }

    BuildSourceOrigin m_sources;
    QTemporaryDir m_root;
    SourceIdentity m_identity;
};

TEST_F(PHPSourceResolutionOrigin, StableMetadataMustNameTheVersionsXzArchiveWithALowerCaseDigest)
{
    EXPECT_EQ(resolve(), QString());
    EXPECT_EQ(m_identity,
              (SourceIdentity{BuildSourceOrigin::phpVersion, QStringLiteral("stable"),
                              QStringLiteral("https://www.php.net/distributions/php-8.2.32.tar.xz"),
                              m_sources.phpDigest(),
                              QStringLiteral("https://www.php.net/releases/?json&version=8.2.32")}));
    const LoopbackPackageOrigin::Request request = m_sources.origin().requests().back();
    const std::vector<std::pair<QByteArray, QByteArray>> expected{{"user-agent", "KIVRelease/1"},
                                                                  {"accept-encoding", "identity"}};
    for (const auto &header : expected) {
        EXPECT_NE(std::find(request.headers.begin(), request.headers.end(), header), request.headers.end())
            << header.first.toStdString();
    }

    const QString mismatch =
        QStringLiteral("PHP's official source metadata does not match the selected version.");
    const auto answer = [](const char *version, nlohmann::json sources) {
        return QByteArray::fromStdString(nlohmann::json{{"version", version}, {"source", sources}}.dump());
    };
    const nlohmann::json xz{{"filename", "php-8.2.32.tar.xz"}, {"sha256", digest.toStdString()}};
    const nlohmann::json gz{{"filename", "php-8.2.32.tar.gz"}, {"sha256", digest.toStdString()}};
    struct Case
    {
        const char *label;
        QByteArray body;
        QString message;
    };
    const Case cases[] = {
        {"only the gzip archive", answer("8.2.32", {gz}), mismatch},
        {"another version", answer("8.2.31", {xz}), mismatch},
        {"an upper-case digest",
         answer("8.2.32", {{{"filename", "php-8.2.32.tar.xz"}, {"sha256", digest.toUpper().toStdString()}}}),
         mismatch},
        {"a malformed first xz entry",
         answer("8.2.32", {{{"filename", "php-8.2.32.tar.xz"}, {"sha256", "abc"}}, xz}), mismatch},
        {"the archive after the gzip one", answer("8.2.32", {gz, xz}), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        LoopbackPackageOrigin::Fault metadata;
        metadata.body = c.body;
        m_sources.origin().setFault(QStringLiteral("/releases/"), metadata);
        EXPECT_EQ(resolve(), c.message);
    }

    // An entry without its digest is a decoding failure, even after the one that matched.
    LoopbackPackageOrigin::Fault incomplete;
    incomplete.body = answer("8.2.32", {xz, {{"filename", "php-8.2.32.tar.bz2"}}});
    m_sources.origin().setFault(QStringLiteral("/releases/"), incomplete);
    EXPECT_THROW(resolve(), nlohmann::json::exception);
}

} // namespace
} // namespace kiv
