#include "core/phpbuild/HostedLibraryRecipes.h"

#include <QRegularExpression>
#include <QSysInfo>

#include "core/php/PHPConfiguration.h"
#include "core/phpbuild/StaticLibraryRecipes.h"

namespace kiv::HostedLibraryRecipes {

namespace {

using ManagedPHPDependencyBuilder::LibraryRecipe;
using ManagedPHPDependencyBuilder::Package;
using ManagedPHPDependencyBuilder::Step;
using ManagedPHPDependencyBuilder::StepContext;

const QString hostedMake = QStringLiteral("/usr/bin/make");

Package hostedPackage(const char *name, const char *poolPath, const char *digest, const char *topDirectory,
                      std::int64_t maximumBytes)
{
    return {.name = QString::fromLatin1(name),
            .url = StaticLibraryRecipes::debianPool(QString::fromLatin1(poolPath)),
            .digest = QString::fromLatin1(digest),
            .topDirectory = QString::fromLatin1(topDirectory),
            .maximumBytes = maximumBytes};
}

/// Configure out of tree in `<directory>/build-<name>` for a static, position-independent library
/// only, then build and install it.
std::vector<Step> hostedConfigureSteps(const StepContext &context, const QString &name,
                                       const QStringList &flags)
{
    const QStringList configure =
        QStringList{QStringLiteral("--prefix=") + context.prefix,
                    QStringLiteral("--libdir=") + context.prefix + QStringLiteral("/lib"),
                    QStringLiteral("--enable-static"), QStringLiteral("--disable-shared"),
                    QStringLiteral("--with-pic")} +
        flags;
    return StaticLibraryRecipes::configureLibrarySteps(context, name, configure,
                                                       StaticLibraryRecipes::positionIndependent());
}

/// `first`, then the configure steps of `hostedConfigureSteps`: for source trees whose configure
/// script has to be made or mended first.
std::vector<Step> hostedConfigureStepsAfter(Step first, const StepContext &context, const QString &name,
                                            const QStringList &flags)
{
    std::vector<Step> steps{std::move(first)};
    for (Step &step : hostedConfigureSteps(context, name, flags)) {
        steps.push_back(std::move(step));
    }
    return steps;
}

/// The source trees that carry only `configure.ac` get their configure script from autoreconf.
Step hostedAutoreconf(const StepContext &context)
{
    return {QStringLiteral("/usr/bin/autoreconf"),
            // Short options: a "--install" argument would log the step as an install.
            {QStringLiteral("-i"), QStringLiteral("-f")},
            context.source,
            {}};
}

/// ICU's `icu-uc.pc` leaves the C++ runtime out of its private libraries, which only a link by
/// the C++ compiler hides; a static link by any other driver needs it named.
void addCxxRuntime(const QString &path)
{
    static const QRegularExpression privateLibraries(QStringLiteral("^Libs\\.private:.*$"),
                                                     QRegularExpression::MultilineOption);
    const QString runtime = QStringLiteral("-lstdc++");
    QString text = QString::fromUtf8(PHPConfiguration::boundedData(path));
    const QRegularExpressionMatch line = privateLibraries.match(text);
    if (!line.hasMatch()) {
        if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n'))) {
            text += QLatin1Char('\n');
        }
        text += QStringLiteral("Libs.private: ") + runtime + QLatin1Char('\n');
    } else {
        text.insert(line.capturedEnd(), QLatin1Char(' ') + runtime);
    }
    PHPConfiguration::writePrivate(text.toUtf8(), path);
}

} // namespace

LibraryRecipe liblz4()
{
    return {
        .package = hostedPackage("lz4", "l/lz4/lz4_1.9.4.orig.tar.gz",
                                 "0b0e3aa07c8c063ddf40b082bdf7e37a1562bda40a0ff5272957f3e987e0e54b",
                                 "lz4-1.9.4", 4'000'000),
        .displayName = QStringLiteral("LZ4"),
        // The library is BSD-licensed; the top-level LICENSE only points at the per-folder ones.
        .licenseFiles = {QStringLiteral("lib/LICENSE")},
        .steps =
            [](const StepContext &context) {
                const QString lib = context.source + QStringLiteral("/lib");
                const QString staticOnly = QStringLiteral("BUILD_SHARED=no");
                return std::vector<Step>{
                    {hostedMake,
                     {QStringLiteral("-j"), context.jobs, QStringLiteral("liblz4.a"), staticOnly},
                     lib,
                     StaticLibraryRecipes::positionIndependent()},
                    {hostedMake,
                     {QStringLiteral("install"), staticOnly, QStringLiteral("PREFIX=") + context.prefix},
                     lib,
                     StaticLibraryRecipes::positionIndependent()},
                };
            },
    };
}

LibraryRecipe libsodium()
{
    return {
        .package = hostedPackage("sodium", "libs/libsodium/libsodium_1.0.18.orig.tar.gz",
                                 "d59323c6b712a1519a5daf710b68f5e7fde57040845ffec53850911f10a5d4f4",
                                 "libsodium-1.0.18", 4'000'000),
        .displayName = QStringLiteral("libsodium"),
        .licenseFiles = {QStringLiteral("LICENSE")},
        .steps =
            [](const StepContext &context) {
                return hostedConfigureStepsAfter(hostedAutoreconf(context), context, QStringLiteral("sodium"),
                                                 {QStringLiteral("--disable-dependency-tracking")});
            },
    };
}

LibraryRecipe onig()
{
    return {
        .package = hostedPackage("onig", "libo/libonig/libonig_6.9.8.orig.tar.gz",
                                 "26372720bab6733c869a9eb69377f73971138dc5e3eff4a81f5ba8aea5435fb2",
                                 "oniguruma-6.9.8", 4'000'000),
        .displayName = QStringLiteral("Oniguruma"),
        .licenseFiles = {QStringLiteral("COPYING")},
        .steps =
            [](const StepContext &context) {
                return StaticLibraryRecipes::cmakeLibrarySteps(context, QStringLiteral("onig"),
                                                               {QStringLiteral("-DBUILD_TEST=OFF"),
                                                                QStringLiteral("-DINSTALL_DOCUMENTATION=OFF"),
                                                                QStringLiteral("-DINSTALL_EXAMPLES=OFF")});
            },
    };
}

LibraryRecipe sqlite()
{
    return {
        .package = hostedPackage("sqlite", "s/sqlite3/sqlite3_3.40.1.orig.tar.xz",
                                 "aaa776260ab4dc976db34aa7891819484c8676b5b2783123ebc6301e2ca5d655",
                                 "sqlite3-3.40.1", 16'000'000),
        .displayName = QStringLiteral("SQLite"),
        .licenseFiles = {QStringLiteral("LICENSE.md")},
        .steps =
            [](const StepContext &context) {
                // Only the shell uses zlib; found, it would land in the library's private link
                // flags, and a zlib outside the prefix would be linked into PHP.
                return hostedConfigureSteps(
                    context, QStringLiteral("sqlite"),
                    {QStringLiteral("--disable-tcl"), QStringLiteral("--disable-readline"),
                     QStringLiteral("--disable-editline"), QStringLiteral("ac_cv_header_zlib_h=no"),
                     QStringLiteral("ac_cv_search_deflate=no")});
            },
    };
}

LibraryRecipe brotli()
{
    return {
        .package = hostedPackage("brotli", "b/brotli/brotli_1.0.9.orig.tar.gz",
                                 "f9e8d81d0405ba66d181529af42a3354f838c939095ff99930da6aa9cdf6fe46",
                                 "brotli-1.0.9", 4'000'000),
        .displayName = QStringLiteral("Brotli"),
        .licenseFiles = {QStringLiteral("LICENSE")},
        .steps =
            [](const StepContext &context) {
                // bootstrap writes the library's version into configure.ac before autoreconf; it
                // has no interpreter line, so the shell runs it.
                return hostedConfigureStepsAfter(
                    {QStringLiteral("/bin/sh"), {QStringLiteral("bootstrap")}, context.source, {}}, context,
                    QStringLiteral("brotli"), {QStringLiteral("--disable-dependency-tracking")});
            },
    };
}

LibraryRecipe libwebp()
{
    return {
        .package = hostedPackage("webp", "libw/libwebp/libwebp_1.2.4.orig.tar.gz",
                                 "7bf5a8a28cc69bcfa8cb214f2c3095703c6b73ac5fba4d5480c205331d9494df",
                                 "libwebp-1.2.4", 8'000'000),
        .displayName = QStringLiteral("WebP"),
        .licenseFiles = {QStringLiteral("COPYING"), QStringLiteral("PATENTS")},
        .steps =
            [](const StepContext &context) {
                // The image readers only serve the example tools; without them no system image
                // library is looked for.
                return hostedConfigureSteps(
                    context, QStringLiteral("webp"),
                    {QStringLiteral("--disable-dependency-tracking"), QStringLiteral("--enable-libwebpmux"),
                     QStringLiteral("--enable-libwebpdemux"), QStringLiteral("--enable-libwebpdecoder"),
                     QStringLiteral("--disable-png"), QStringLiteral("--disable-jpeg"),
                     QStringLiteral("--disable-tiff"), QStringLiteral("--disable-gif"),
                     QStringLiteral("--disable-wic"), QStringLiteral("--disable-gl"),
                     QStringLiteral("--disable-sdl")});
            },
    };
}

LibraryRecipe gmp()
{
    return {
        .package = hostedPackage("gmp", "g/gmp/gmp_6.2.1+dfsg1.orig.tar.xz",
                                 "471b9e463e04362a0124f215afc5f0a4b99caedeeb62634c61bbc12988efa64c",
                                 "gmp-6.2.1", 4'000'000),
        .displayName = QStringLiteral("GMP"),
        // GMP is offered under the LGPL 3 or the GPL 2; its programs under the GPL 3.
        .licenseFiles = {QStringLiteral("COPYING.LESSERv3"), QStringLiteral("COPYINGv2"),
                         QStringLiteral("COPYINGv3")},
        .steps =
            [](const StepContext &context) {
                // The lexer only serves the demo calculator, which is never built; the build
                // environment names one that need not be installed.
                QStringList flags{QStringLiteral("--disable-cxx"), QStringLiteral("LEX=:")};
                // Left alone, configure picks code for the build machine's own processor, which
                // may not run on an older one.
                if (QSysInfo::currentCpuArchitecture() == QLatin1String("x86_64")) {
                    flags << QStringLiteral("--enable-fat");
                }
                // Debian's archive leaves out the manual, yet configure still writes its
                // Makefile: a stand-in that does nothing for every target takes its place.
                Step manual{
                    QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"), QStringLiteral("mkdir -p doc && printf '.DEFAULT:\\n\\t@:\\n' "
                                                          ">doc/Makefile.in")},
                    context.source,
                    {}};
                return hostedConfigureStepsAfter(std::move(manual), context, QStringLiteral("gmp"), flags);
            },
    };
}

LibraryRecipe icu()
{
    return {
        .package = hostedPackage("icu", "i/icu/icu_72.1.orig.tar.gz",
                                 "a2d2d38217092a7ed56635e34467f92f976b370e20182ad325edea6681a71d68", "icu",
                                 30'000'000),
        .displayName = QStringLiteral("ICU"),
        .licenseFiles = {QStringLiteral("LICENSE")},
        .steps =
            [](const StepContext &context) {
                const QString build = context.directory + QStringLiteral("/build-icu");
                // ICU is C++: its objects only come out position-independent (as PHP's shared
                // intl module needs them) with the flag in CXXFLAGS as well.
                EnvironmentMap flags = StaticLibraryRecipes::positionIndependent();
                flags[QStringLiteral("CXXFLAGS")] = flags.at(QStringLiteral("CFLAGS"));
                // The data is packaged into libicudata.a, so nothing is looked for at run time;
                // without dynamic loading the static flags need no -ldl.
                const QStringList configure{
                    QStringLiteral("--prefix=") + context.prefix,
                    QStringLiteral("--libdir=") + context.prefix + QStringLiteral("/lib"),
                    QStringLiteral("--enable-static"),
                    QStringLiteral("--disable-shared"),
                    QStringLiteral("--with-data-packaging=static"),
                    QStringLiteral("--disable-tests"),
                    QStringLiteral("--disable-samples"),
                    QStringLiteral("--disable-extras"),
                    QStringLiteral("--disable-icu-config"),
                    QStringLiteral("--disable-dyload"),
                };
                std::vector<Step> steps{
                    {context.source + QStringLiteral("/source/configure"), configure, build, flags},
                    {hostedMake, {QStringLiteral("-j"), context.jobs}, build, flags},
                };
                // ICU's own install also puts its tools, man pages, build fragments and
                // version links into the prefix (a prepared prefix may hold no links): only the
                // libraries with their headers and the pkg-config files are installed.
                for (const char *folder : {"common", "i18n", "io", "data"}) {
                    steps.push_back(
                        {hostedMake,
                         {QStringLiteral("-C"), QString::fromLatin1(folder), QStringLiteral("install")},
                         build,
                         flags});
                }
                steps.push_back({hostedMake, {QStringLiteral("install-pkgconfig")}, build, flags});
                const QString pkgConfig = context.prefix + QStringLiteral("/lib/pkgconfig/icu-uc.pc");
                steps.push_back({.fileWork = [pkgConfig] { addCxxRuntime(pkgConfig); }});
                return steps;
            },
    };
}

} // namespace kiv::HostedLibraryRecipes
