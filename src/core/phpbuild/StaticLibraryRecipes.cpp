#include "core/phpbuild/StaticLibraryRecipes.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "core/foundation/SystemError.h"

namespace kiv::StaticLibraryRecipes {

namespace {

using ManagedPHPDependencyBuilder::LibraryRecipe;
using ManagedPHPDependencyBuilder::Step;
using ManagedPHPDependencyBuilder::StepContext;

const QString make = QStringLiteral("/usr/bin/make");

const QString cmakeProgram = QStringLiteral("/usr/bin/cmake");
const QString recipeCompiler = QStringLiteral("/usr/bin/gcc");

} // namespace

EnvironmentMap positionIndependent()
{
    return {{QStringLiteral("CFLAGS"), QStringLiteral("-O2 -fPIC")}};
}

QString debianPool(const QString &path)
{
    return QStringLiteral("https://") + debianArchiveHost + QStringLiteral("/debian/pool/main/") + path;
}

void replaceLinksWithCopies(const QString &folder)
{
    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    QStringList links;
    while (entries.hasNext()) {
        const QString path = entries.next();
        if (entries.fileInfo().isSymLink()) {
            links << path;
        }
    }
    for (const QString &link : links) {
        const QString target = QFileInfo(link).canonicalFilePath();
        if (target.isEmpty() || !target.startsWith(folder + QLatin1Char('/')) ||
            !QFileInfo(target).isFile()) {
            throwSystemError(ENOENT, link);
        }
        const QString copy = link + QStringLiteral(".copy");
        if (!QFile::copy(target, copy)) {
            throwSystemError(EIO, copy);
        }
        if (::rename(QFile::encodeName(copy).constData(), QFile::encodeName(link).constData()) != 0) {
            throwSystemError(errno, link);
        }
    }
}

QString multiarchTriplet()
{
    utsname name = {};
    const QString machine =
        ::uname(&name) == 0 ? QString::fromLatin1(name.machine) : QStringLiteral("x86_64");
    return machine + QStringLiteral("-linux-gnu");
}

std::vector<Step> cmakeLibrarySteps(const StepContext &context, const QString &name, const QStringList &flags)
{
    const QString build = context.directory + QStringLiteral("/build-") + name;
    const QStringList configure =
        QStringList{QStringLiteral("-S"), context.source, QStringLiteral("-B"), build} +
        sharedCMakeArguments(context) + flags;
    return {
        {cmakeProgram, configure, context.directory, {}},
        {cmakeProgram,
         {QStringLiteral("--build"), build, QStringLiteral("-j"), context.jobs},
         context.directory,
         {}},
        {cmakeProgram, {QStringLiteral("--install"), build}, context.directory, {}},
    };
}

std::vector<Step> configureLibrarySteps(const StepContext &context, const QString &name,
                                        const QStringList &arguments, const EnvironmentMap &environment)
{
    const QString build = context.directory + QStringLiteral("/build-") + name;
    return {
        {context.source + QStringLiteral("/configure"), arguments, build, environment},
        {make, {QStringLiteral("-j"), context.jobs}, build, environment},
        {make, {QStringLiteral("install")}, build, environment},
    };
}

QStringList sharedCMakeArguments(const StepContext &context)
{
    QStringList arguments{
        QStringLiteral("-DCMAKE_INSTALL_PREFIX=") + context.prefix,
        QStringLiteral("-DCMAKE_BUILD_TYPE=Release"),
        QStringLiteral("-DCMAKE_PREFIX_PATH=") + context.prefix,
        QStringLiteral("-DCMAKE_IGNORE_PREFIX_PATH=/usr/local"),
        QStringLiteral("-DCMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH=OFF"),
        QStringLiteral("-DCMAKE_FIND_USE_CMAKE_ENVIRONMENT_PATH=OFF"),
        QStringLiteral("-DPython3_EXECUTABLE=/usr/bin/python3"),
        QStringLiteral("-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF"),
        QStringLiteral("-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF"),
        QStringLiteral("-DCMAKE_MAKE_PROGRAM=/usr/bin/make"),
        QStringLiteral("-DCMAKE_C_COMPILER=") + recipeCompiler,
        QStringLiteral("-DCMAKE_CXX_COMPILER=/usr/bin/g++"),
        QStringLiteral("-DBUILD_SHARED_LIBS=OFF"),
        // Otherwise some projects pick lib64, where PKG_CONFIG_LIBDIR never looks. Typed as a path,
        // "lib" stays relative to the prefix (untyped, CMake resolves it against the work folder).
        QStringLiteral("-DCMAKE_INSTALL_LIBDIR:PATH=lib"),
        QStringLiteral("-DCMAKE_POSITION_INDEPENDENT_CODE=ON"),
    };
    if (!context.compilerLauncher.isEmpty()) {
        arguments << QStringLiteral("-DCMAKE_C_COMPILER_LAUNCHER=") + context.compilerLauncher
                  << QStringLiteral("-DCMAKE_CXX_COMPILER_LAUNCHER=") + context.compilerLauncher;
    }
    return arguments;
}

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

LibraryRecipe bzip2()
{
    return {
        .package = {.name = QStringLiteral("bzip2"),
                    .url = debianPool(QStringLiteral("b/bzip2/bzip2_1.0.8.orig.tar.gz")),
                    .digest =
                        QStringLiteral("ab5a03176ee106d3f0fa90e381da478ddae405918153cca248e682cd0c4a2269"),
                    .topDirectory = QStringLiteral("bzip2-1.0.8"),
                    .maximumBytes = 4'000'000},
        .displayName = QStringLiteral("bzip2"),
        .licenseFiles = {QStringLiteral("LICENSE")},
        .steps =
            [](const StepContext &context) {
                // bzip2's Makefile sets its own compiler and flags, which only its command line
                // overrides; its install target would also build and install the programs.
                const QString compiler = context.compilerLauncher.isEmpty()
                                             ? recipeCompiler
                                             : context.compilerLauncher + QLatin1Char(' ') + recipeCompiler;
                const QString install = QStringLiteral("/usr/bin/install");
                return std::vector<Step>{
                    {make,
                     {QStringLiteral("-j"), context.jobs, QStringLiteral("libbz2.a"),
                      QStringLiteral("CC=") + compiler, QStringLiteral("AR=/usr/bin/ar"),
                      QStringLiteral("RANLIB=/usr/bin/ranlib"),
                      QStringLiteral("CFLAGS=-O2 -fPIC -D_FILE_OFFSET_BITS=64")},
                     context.source,
                     {}},
                    {install,
                     {QStringLiteral("-m"), QStringLiteral("0644"), QStringLiteral("libbz2.a"),
                      context.prefix + QStringLiteral("/lib/libbz2.a")},
                     context.source,
                     {}},
                    {install,
                     {QStringLiteral("-m"), QStringLiteral("0644"), QStringLiteral("bzlib.h"),
                      context.prefix + QStringLiteral("/include/bzlib.h")},
                     context.source,
                     {}},
                };
            },
    };
}

LibraryRecipe libpng()
{
    return {
        .package = {.name = QStringLiteral("png"),
                    .url = debianPool(QStringLiteral("libp/libpng1.6/libpng1.6_1.6.39.orig.tar.gz")),
                    .digest =
                        QStringLiteral("a00e9d2f2f664186e4202db9299397f851aea71b36a35e74910b8820e380d441"),
                    .topDirectory = QStringLiteral("libpng-1.6.39"),
                    .maximumBytes = 4'000'000},
        .displayName = QStringLiteral("libpng"),
        .licenseFiles = {QStringLiteral("LICENSE")},
        .steps =
            [](const StepContext &context) {
                std::vector<Step> steps = configureLibrarySteps(context, QStringLiteral("png"),
                                                                {QStringLiteral("--prefix=") + context.prefix,
                                                                 QStringLiteral("--enable-static"),
                                                                 QStringLiteral("--disable-shared")},
                                                                positionIndependent());
                // libpng installs its unversioned names (png.h, libpng.a, libpng.pc ...) as links
                // to the versioned ones; a prepared prefix holds no links, so each becomes a copy.
                steps.push_back({.folder = context.prefix,
                                 .fileWork = [prefix = context.prefix] { replaceLinksWithCopies(prefix); }});
                return steps;
            },
    };
}

LibraryRecipe jpeg()
{
    return {
        .package = {.name = QStringLiteral("jpeg"),
                    .url = debianPool(QStringLiteral("libj/libjpeg-turbo/libjpeg-turbo_2.1.5.orig.tar.gz")),
                    .digest =
                        QStringLiteral("254f3642b04e309fee775123133c6464181addc150499561020312ec61c1bf7c"),
                    .topDirectory = QStringLiteral("libjpeg-turbo-2.1.5"),
                    .maximumBytes = 10'000'000},
        .displayName = QStringLiteral("jpeg"),
        .licenseFiles = {QStringLiteral("LICENSE.md")},
        .steps =
            [](const StepContext &context) {
                const QStringList flags{
                    QStringLiteral("-DENABLE_SHARED=OFF"), QStringLiteral("-DENABLE_STATIC=ON"),
                    QStringLiteral("-DWITH_TURBOJPEG=OFF"), QStringLiteral("-DWITH_SIMD=OFF")};
                return cmakeLibrarySteps(context, QStringLiteral("jpeg"), flags);
            },
    };
}

LibraryRecipe zip()
{
    return {
        .package = {.name = QStringLiteral("zip"),
                    .url = debianPool(QStringLiteral("libz/libzip/libzip_1.7.3.orig.tar.xz")),
                    .digest =
                        QStringLiteral("a60473ffdb7b4260c08bfa19c2ccea0438edac11193c3afbbb1f17fbcf6c6132"),
                    .topDirectory = QStringLiteral("libzip-1.7.3"),
                    .maximumBytes = 4'000'000},
        .displayName = QStringLiteral("zip"),
        .licenseFiles = {QStringLiteral("LICENSE")},
        .steps =
            [](const StepContext &context) {
                // OpenSSL is this system's cryptography library. zlib and bzip2 are named by
                // archive so that the system's shared ones can never be picked up instead.
                const QStringList flags{
                    QStringLiteral("-DENABLE_GNUTLS=OFF"),
                    QStringLiteral("-DENABLE_MBEDTLS=OFF"),
                    QStringLiteral("-DENABLE_OPENSSL=ON"),
                    QStringLiteral("-DENABLE_COMMONCRYPTO=OFF"),
                    QStringLiteral("-DENABLE_BZIP2=ON"),
                    QStringLiteral("-DENABLE_LZMA=OFF"),
                    QStringLiteral("-DENABLE_ZSTD=OFF"),
                    QStringLiteral("-DBUILD_TOOLS=OFF"),
                    QStringLiteral("-DBUILD_REGRESS=OFF"),
                    QStringLiteral("-DBUILD_EXAMPLES=OFF"),
                    QStringLiteral("-DBUILD_DOC=OFF"),
                    QStringLiteral("-DZLIB_LIBRARY=") + context.prefix + QStringLiteral("/lib/libz.a"),
                    QStringLiteral("-DZLIB_INCLUDE_DIR=") + context.prefix + QStringLiteral("/include"),
                    QStringLiteral("-DBZIP2_LIBRARY_RELEASE=") + context.prefix +
                        QStringLiteral("/lib/libbz2.a"),
                    QStringLiteral("-DBZIP2_INCLUDE_DIR=") + context.prefix + QStringLiteral("/include"),
                };
                return cmakeLibrarySteps(context, QStringLiteral("zip"), flags);
            },
    };
}

LibraryRecipe freetype()
{
    return {
        .package = {.name = QStringLiteral("freetype"),
                    .url = debianPool(QStringLiteral("f/freetype/freetype_2.12.1+dfsg.orig.tar.xz")),
                    .digest =
                        QStringLiteral("7dedb6b9adf331559daea614a83b8de42a753e685ec8e1c4bdb4529eb880b0d1"),
                    .topDirectory = QStringLiteral("freetype-2.12.1"),
                    .maximumBytes = 8'000'000},
        .displayName = QStringLiteral("FreeType"),
        .licenseFiles = {QStringLiteral("LICENSE.TXT"), QStringLiteral("docs/FTL.TXT"),
                         QStringLiteral("docs/GPLv2.TXT")},
        .steps =
            [](const StepContext &context) {
                return configureLibrarySteps(
                    context, QStringLiteral("freetype"),
                    {QStringLiteral("--prefix=") + context.prefix, QStringLiteral("--enable-static"),
                     QStringLiteral("--disable-shared"), QStringLiteral("--with-harfbuzz=no"),
                     QStringLiteral("--with-brotli=no"), QStringLiteral("--with-bzip2=yes"),
                     QStringLiteral("--with-zlib=yes"), QStringLiteral("--with-png=yes")},
                    positionIndependent());
            },
    };
}

} // namespace kiv::StaticLibraryRecipes
