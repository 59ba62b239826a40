// The full release this machine can build: every extension whose sources Debian 12 carries.
#include "core/phpbuild/PHPReleaseRecipe.h"

#include <algorithm>

#include "core/phpbuild/HTTPLibraryRecipes.h"
#include "core/phpbuild/HostedLibraryRecipes.h"
#include "core/phpbuild/PHPConfigureArguments.h"
#include "core/phpbuild/PostgreSQLLibraryRecipe.h"
#include "core/phpbuild/StaticLibraryRecipes.h"

namespace kiv {

namespace {

/// Extensions of the full argument list that no reachable source can build here: libavif's
/// source is missing from Debian's archive, and Debian carries no source of the zstd, lz4 and SQL
/// Server PECL extensions.
const QStringList unbuildableArguments{
    QStringLiteral("--with-avif"),
    QStringLiteral("--enable-zstd"),
    QStringLiteral("--enable-lz4"),
    QStringLiteral("--with-lz4-includedir"),
    QStringLiteral("--enable-sqlsrv"),
    QStringLiteral("--with-pdo_sqlsrv"),
    // MongoDB's 1.15 driver finds zlib and Zstandard itself and has no such options.
    QStringLiteral("--with-mongodb-zstd"),
    QStringLiteral("--with-mongodb-zlib"),
};

QStringList fullConfigureArguments(const QString &version, const QString &prefix, const QString &output)
{
    QStringList arguments = PHPConfigureArguments::configureArguments(version, prefix, output, true);
    PHPConfigureArguments::removeNamed(arguments, unbuildableArguments);
    // glibc carries iconv; there is no separate library to point at.
    std::replace(arguments.begin(), arguments.end(), QStringLiteral("--with-iconv=") + prefix,
                 QStringLiteral("--with-iconv"));
    return arguments;
}

} // namespace

PHPReleaseRecipe PHPReleaseRecipe::debianFull()
{
    PHPReleaseRecipe recipe = debianSources();
    recipe.peclSources = debianPECLSources();
    // Build order: each library after those it links against.
    recipe.libraries = {
        StaticLibraryRecipes::zlib(),      StaticLibraryRecipes::bzip2(),
        StaticLibraryRecipes::zstd(),      HostedLibraryRecipes::liblz4(),
        StaticLibraryRecipes::libpng(),    StaticLibraryRecipes::jpeg(),
        HostedLibraryRecipes::libwebp(),   StaticLibraryRecipes::freetype(),
        HTTPLibraryRecipes::openssl(),     StaticLibraryRecipes::zip(),
        HostedLibraryRecipes::brotli(),    HostedLibraryRecipes::gmp(),
        HostedLibraryRecipes::libsodium(), HostedLibraryRecipes::onig(),
        HostedLibraryRecipes::sqlite(),    HostedLibraryRecipes::icu(),
        HTTPLibraryRecipes::nghttp2(),     HTTPLibraryRecipes::libunistring(),
        HTTPLibraryRecipes::libidn2(),     HTTPLibraryRecipes::libcares(),
        HTTPLibraryRecipes::libssh2(),     HTTPLibraryRecipes::curl(HTTPLibraryRecipes::BrotliInPrefix::yes),
        PostgreSQLLibraryRecipe::libpq(),
    };
    recipe.parityLibraries = true;
    recipe.requiredPreparedFiles = {QStringLiteral("lib/libcurl.a"),  QStringLiteral("lib/libpq.a"),
                                    QStringLiteral("lib/libintl.a"),  QStringLiteral("lib/libodbc.a"),
                                    QStringLiteral("bin/pkg-config"), QStringLiteral("bin/pkg-config-real")};
    recipe.configureArguments = fullConfigureArguments;
    recipe.sharedModules = {QStringLiteral("intl"), QStringLiteral("sodium")};
    recipe.builtInModules = {
        QStringLiteral("bcmath"),    QStringLiteral("bz2"),        QStringLiteral("calendar"),
        QStringLiteral("core"),      QStringLiteral("ctype"),      QStringLiteral("curl"),
        QStringLiteral("date"),      QStringLiteral("dba"),        QStringLiteral("dom"),
        QStringLiteral("exif"),      QStringLiteral("ffi"),        QStringLiteral("fileinfo"),
        QStringLiteral("filter"),    QStringLiteral("ftp"),        QStringLiteral("gd"),
        QStringLiteral("gmp"),       QStringLiteral("hash"),       QStringLiteral("iconv"),
        QStringLiteral("json"),      QStringLiteral("libxml"),     QStringLiteral("mbstring"),
        QStringLiteral("mongodb"),   QStringLiteral("mysqli"),     QStringLiteral("mysqlnd"),
        QStringLiteral("openssl"),   QStringLiteral("pcntl"),      QStringLiteral("pcre"),
        QStringLiteral("pdo"),       QStringLiteral("pdo_mysql"),  QStringLiteral("pdo_sqlite"),
        QStringLiteral("phar"),      QStringLiteral("posix"),      QStringLiteral("random"),
        QStringLiteral("readline"),  QStringLiteral("reflection"), QStringLiteral("session"),
        QStringLiteral("shmop"),     QStringLiteral("simplexml"),  QStringLiteral("soap"),
        QStringLiteral("sockets"),   QStringLiteral("spl"),        QStringLiteral("sqlite3"),
        QStringLiteral("standard"),  QStringLiteral("sysvmsg"),    QStringLiteral("sysvsem"),
        QStringLiteral("sysvshm"),   QStringLiteral("tokenizer"),  QStringLiteral("xml"),
        QStringLiteral("xmlreader"), QStringLiteral("xmlwriter"),  QStringLiteral("xsl"),
        QStringLiteral("zip"),       QStringLiteral("zlib"),       QStringLiteral("apcu"),
        QStringLiteral("igbinary"),  QStringLiteral("msgpack"),    QStringLiteral("redis"),
        QStringLiteral("gettext"),   QStringLiteral("imagick"),    QStringLiteral("imap"),
        QStringLiteral("ldap"),      QStringLiteral("pgsql"),      QStringLiteral("pdo_pgsql"),
    };
    recipe.parityPatches = true;
    recipe.parityCheck = true;
    recipe.unbuildableBuiltInModules = {QStringLiteral("lz4"), QStringLiteral("pdo_sqlsrv"),
                                        QStringLiteral("sqlsrv"), QStringLiteral("zstd")};
    return recipe;
}

} // namespace kiv
