#include "core/phpbuild/PHPReleaseRecipe.h"

#include <set>

#include "core/packages/php/PHPReleaseCompatibility.h"
#include "core/phpbuild/HostedLibraryRecipes.h"
#include "core/phpbuild/ReleaseVersionRule.h"
#include "core/phpbuild/StaticLibraryRecipes.h"

namespace kiv {

using StaticLibraryRecipes::debianPool;

std::map<QString, QString> PHPReleaseRecipe::moduleVersions(const QString &version) const
{
    std::map<QString, QString> versions;
    for (const QString &module : sharedModules) {
        versions[module] = version;
    }
    versions[QStringLiteral("xdebug")] = xdebug.version;
    return versions;
}

std::vector<PHPReleaseRecipe::PECLSource> PHPReleaseRecipe::peclSourcesFor(const QString &version) const
{
    const std::set<QString> unavailable = PHPReleaseCompatibility::unavailableBuiltInModules(version);
    std::vector<PECLSource> rows;
    for (const PECLSource &row : peclSources) {
        const bool reached = row.fromVersion.isEmpty() ||
                             ReleaseVersionRule::compareNumerically(version, row.fromVersion) >= 0;
        if (reached && !unavailable.contains(row.name)) {
            rows.push_back(row);
        }
    }
    return rows;
}

std::vector<PHPReleaseRecipe::PECLSource> PHPReleaseRecipe::debianPECLSources()
{
    // Debian's archives bundle older releases beside the current one (php-apcu also carries
    // APCu 4.0.11, php-mongodb three older drivers); the top folder picks the current release.
    return {
        {
            .name = QStringLiteral("apcu"),
            .version = QStringLiteral("5.1.22"),
            .sha256 = QStringLiteral("a39fc6df90d86f340891f67cc7b644f1a9a36a9dc0d276cfa4e82346589037e7"),
            .url = debianPool(QStringLiteral("p/php-apcu/php-apcu_5.1.22+4.0.11.orig.tar.xz")),
            .topDirectory = QStringLiteral("apcu-5.1.22"),
        },
        {
            .name = QStringLiteral("redis"),
            .version = QStringLiteral("5.3.7"),
            .sha256 = QStringLiteral("28eb4194a703a83d15bf05711e6f8941e3f3acf1c8f59e819ca1a90fe35f41b9"),
            .url = debianPool(QStringLiteral("p/php-redis/php-redis_5.3.7+4.3.0.orig.tar.xz")),
            .topDirectory = QStringLiteral("redis-5.3.7"),
        },
        {
            .name = QStringLiteral("igbinary"),
            .version = QStringLiteral("3.2.13"),
            .sha256 = QStringLiteral("41baa76d917d878f1541b5d5089dddcc0245bce4a71de9a51ada01062c67807f"),
            .url = debianPool(QStringLiteral("p/php-igbinary/php-igbinary_3.2.13.orig.tar.gz")),
            .topDirectory = QStringLiteral("igbinary-3.2.13"),
        },
        {
            .name = QStringLiteral("msgpack"),
            .version = QStringLiteral("2.2.0RC2"),
            .sha256 = QStringLiteral("6d5574e379276e4eeb8a89d7a81ef444a6b5ce52792bf370d284d766596624e8"),
            .url = debianPool(QStringLiteral("p/php-msgpack/php-msgpack_2.2.0~rc2.orig.tar.gz")),
            .topDirectory = QStringLiteral("msgpack-2.2.0RC2"),
        },
        {
            .name = QStringLiteral("imagick"),
            .version = QStringLiteral("3.7.0"),
            .sha256 = QStringLiteral("5a364354109029d224bcbb2e82e15b248be9b641227f45e63425c06531792d3e"),
            .url = debianPool(QStringLiteral("p/php-imagick/php-imagick_3.7.0.orig.tar.gz")),
            .topDirectory = QStringLiteral("imagick-3.7.0"),
        },
        {
            .name = QStringLiteral("mongodb"),
            .version = QStringLiteral("1.15.0"),
            .sha256 = QStringLiteral("4aeb125f89073148de51aba0a9032fcab4e4f42beb22353104d1791beb4b9067"),
            .url =
                debianPool(QStringLiteral("p/php-mongodb/php-mongodb_1.15.0+1.11.1+1.9.2+1.7.5.orig.tar.xz")),
            .topDirectory = QStringLiteral("mongodb-1.15.0"),
        },
    };
}

PHPReleaseRecipe PHPReleaseRecipe::debianSources()
{
    PHPReleaseRecipe recipe;
    recipe.peclSources = {debianPECLSources().front()}; // APCu only
    recipe.xdebug = {
        .version = QStringLiteral("3.2.0"),
        .sha256 = QStringLiteral("775be267a997411ffc4570a2072e6461467744934238a8587d3db9b2d32c6ae2"),
        .url = debianPool(QStringLiteral("x/xdebug/xdebug_3.2.0+3.1.6+2.9.8+2.8.1+2.5.5.orig.tar.xz")),
        .topDirectory = QStringLiteral("xdebug-3.2.0"),
        .sources =
            {
                QStringLiteral("xdebug.c"),
                QStringLiteral("src/base/base.c"),
                QStringLiteral("src/base/filter.c"),
                QStringLiteral("src/lib/usefulstuff.c"),
                QStringLiteral("src/lib/compat.c"),
                QStringLiteral("src/lib/crc32.c"),
                QStringLiteral("src/lib/file.c"),
                QStringLiteral("src/lib/hash.c"),
                QStringLiteral("src/lib/headers.c"),
                QStringLiteral("src/lib/lib.c"),
                QStringLiteral("src/lib/llist.c"),
                QStringLiteral("src/lib/log.c"),
                QStringLiteral("src/lib/set.c"),
                QStringLiteral("src/lib/str.c"),
                QStringLiteral("src/lib/timing.c"),
                QStringLiteral("src/lib/var.c"),
                QStringLiteral("src/lib/var_export_html.c"),
                QStringLiteral("src/lib/var_export_line.c"),
                QStringLiteral("src/lib/var_export_text.c"),
                QStringLiteral("src/lib/var_export_xml.c"),
                QStringLiteral("src/lib/xml.c"),
                QStringLiteral("src/coverage/branch_info.c"),
                QStringLiteral("src/coverage/code_coverage.c"),
                QStringLiteral("src/debugger/com.c"),
                QStringLiteral("src/debugger/debugger.c"),
                QStringLiteral("src/debugger/handler_dbgp.c"),
                QStringLiteral("src/debugger/handlers.c"),
                QStringLiteral("src/debugger/ip_info.c"),
                QStringLiteral("src/develop/develop.c"),
                QStringLiteral("src/develop/monitor.c"),
                QStringLiteral("src/develop/php_functions.c"),
                QStringLiteral("src/develop/stack.c"),
                QStringLiteral("src/develop/superglobals.c"),
                QStringLiteral("src/gcstats/gc_stats.c"),
                QStringLiteral("src/profiler/profiler.c"),
                QStringLiteral("src/tracing/trace_computerized.c"),
                QStringLiteral("src/tracing/trace_html.c"),
                QStringLiteral("src/tracing/trace_textual.c"),
                QStringLiteral("src/tracing/tracing.c"),
            },
        // The system's clock has no nanosecond call of its own, so that macro stays out.
        .defines = {QStringLiteral("HAVE_XDEBUG"), QStringLiteral("HAVE_XDEBUG_CLOCK_GETTIME"),
                    QStringLiteral("HAVE_GETTIMEOFDAY"), QStringLiteral("HAVE_NETINET_IN_H"),
                    QStringLiteral("HAVE_POLL_H"), QStringLiteral("HAVE_SYS_POLL_H"),
                    QStringLiteral("HAVE_RES_NINIT"), QStringLiteral("HAVE_RES_NCLOSE"),
                    QStringLiteral("HAVE_XDEBUG_ZLIB"), QStringLiteral("COMPILE_DL_XDEBUG")},
    };
    recipe.libraries = {StaticLibraryRecipes::zlib(), HostedLibraryRecipes::libsodium()};
    recipe.requiredPreparedFiles = {QStringLiteral("lib/libz.a"), QStringLiteral("lib/libsodium.a"),
                                    QStringLiteral("bin/pkg-config"), QStringLiteral("bin/pkg-config-real")};
    recipe.configureArguments = [](const QString &, const QString &, const QString &output) {
        return QStringList{
            QStringLiteral("--disable-all"),
            QStringLiteral("--disable-cgi"),
            QStringLiteral("--disable-phpdbg"),
            QStringLiteral("--without-pear"),
            QStringLiteral("--enable-cli"),
            QStringLiteral("--enable-fpm"),
            QStringLiteral("--with-pic"),
            QStringLiteral("--enable-rtld-now"),
            QStringLiteral("--prefix=") + output,
            QStringLiteral("--with-config-file-path=/var/empty"),
            QStringLiteral("--with-config-file-scan-dir=/var/empty"),
            QStringLiteral("--with-zlib"),
            QStringLiteral("--enable-apcu"),
            QStringLiteral("--with-sodium=shared"),
        };
    };
    recipe.sharedModules = {QStringLiteral("sodium")};
    recipe.builtInModules = {QStringLiteral("zlib"), QStringLiteral("apcu")};
    return recipe;
}

} // namespace kiv
