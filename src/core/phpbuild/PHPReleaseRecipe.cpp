#include "core/phpbuild/PHPReleaseRecipe.h"

#include "core/phpbuild/StaticLibraryRecipes.h"

namespace kiv {

namespace {

QString debianPool(const QString &path)
{
    return QStringLiteral("https://") + StaticLibraryRecipes::debianArchiveHost +
           QStringLiteral("/debian/pool/main/") + path;
}

} // namespace

std::map<QString, QString> PHPReleaseRecipe::moduleVersions(const QString &version) const
{
    std::map<QString, QString> versions;
    for (const QString &module : sharedModules) {
        versions[module] = version;
    }
    versions[QStringLiteral("xdebug")] = xdebug.version;
    return versions;
}

PHPReleaseRecipe PHPReleaseRecipe::debianSources()
{
    PHPReleaseRecipe recipe;
    recipe.peclSources = {{
        .name = QStringLiteral("apcu"),
        .version = QStringLiteral("5.1.22"),
        .sha256 = QStringLiteral("a39fc6df90d86f340891f67cc7b644f1a9a36a9dc0d276cfa4e82346589037e7"),
        .url = debianPool(QStringLiteral("p/php-apcu/php-apcu_5.1.22+4.0.11.orig.tar.xz")),
        .topDirectory = QStringLiteral("apcu-5.1.22"),
    }};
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
    recipe.libraries = {StaticLibraryRecipes::zlib()};
    recipe.requiredPreparedFiles = {QStringLiteral("lib/libz.a"), QStringLiteral("bin/pkg-config"),
                                    QStringLiteral("bin/pkg-config-real")};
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
        };
    };
    recipe.builtInModules = {QStringLiteral("zlib"), QStringLiteral("apcu")};
    return recipe;
}

} // namespace kiv
