#include "core/phpbuild/HTTPLibraryRecipes.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include "RealLibraryPrefix.h"

namespace kiv {
namespace {

/// The libraries behind PHP's curl extension built for real into one prefix, each from its pinned
/// archive, after the zlib and Zstandard archives curl and libssh2 link.
class HTTPLibraryPrefix : public test::RealLibraryPrefixSuite<HTTPLibraryPrefix>
{
public:
    // About 23 minutes on a busy eight-core machine, most of it OpenSSL and libunistring.
    static std::vector<ManagedPHPDependencyBuilder::LibraryRecipe> recipes()
    {
        return test::httpLibraryRecipes();
    }
    static QString libraries() { return QStringLiteral("the HTTP libraries"); }
};

TEST_F(HTTPLibraryPrefix, HoldsEachLibraryStaticWithHeadersLicencesAndStaticFlags)
{
    const QString prefix = s_prefix->prefix();
    const QStringList archives = s_prefix->staticArchives();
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
    const QStringList flags = s_prefix->pkgConfig({QStringLiteral("--libs"), QStringLiteral("libcurl")});
    EXPECT_EQ(flags.value(0), QStringLiteral("-L") + prefix + QStringLiteral("/lib"));
    for (const char *flag : {"-lcurl", "-lnghttp2", "-lidn2", "-lssh2", "-lssl", "-lcrypto", "-lcares",
                             "-lzstd", "-lz", "-pthread"}) {
        EXPECT_TRUE(flags.contains(QString::fromLatin1(flag)))
            << flag << " in " << flags.join(QLatin1Char(' ')).toStdString();
    }
    for (const char *name : {"OpenSSL", "nghttp2", "unistring", "idn", "c-ares", "libssh2", "curl"}) {
        EXPECT_TRUE(s_prefix->progress().contains(QStringLiteral("Building PHP library: ") +
                                                  QString::fromLatin1(name) + QStringLiteral("\u2026")))
            << name;
    }
}

TEST_F(HTTPLibraryPrefix, LinksAProgramWhoseLibcurlHasTLSCompressionIDNAndHTTP2)
{
    const QStringList package{QStringLiteral("libcurl")};
    const QString program = s_prefix->buildProbe(R"(#include <stdio.h>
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
                                                 package);
    EXPECT_EQ(s_prefix->output(program, {}),
              QStringLiteral("7.88.1 OpenSSL/3.0.20 libssh2/1.10.0 1.18.1 2.3.3"));
    const QString linked = s_prefix->output(QStringLiteral("/usr/bin/ldd"), {program});
    EXPECT_FALSE(linked.contains(s_prefix->prefix())) << linked.toStdString();
    EXPECT_FALSE(linked.contains(QLatin1String("libcurl"))) << linked.toStdString();
    EXPECT_TRUE(linked.contains(QLatin1String("libc.so"))) << "ldd read the program";
}

} // namespace
} // namespace kiv
