#include "core/phpbuild/HTTPLibraryRecipes.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "BuildSourceOrigin.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPConfiguration.h"
#include "core/phpbuild/StaticLibraryRecipes.h"

namespace kiv {
namespace {

using test::BuildSourceOrigin;

/// The libraries behind PHP's curl extension built for real into one prefix, each from its pinned
/// archive, after the zlib and Zstandard archives curl and libssh2 link.
class HTTPLibraryPrefix : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!isEnabled()) {
            return;
        }
        s_sources = new BuildSourceOrigin;
        if (!s_sources->ok()) {
            return;
        }
        s_work = new QTemporaryDir;
        const QString launcher = QFileInfo(QStringLiteral("/usr/bin/ccache")).isExecutable()
                                     ? QStringLiteral("/usr/bin/ccache")
                                     : QString();
        const std::vector<ManagedPHPDependencyBuilder::LibraryRecipe> recipes{
            StaticLibraryRecipes::zlib(),   StaticLibraryRecipes::zstd(),       HTTPLibraryRecipes::openssl(),
            HTTPLibraryRecipes::nghttp2(),  HTTPLibraryRecipes::libunistring(), HTTPLibraryRecipes::libidn2(),
            HTTPLibraryRecipes::libcares(), HTTPLibraryRecipes::libssh2(),      HTTPLibraryRecipes::curl()};
        try {
            s_prepared = syncWait(ManagedPHPDependencyBuilder::prepare(
                s_work->filePath(QStringLiteral("libraries")), recipes,
                s_sources->downloads(s_work->filePath(QStringLiteral("state"))), launcher,
                [](const QString &line) { s_progress << line; }, {}));
        } catch (const std::exception &error) {
            s_failure = QString::fromUtf8(error.what());
        }
    }
    static void TearDownTestSuite()
    {
        delete s_work;
        delete s_sources;
    }
    static bool isEnabled()
    {
        return qEnvironmentVariable("KIV_TEST_PHP_RELEASE_BUILD") == QStringLiteral("1");
    }
    void SetUp() override
    {
        // About 23 minutes on a busy eight-core machine, most of it OpenSSL and libunistring.
        if (!isEnabled()) {
            GTEST_SKIP() << "set KIV_TEST_PHP_RELEASE_BUILD=1 to build the HTTP libraries for real";
        }
        if (!s_sources->ok()) {
            GTEST_SKIP() << s_sources->problem().toStdString();
        }
        ASSERT_EQ(s_failure.toStdString(), std::string());
    }

    /// Runs `program` under the prepared build environment; the output, or a failure naming it.
    static QString output(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        QProcessEnvironment environment;
        for (const auto &[key, value] : s_prepared.environment) {
            environment.insert(key, value);
        }
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(s_work->path());
        process.start(program, arguments);
        if (!process.waitForFinished(120'000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0) {
            ADD_FAILURE() << program.toStdString() << " " << arguments.join(QLatin1Char(' ')).toStdString()
                          << " failed: " << process.readAllStandardError().toStdString()
                          << process.readAllStandardOutput().toStdString();
        }
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    static inline BuildSourceOrigin *s_sources = nullptr;
    static inline QTemporaryDir *s_work = nullptr;
    static inline ManagedPHPDependencyBuilder::Prepared s_prepared;
    static inline QStringList s_progress;
    static inline QString s_failure;
};

TEST_F(HTTPLibraryPrefix, HoldsEachLibraryStaticWithHeadersLicencesAndStaticFlags)
{
    const QString prefix = s_prepared.prefix;
    QStringList archives;
    QDirIterator entries(prefix, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString name = QFileInfo(entries.next()).fileName();
        EXPECT_FALSE(name.contains(QLatin1String(".so"))) << name.toStdString();
        if (name.endsWith(QLatin1String(".a"))) {
            archives << name;
        }
    }
    archives.sort();
    EXPECT_EQ(archives, (QStringList{QStringLiteral("libcares.a"), QStringLiteral("libcrypto.a"),
                                     QStringLiteral("libcurl.a"), QStringLiteral("libidn2.a"),
                                     QStringLiteral("libnghttp2.a"), QStringLiteral("libssh2.a"),
                                     QStringLiteral("libssl.a"), QStringLiteral("libunistring.a"),
                                     QStringLiteral("libz.a"), QStringLiteral("libzstd.a")}));

    struct Case
    {
        const char *header;
        const char *licence;
    };
    const Case cases[] = {
        {"openssl/ssl.h", "openssl/LICENSE.txt"}, {"nghttp2/nghttp2.h", "nghttp2/COPYING"},
        {"unistr.h", "unistring/COPYING.LIB"},    {"idn2.h", "idn/COPYING.LESSERv3"},
        {"ares.h", "libcares/LICENSE.md"},        {"libssh2.h", "libssh2/COPYING"},
        {"curl/curl.h", "curl/COPYING"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_TRUE(QFileInfo::exists(prefix + QStringLiteral("/include/") + QString::fromLatin1(c.header)));
        EXPECT_TRUE(
            QFileInfo::exists(prefix + QStringLiteral("/source-licenses/") + QString::fromLatin1(c.licence)));
    }

    // Only a static answer names what libcurl.a itself needs: every library below it.
    const QStringList flags =
        output(s_prepared.pkgConfig, {QStringLiteral("--libs"), QStringLiteral("libcurl")})
            .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    EXPECT_EQ(flags.value(0), QStringLiteral("-L") + prefix + QStringLiteral("/lib"));
    for (const char *flag : {"-lcurl", "-lnghttp2", "-lidn2", "-lssh2", "-lssl", "-lcrypto", "-lcares",
                             "-lzstd", "-lz", "-pthread"}) {
        EXPECT_TRUE(flags.contains(QString::fromLatin1(flag)))
            << flag << " in " << flags.join(QLatin1Char(' ')).toStdString();
    }
    for (const char *name : {"OpenSSL", "nghttp2", "unistring", "idn", "c-ares", "libssh2", "curl"}) {
        EXPECT_TRUE(s_progress.contains(QStringLiteral("Building PHP library: ") + QString::fromLatin1(name) +
                                        QStringLiteral("\u2026")))
            << name;
    }
}

TEST_F(HTTPLibraryPrefix, LinksAProgramWhoseLibcurlHasTLSCompressionIDNAndHTTP2)
{
    const QString source = s_work->filePath(QStringLiteral("probe.c"));
    PHPConfiguration::writePrivate(R"(#include <stdio.h>
#include <curl/curl.h>
int main(void)
{
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    const int wanted[] = {CURL_VERSION_SSL, CURL_VERSION_LIBZ, CURL_VERSION_IDN, CURL_VERSION_HTTP2,
                          CURL_VERSION_ASYNCHDNS, CURL_VERSION_ZSTD};
    for (unsigned i = 0; i < sizeof wanted / sizeof wanted[0]; ++i) {
        if (!(info->features & wanted[i])) {
            printf("missing feature %d\n", i);
            return 1;
        }
    }
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        return 2;
    }
    CURL *easy = curl_easy_init();
    if (easy == NULL) {
        return 3;
    }
    curl_easy_cleanup(easy);
    curl_global_cleanup();
    printf("%s %s %s %s %s\n", info->version, info->ssl_version, info->libssh_version, info->ares,
           info->libidn);
    return 0;
}
)",
                                   source);
    const QString program = s_work->filePath(QStringLiteral("probe"));
    const QStringList package{QStringLiteral("libcurl")};
    const QStringList compile =
        QStringList{source, QStringLiteral("-o"), program} +
        output(s_prepared.pkgConfig, QStringList{QStringLiteral("--cflags")} + package)
            .split(QLatin1Char(' '), Qt::SkipEmptyParts) +
        output(s_prepared.pkgConfig, QStringList{QStringLiteral("--libs")} + package)
            .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    output(QStringLiteral("/usr/bin/gcc"), compile);
    EXPECT_EQ(output(program, {}), QStringLiteral("7.88.1 OpenSSL/3.0.20 libssh2/1.10.0 1.18.1 2.3.3"));
    const QString linked = output(QStringLiteral("/usr/bin/ldd"), {program});
    EXPECT_FALSE(linked.contains(s_prepared.prefix)) << linked.toStdString();
    EXPECT_FALSE(linked.contains(QLatin1String("libcurl"))) << linked.toStdString();
    EXPECT_TRUE(linked.contains(QLatin1String("libc.so"))) << "ldd read the program";
}

} // namespace
} // namespace kiv
