#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "RealReleaseBuild.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/php/ManagedPHPInstaller.h"
#include "core/phpbuild/ManagedPHPRelease.h"

namespace kiv {
namespace {

/// The full release: every library and extension whose source Debian 12 carries. Its prefix alone
/// takes about half an hour on eight cores, so it runs only when asked for
/// (scripts/php-release-full-build-time.sh times it).
class RealFullReleaseBuild : public test::RealReleaseBuildFixture
{
protected:
    RealFullReleaseBuild()
        : RealReleaseBuildFixture(PHPReleaseRecipe::debianFull())
    {}

    void SetUp() override
    {
        if (qEnvironmentVariable("KIV_TEST_PHP_FULL_RELEASE_BUILD") != QStringLiteral("1")) {
            GTEST_SKIP() << "set KIV_TEST_PHP_FULL_RELEASE_BUILD=1 to build the full PHP release for real";
        }
        RealReleaseBuildFixture::SetUp();
    }
};

TEST_F(RealFullReleaseBuild, BuildsEveryExtensionDebianCarriesAndServesASiteWithIt)
{
    const QString version = test::BuildSourceOrigin::phpVersion;
    const QString baseline = test::writeBaseline(m_work.path(), version);
    // The build verifies the staged release: every built-in module, the native calls of the
    // additional extensions, intl and sodium at work, the debugger's profile and a PHP-FPM start.
    const QString output = buildRelease(version, baseline);
    ASSERT_FALSE(output.isEmpty());
    EXPECT_EQ(
        QDir(output + QStringLiteral("/modules")).entryList(QDir::Files, QDir::Name),
        (QStringList{QStringLiteral("intl.so"), QStringLiteral("sodium.so"), QStringLiteral("xdebug.so")}));
    for (const char *licence :
         {"libraries/icu/LICENSE", "libraries/postgres/COPYRIGHT", "libraries/curl/COPYING",
          "libraries/openssl/LICENSE.txt", "libraries/imagemagick/LICENSE", "libraries/ldap/LICENSE",
          "libraries/sources/gettext_0.21.orig.tar.xz", "imagick/LICENSE", "mongodb/LICENSE",
          "redis/COPYING"}) {
        EXPECT_TRUE(QFileInfo::exists(output + QStringLiteral("/licenses/") + QLatin1String(licence)))
            << licence;
    }

    // Every library of the prefix is linked in; what the programs still load are the system's own.
    const QStringList prefixLibraries{
        QStringLiteral("libcurl"),     QStringLiteral("libssl"),     QStringLiteral("libcrypto"),
        QStringLiteral("libpq"),       QStringLiteral("libz."),      QStringLiteral("libzip"),
        QStringLiteral("libpng"),      QStringLiteral("libjpeg"),    QStringLiteral("libwebp"),
        QStringLiteral("libfreetype"), QStringLiteral("libgmp"),     QStringLiteral("libsodium"),
        QStringLiteral("libonig"),     QStringLiteral("libsqlite3"), QStringLiteral("libicu"),
        QStringLiteral("libldap"),     QStringLiteral("liblber"),    QStringLiteral("libintl"),
        QStringLiteral("libodbc"),     QStringLiteral("libMagick"),  QStringLiteral("libzstd"),
        QStringLiteral("liblz4"),      QStringLiteral("libbz2"),     QStringLiteral("libidn2"),
        QStringLiteral("libssh2"),     QStringLiteral("libnghttp2"), QStringLiteral("libcares"),
    };
    for (const QString &file : {QStringLiteral("bin/php"), QStringLiteral("bin/php-fpm"),
                                QStringLiteral("modules/intl.so"), QStringLiteral("modules/sodium.so")}) {
        for (const QString &library : neededLibraries(output + QLatin1Char('/') + file)) {
            for (const QString &prefixLibrary : prefixLibraries) {
                EXPECT_FALSE(library.startsWith(prefixLibrary))
                    << file.toStdString() << " loads " << library.toStdString();
            }
        }
    }

    // The managed-PHP installer's own checks of a build's programs accept it: native programs of
    // this machine, the version, the command-line server API and every module KIV requires.
    const QString programs = m_work.filePath(QStringLiteral("programs"));
    QDir().mkpath(programs);
    ASSERT_TRUE(QFile::copy(output + QStringLiteral("/bin/php"), programs + QStringLiteral("/php")));
    ASSERT_TRUE(QFile::copy(output + QStringLiteral("/bin/php-fpm"), programs + QStringLiteral("/php-fpm")));
    QFile::setPermissions(programs + QStringLiteral("/php"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    QFile::setPermissions(programs + QStringLiteral("/php-fpm"),
                          QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    EXPECT_NO_THROW(syncWait(ManagedPHPInstaller::verifyBinaries(programs, version, {})));

    const auto [plain, triggered] = serve(
        output + QStringLiteral("/bin/php"), output + QStringLiteral("/modules/xdebug.so"),
        "<?php echo PHP_VERSION, ' ', implode(',', [\n"
        "  curl_version()['ssl_version'], class_exists('Imagick') ? 'imagick' : '-',\n"
        "  function_exists('ldap_escape') ? 'ldap' : '-', function_exists('pg_connect') ? 'pgsql' : '-',\n"
        "  function_exists('imap_open') ? 'imap' : '-', class_exists('MongoDB\\\\BSON\\\\ObjectId') ? "
        "'mongodb' : '-',\n"
        "  gettext('KIV'), extension_loaded('xdebug') ? 'xdebug' : '-']);");
    const QByteArray expected = version.toUtf8() + " OpenSSL/3.0.20,imagick,ldap,pgsql,imap,mongodb,KIV,";
    EXPECT_EQ(plain, expected + "-");
    EXPECT_EQ(triggered, expected + "xdebug");
}

} // namespace
} // namespace kiv
