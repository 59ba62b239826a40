#include "BuildSourceOrigin.h"

#include <nlohmann/json.hpp>

#include <QFile>
#include <QProcess>

#include "core/foundation/Sha256.h"
#include "core/phpbuild/StaticLibraryRecipes.h"
#include "package-kit/FixturePlaces.h"

namespace kiv::test {

namespace {

/// Served path → file in the test kit's cache.
const std::pair<const char *, const char *> servedArchives[] = {
    {"/distributions/php-8.2.32.tar.xz", "php8.2_8.2.32.orig.tar.xz"},
    {"/debian/pool/main/x/xdebug/xdebug_3.2.0+3.1.6+2.9.8+2.8.1+2.5.5.orig.tar.xz",
     "xdebug_3.2.0+3.1.6+2.9.8+2.8.1+2.5.5.orig.tar.xz"},
    {"/debian/pool/main/p/php-apcu/php-apcu_5.1.22+4.0.11.orig.tar.xz", "php-apcu_5.1.22+4.0.11.orig.tar.xz"},
    {"/debian/pool/main/z/zlib/zlib_1.2.13.dfsg.orig.tar.bz2", "zlib_1.2.13.dfsg.orig.tar.bz2"},
    {"/debian/pool/main/libz/libzstd/libzstd_1.5.4+dfsg2.orig.tar.xz", "libzstd_1.5.4+dfsg2.orig.tar.xz"},
    {"/debian/pool/main/b/bzip2/bzip2_1.0.8.orig.tar.gz", "bzip2_1.0.8.orig.tar.gz"},
    {"/debian/pool/main/libp/libpng1.6/libpng1.6_1.6.39.orig.tar.gz", "libpng1.6_1.6.39.orig.tar.gz"},
    {"/debian/pool/main/libj/libjpeg-turbo/libjpeg-turbo_2.1.5.orig.tar.gz",
     "libjpeg-turbo_2.1.5.orig.tar.gz"},
    {"/debian/pool/main/libz/libzip/libzip_1.7.3.orig.tar.xz", "libzip_1.7.3.orig.tar.xz"},
    {"/debian/pool/main/f/freetype/freetype_2.12.1+dfsg.orig.tar.xz", "freetype_2.12.1+dfsg.orig.tar.xz"},
    {"/debian/pool/main/o/openssl/openssl_3.0.20.orig.tar.gz", "openssl_3.0.20.orig.tar.gz"},
    {"/debian/pool/main/n/nghttp2/nghttp2_1.52.0.orig.tar.gz", "nghttp2_1.52.0.orig.tar.gz"},
    {"/debian/pool/main/libu/libunistring/libunistring_1.0.orig.tar.xz", "libunistring_1.0.orig.tar.xz"},
    {"/debian/pool/main/libi/libidn2/libidn2_2.3.3.orig.tar.gz", "libidn2_2.3.3.orig.tar.gz"},
    {"/debian/pool/main/c/c-ares/c-ares_1.18.1.orig.tar.gz", "c-ares_1.18.1.orig.tar.gz"},
    {"/debian/pool/main/libs/libssh2/libssh2_1.10.0.orig.tar.gz", "libssh2_1.10.0.orig.tar.gz"},
    {"/debian/pool/main/c/curl/curl_7.88.1.orig.tar.gz", "curl_7.88.1.orig.tar.gz"},
    {"/debian/pool/main/l/lz4/lz4_1.9.4.orig.tar.gz", "lz4_1.9.4.orig.tar.gz"},
    {"/debian/pool/main/libs/libsodium/libsodium_1.0.18.orig.tar.gz", "libsodium_1.0.18.orig.tar.gz"},
    {"/debian/pool/main/libo/libonig/libonig_6.9.8.orig.tar.gz", "libonig_6.9.8.orig.tar.gz"},
    {"/debian/pool/main/s/sqlite3/sqlite3_3.40.1.orig.tar.xz", "sqlite3_3.40.1.orig.tar.xz"},
    {"/debian/pool/main/b/brotli/brotli_1.0.9.orig.tar.gz", "brotli_1.0.9.orig.tar.gz"},
    {"/debian/pool/main/libw/libwebp/libwebp_1.2.4.orig.tar.gz", "libwebp_1.2.4.orig.tar.gz"},
    {"/debian/pool/main/g/gmp/gmp_6.2.1+dfsg1.orig.tar.xz", "gmp_6.2.1+dfsg1.orig.tar.xz"},
    {"/debian/pool/main/i/icu/icu_72.1.orig.tar.gz", "icu_72.1.orig.tar.gz"},
    {"/debian/pool/main/p/postgresql-15/postgresql-15_15.18.orig.tar.bz2",
     "postgresql-15_15.18.orig.tar.bz2"},
    {"/debian/pool/main/g/gettext/gettext_0.21.orig.tar.xz", "gettext_0.21.orig.tar.xz"},
    {"/debian/pool/main/u/unixodbc/unixodbc_2.3.11.orig.tar.gz", "unixodbc_2.3.11.orig.tar.gz"},
    {"/debian/pool/main/o/openldap/openldap_2.5.13+dfsg.orig.tar.xz", "openldap_2.5.13+dfsg.orig.tar.xz"},
    {"/debian/pool/main/a/alpine/alpine_2.26+dfsg.orig.tar.xz", "alpine_2.26+dfsg.orig.tar.xz"},
    {"/debian/pool/main/i/imagemagick/imagemagick_6.9.11.60+dfsg.orig.tar.xz",
     "imagemagick_6.9.11.60+dfsg.orig.tar.xz"},
    {"/debian/pool/main/m/m4/m4_1.4.19.orig.tar.xz", "m4_1.4.19.orig.tar.xz"},
    {"/debian/pool/main/a/autoconf/autoconf_2.71.orig.tar.gz", "autoconf_2.71.orig.tar.gz"},
    {"/debian/pool/main/p/php-redis/php-redis_5.3.7+4.3.0.orig.tar.xz", "php-redis_5.3.7+4.3.0.orig.tar.xz"},
    {"/debian/pool/main/p/php-igbinary/php-igbinary_3.2.13.orig.tar.gz", "php-igbinary_3.2.13.orig.tar.gz"},
    {"/debian/pool/main/p/php-msgpack/php-msgpack_2.2.0~rc2.orig.tar.gz",
     "php-msgpack_2.2.0~rc2.orig.tar.gz"},
    {"/debian/pool/main/p/php-imagick/php-imagick_3.7.0.orig.tar.gz", "php-imagick_3.7.0.orig.tar.gz"},
    {"/debian/pool/main/p/php-mongodb/php-mongodb_1.15.0+1.11.1+1.9.2+1.7.5.orig.tar.xz",
     "php-mongodb_1.15.0+1.11.1+1.9.2+1.7.5.orig.tar.xz"},
};

QString fetchSources(QString &problem)
{
    QProcess fetch;
    fetch.start(
        QStringLiteral("/bin/bash"),
        {FixturePlaces::sourceRoot() + QStringLiteral("/tests/fixtures/phpbuild/fetch-build-sources.sh")});
    if (!fetch.waitForFinished(900'000) || fetch.exitCode() != 0) {
        problem = QStringLiteral("the PHP build sources could not be fetched: ") +
                  QString::fromUtf8(fetch.readAllStandardError());
        return {};
    }
    return QString::fromUtf8(fetch.readAllStandardOutput()).trimmed();
}

} // namespace

BuildSourceOrigin::BuildSourceOrigin()
{
    m_sources = fetchSources(m_problem);
    m_origin = std::make_unique<LoopbackPackageOrigin>(
        m_served.path(), QStringList{QStringLiteral("www.php.net"), StaticLibraryRecipes::debianArchiveHost});
    if (!ok()) {
        return;
    }
    for (const auto &[path, file] : servedArchives) {
        m_origin->publish(QString::fromLatin1(path), archive(QString::fromLatin1(path)));
    }
    const nlohmann::json release{{"version", phpVersion.toStdString()},
                                 {"date", "03 Jul 2025"},
                                 {"source",
                                  {{{"filename", "php-8.2.32.tar.gz"},
                                    {"name", "PHP 8.2.32 (tar.gz)"},
                                    {"sha256", std::string(64, 'a')}},
                                   {{"filename", "php-8.2.32.tar.xz"},
                                    {"name", "PHP 8.2.32 (tar.xz)"},
                                    {"sha256", phpDigest().toStdString()}}}}};
    LoopbackPackageOrigin::Fault metadata;
    metadata.body = QByteArray::fromStdString(release.dump());
    m_origin->setFault(QStringLiteral("/releases/"), metadata);
}

PHPBuildDownloads BuildSourceOrigin::downloads(const QString &root) const
{
    PHPBuildHosts hosts = PHPBuildHosts::upstream();
    return {.root = root, .hosts = hosts, .network = m_origin->sessionConfiguration()};
}

QByteArray BuildSourceOrigin::archive(const QString &path) const
{
    for (const auto &[served, file] : servedArchives) {
        if (path == QLatin1String(served)) {
            QFile source(m_sources + QLatin1Char('/') + QString::fromLatin1(file));
            return source.open(QIODevice::ReadOnly) ? source.readAll() : QByteArray();
        }
    }
    return {};
}

QString BuildSourceOrigin::phpDigest() const
{
    return Sha256::hexDigest(archive(phpArchivePath));
}

} // namespace kiv::test
