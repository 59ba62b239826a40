#include "core/phpbuild/StaticLibraryRecipes.h"

namespace kiv::StaticLibraryRecipes {

namespace {

using ManagedPHPDependencyBuilder::LibraryRecipe;
using ManagedPHPDependencyBuilder::Step;
using ManagedPHPDependencyBuilder::StepContext;

const QString make = QStringLiteral("/usr/bin/make");

/// The programs these libraries end up in are position-independent executables and modules.
EnvironmentMap positionIndependent()
{
    return {{QStringLiteral("CFLAGS"), QStringLiteral("-O2 -fPIC")}};
}

QString debianPool(const QString &path)
{
    return QStringLiteral("https://") + debianArchiveHost + QStringLiteral("/debian/pool/main/") + path;
}

} // namespace

LibraryRecipe zlib()
{
    return {
        .package = {.name = QStringLiteral("zlib"),
                    .url = debianPool(QStringLiteral("z/zlib/zlib_1.2.13.dfsg.orig.tar.bz2")),
                    .digest =
                        QStringLiteral("71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1"),
                    .topDirectory = QStringLiteral("zlib-1.2.13.dfsg"),
                    .maximumBytes = 4'000'000},
        .displayName = QStringLiteral("zlib"),
        .licenseFiles = {QStringLiteral("LICENSE")},
        .steps =
            [](const StepContext &context) {
                // zlib's configure only builds inside its own tree.
                return std::vector<Step>{
                    {context.source + QStringLiteral("/configure"),
                     {QStringLiteral("--static"), QStringLiteral("--prefix=") + context.prefix},
                     context.source,
                     positionIndependent()},
                    {make,
                     {QStringLiteral("-j"), context.jobs, QStringLiteral("libz.a")},
                     context.source,
                     positionIndependent()},
                    {make, {QStringLiteral("install")}, context.source, positionIndependent()},
                };
            },
    };
}

LibraryRecipe zstd()
{
    return {
        .package = {.name = QStringLiteral("zstd"),
                    .url = debianPool(QStringLiteral("libz/libzstd/libzstd_1.5.4+dfsg2.orig.tar.xz")),
                    .digest =
                        QStringLiteral("8cf4bbb65e77ec348d052c8d6230eba66d435bddf64c8b5be2fcb16880c19953"),
                    .topDirectory = QStringLiteral("zstd-1.5.4"),
                    .maximumBytes = 8'000'000},
        .displayName = QStringLiteral("Zstandard"),
        .licenseFiles = {QStringLiteral("LICENSE"), QStringLiteral("COPYING")},
        .steps =
            [](const StepContext &context) {
                const QString lib = context.source + QStringLiteral("/lib");
                return std::vector<Step>{
                    {make,
                     {QStringLiteral("-j"), context.jobs, QStringLiteral("libzstd.a")},
                     lib,
                     positionIndependent()},
                    {make,
                     {QStringLiteral("install-static"), QStringLiteral("install-includes"),
                      QStringLiteral("install-pc"), QStringLiteral("PREFIX=") + context.prefix},
                     lib,
                     positionIndependent()},
                };
            },
    };
}

} // namespace kiv::StaticLibraryRecipes
