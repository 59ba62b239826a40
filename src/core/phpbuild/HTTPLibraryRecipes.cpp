#include "core/phpbuild/HTTPLibraryRecipes.h"

#include "core/phpbuild/StaticLibraryRecipes.h"

namespace kiv::HTTPLibraryRecipes {

namespace {

using ManagedPHPDependencyBuilder::LibraryRecipe;
using ManagedPHPDependencyBuilder::Step;
using ManagedPHPDependencyBuilder::StepContext;

const QString httpRecipeMake = QStringLiteral("/usr/bin/make");

/// The same six arguments for libunistring and libidn2. Without an iconv in the prefix, both
/// fall back to the C library's.
QStringList idnConfigureArguments(const QString &prefix)
{
    return {QStringLiteral("--prefix=") + prefix,
            QStringLiteral("--enable-static"),
            QStringLiteral("--disable-shared"),
            QStringLiteral("--disable-nls"),
            QStringLiteral("--with-libiconv-prefix=") + prefix,
            QStringLiteral("--with-libunistring-prefix=") + prefix};
}

/// The prefix's OpenSSL archives, named so that CMake can never settle on the system's shared
/// OpenSSL instead.
QStringList opensslCMakeFlags(const QString &prefix)
{
    return {QStringLiteral("-DOPENSSL_ROOT_DIR=") + prefix, QStringLiteral("-DOPENSSL_USE_STATIC_LIBS=ON"),
            QStringLiteral("-DOPENSSL_INCLUDE_DIR=") + prefix + QStringLiteral("/include"),
            QStringLiteral("-DOPENSSL_SSL_LIBRARY=") + prefix + QStringLiteral("/lib/libssl.a"),
            QStringLiteral("-DOPENSSL_CRYPTO_LIBRARY=") + prefix + QStringLiteral("/lib/libcrypto.a")};
}

} // namespace

LibraryRecipe openssl()
{
    return {
        .package = {.name = QStringLiteral("openssl"),
                    .url = StaticLibraryRecipes::debianPool(
                        QStringLiteral("o/openssl/openssl_3.0.20.orig.tar.gz")),
                    .digest =
                        QStringLiteral("c80a01dfc70ece4dc21168932c37739042d404d46ccc81a5986dd75314ecda6f"),
                    .topDirectory = QStringLiteral("openssl-3.0.20"),
                    .maximumBytes = 20'000'000},
        .displayName = QStringLiteral("OpenSSL"),
        .licenseFiles = {QStringLiteral("LICENSE.txt")},
        .steps =
            [](const StepContext &context) {
                const QString build = context.directory + QStringLiteral("/build-openssl");
                // `build_libs` and `install_dev` leave out the programs, tests, documentation and
                // the loadable engines and providers, which a static prefix cannot use.
                return std::vector<Step>{
                    {context.source + QStringLiteral("/Configure"),
                     {QStringLiteral("--prefix=") + context.prefix, QStringLiteral("--openssldir=/etc/ssl"),
                      QStringLiteral("--libdir=lib"), QStringLiteral("no-shared"), QStringLiteral("no-tests"),
                      QStringLiteral("-fPIC")},
                     build,
                     {}},
                    {httpRecipeMake,
                     {QStringLiteral("-j"), context.jobs, QStringLiteral("build_libs")},
                     build,
                     {}},
                    {httpRecipeMake, {QStringLiteral("install_dev")}, build, {}},
                };
            },
    };
}

LibraryRecipe nghttp2()
{
    return {
        .package = {.name = QStringLiteral("nghttp2"),
                    .url = StaticLibraryRecipes::debianPool(
                        QStringLiteral("n/nghttp2/nghttp2_1.52.0.orig.tar.gz")),
                    .digest =
                        QStringLiteral("6b71561a9950b4a90fa36aa3160763f1437f3730d7a12434e416aa3f4ab145e0"),
                    .topDirectory = QStringLiteral("nghttp2-1.52.0"),
                    .maximumBytes = 4'000'000},
        .displayName = QStringLiteral("nghttp2"),
        .licenseFiles = {QStringLiteral("COPYING")},
        .steps =
            [](const StepContext &context) {
                const QStringList flags{
                    QStringLiteral("-DBUILD_STATIC_LIBS=ON"),
                    QStringLiteral("-DENABLE_LIB_ONLY=ON"),
                    QStringLiteral("-DENABLE_STATIC_LIB=ON"),
                    QStringLiteral("-DENABLE_SHARED_LIB=OFF"),
                    QStringLiteral("-DENABLE_DOC=OFF"),
                    QStringLiteral("-DBUILD_TESTING=OFF"),
                    QStringLiteral("-DCMAKE_EXE_LINKER_FLAGS=-L") + context.prefix +
                        QStringLiteral("/lib -lz"),
                };
                return StaticLibraryRecipes::cmakeLibrarySteps(context, QStringLiteral("nghttp2"), flags);
            },
    };
}

LibraryRecipe libunistring()
{
    return {
        .package = {.name = QStringLiteral("unistring"),
                    .url = StaticLibraryRecipes::debianPool(
                        QStringLiteral("libu/libunistring/libunistring_1.0.orig.tar.xz")),
                    .digest =
                        QStringLiteral("5bab55b49f75d77ed26b257997e919b693f29fd4a1bc22e0e6e024c246c72741"),
                    .topDirectory = QStringLiteral("libunistring-1.0"),
                    .maximumBytes = 8'000'000},
        .displayName = QStringLiteral("unistring"),
        .licenseFiles = {QStringLiteral("COPYING"), QStringLiteral("COPYING.LIB")},
        .steps =
            [](const StepContext &context) {
                return StaticLibraryRecipes::configureLibrarySteps(
                    context, QStringLiteral("unistring"), idnConfigureArguments(context.prefix),
                    StaticLibraryRecipes::positionIndependent());
            },
    };
}

LibraryRecipe libidn2()
{
    return {
        .package = {.name = QStringLiteral("idn"),
                    .url = StaticLibraryRecipes::debianPool(
                        QStringLiteral("libi/libidn2/libidn2_2.3.3.orig.tar.gz")),
                    .digest =
                        QStringLiteral("f3ac987522c00d33d44b323cae424e2cffcb4c63c6aa6cd1376edacbf1c36eb0"),
                    .topDirectory = QStringLiteral("libidn2-2.3.3"),
                    .maximumBytes = 4'000'000},
        .displayName = QStringLiteral("idn"),
        .licenseFiles = {QStringLiteral("COPYING"), QStringLiteral("COPYING.LESSERv3"),
                         QStringLiteral("COPYINGv2"), QStringLiteral("COPYING.unicode")},
        .steps =
            [](const StepContext &context) {
                return StaticLibraryRecipes::configureLibrarySteps(
                    context, QStringLiteral("idn"), idnConfigureArguments(context.prefix),
                    StaticLibraryRecipes::positionIndependent());
            },
    };
}

LibraryRecipe libcares()
{
    return {
        .package = {.name = QStringLiteral("libcares"),
                    .url = StaticLibraryRecipes::debianPool(
                        QStringLiteral("c/c-ares/c-ares_1.18.1.orig.tar.gz")),
                    .digest =
                        QStringLiteral("1a7d52a8a84a9fbffb1be9133c0f6e17217d91ea5a6fa61f6b4729cda78ebbcf"),
                    .topDirectory = QStringLiteral("c-ares-1.18.1"),
                    .maximumBytes = 4'000'000},
        .displayName = QStringLiteral("c-ares"),
        .licenseFiles = {QStringLiteral("LICENSE.md")},
        .steps =
            [](const StepContext &context) {
                const QStringList flags{
                    QStringLiteral("-DCARES_STATIC=ON"),       QStringLiteral("-DCARES_SHARED=OFF"),
                    QStringLiteral("-DCARES_STATIC_PIC=ON"),   QStringLiteral("-DCARES_BUILD_TOOLS=OFF"),
                    QStringLiteral("-DCARES_BUILD_TESTS=OFF"),
                };
                return StaticLibraryRecipes::cmakeLibrarySteps(context, QStringLiteral("libcares"), flags);
            },
    };
}

LibraryRecipe libssh2()
{
    return {
        .package = {.name = QStringLiteral("libssh2"),
                    .url = StaticLibraryRecipes::debianPool(
                        QStringLiteral("libs/libssh2/libssh2_1.10.0.orig.tar.gz")),
                    .digest =
                        QStringLiteral("2d64e90f3ded394b91d3a2e774ca203a4179f69aebee03003e5a6fa621e41d51"),
                    .topDirectory = QStringLiteral("libssh2-1.10.0"),
                    .maximumBytes = 4'000'000},
        .displayName = QStringLiteral("libssh2"),
        .licenseFiles = {QStringLiteral("COPYING")},
        .steps =
            [](const StepContext &context) {
                const QStringList flags =
                    QStringList{
                        QStringLiteral("-DCRYPTO_BACKEND=OpenSSL"),
                        QStringLiteral("-DENABLE_ZLIB_COMPRESSION=ON"),
                        QStringLiteral("-DBUILD_EXAMPLES=OFF"),
                        QStringLiteral("-DBUILD_TESTING=OFF"),
                        QStringLiteral("-DZLIB_LIBRARY=") + context.prefix + QStringLiteral("/lib/libz.a"),
                        QStringLiteral("-DZLIB_INCLUDE_DIR=") + context.prefix + QStringLiteral("/include"),
                    } +
                    opensslCMakeFlags(context.prefix);
                return StaticLibraryRecipes::cmakeLibrarySteps(context, QStringLiteral("libssh2"), flags);
            },
    };
}

LibraryRecipe curl(BrotliInPrefix brotli)
{
    return {
        .package = {.name = QStringLiteral("curl"),
                    .url = StaticLibraryRecipes::debianPool(QStringLiteral("c/curl/curl_7.88.1.orig.tar.gz")),
                    .digest =
                        QStringLiteral("cdb38b72e36bc5d33d5b8810f8018ece1baa29a8f215b4495e495ded82bbf3c7"),
                    .topDirectory = QStringLiteral("curl-7.88.1"),
                    .maximumBytes = 8'000'000},
        .displayName = QStringLiteral("curl"),
        .licenseFiles = {QStringLiteral("COPYING")},
        .steps =
            [brotli](const StepContext &context) {
                const QString &prefix = context.prefix;
                QStringList arguments{
                    QStringLiteral("--prefix=") + prefix, QStringLiteral("--enable-static"),
                    QStringLiteral("--disable-shared"),   QStringLiteral("--disable-manual"),
                    QStringLiteral("--without-libpsl"),
                };
                for (const char *library : {"openssl", "nghttp2", "libssh2", "zstd", "libidn2", "zlib"}) {
                    arguments << QStringLiteral("--with-") + QString::fromLatin1(library) + QLatin1Char('=') +
                                     prefix;
                }
                // No Kerberos archive exists in the prefix; HTTP/3 would need an OpenSSL with a
                // QUIC interface, which 3.0 lacks.
                const bool withBrotli = brotli == BrotliInPrefix::yes;
                arguments << (withBrotli ? QStringLiteral("--with-brotli=") + prefix
                                         : QStringLiteral("--without-brotli"))
                          << QStringLiteral("--enable-ares=") + prefix << QStringLiteral("--without-gssapi")
                          << QStringLiteral("--with-ca-bundle=") + curlCertificateBundle
                          << QStringLiteral("--without-ca-path");
                EnvironmentMap extra = StaticLibraryRecipes::positionIndependent();
                // Brotli's static decoder needs its common archive after it, which its own check
                // does not name.
                extra[QStringLiteral("LIBS")] = QStringLiteral("-L") + prefix + QStringLiteral("/lib ") +
                                                (withBrotli ? QStringLiteral("-lbrotlicommon ") : QString()) +
                                                QStringLiteral("-lz -lresolv");
                return StaticLibraryRecipes::configureLibrarySteps(context, QStringLiteral("curl"), arguments,
                                                                   extra);
            },
    };
}

} // namespace kiv::HTTPLibraryRecipes
