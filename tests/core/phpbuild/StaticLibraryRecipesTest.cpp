#include "core/phpbuild/StaticLibraryRecipes.h"

#include <system_error>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/phpbuild/BuildStepRunner.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using ManagedPHPDependencyBuilder::LibraryRecipe;
using ManagedPHPDependencyBuilder::Step;
using ManagedPHPDependencyBuilder::StepContext;

TEST(StaticLibraryRecipes, BuildsCMakeLibrariesOutOfTreeFromTheWorkFolderAgainstThePrefix)
{
    const StepContext context{.prefix = QStringLiteral("/w/libraries/prefix"),
                              .source = QStringLiteral("/w/libraries/source-x/x-1.0"),
                              .directory = QStringLiteral("/w/libraries"),
                              .jobs = QStringLiteral("4"),
                              .compilerLauncher = {}};
    struct Case
    {
        LibraryRecipe recipe;
        const char *build;
    };
    const Case cases[] = {{StaticLibraryRecipes::jpeg(), "/w/libraries/build-jpeg"},
                          {StaticLibraryRecipes::zip(), "/w/libraries/build-zip"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.build);
        const std::vector<Step> steps = c.recipe.steps(context);
        ASSERT_EQ(steps.size(), 3U);
        const QString build = QString::fromLatin1(c.build);
        const QStringList labels{QStringLiteral("configure"), QStringLiteral("build"),
                                 QStringLiteral("install")};
        for (std::size_t index = 0; index < steps.size(); ++index) {
            // Run in the work folder, the steps are logged as libraries-cmake-<label>.
            EXPECT_EQ(steps[index].folder, context.directory);
            EXPECT_EQ(steps[index].program, QStringLiteral("/usr/bin/cmake"));
            EXPECT_EQ(BuildStepRunner::libraryStepLabel(steps[index].arguments), labels[int(index)]);
            EXPECT_TRUE(steps[index].extra.empty());
        }
        EXPECT_EQ(steps[0].arguments.mid(0, 4),
                  (QStringList{QStringLiteral("-S"), context.source, QStringLiteral("-B"), build}));
        EXPECT_EQ(steps[1].arguments,
                  (QStringList{QStringLiteral("--build"), build, QStringLiteral("-j"), QStringLiteral("4")}));
        EXPECT_EQ(steps[2].arguments, (QStringList{QStringLiteral("--install"), build}));
        EXPECT_TRUE(steps[0].arguments.contains(QStringLiteral("-DBUILD_SHARED_LIBS=OFF")));
        EXPECT_FALSE(steps[0].arguments.join(QLatin1Char(' ')).contains(QLatin1String("LAUNCHER")));
    }

    // zlib and bzip2 are named by archive, so no shared system copy can stand in for them.
    const QStringList zip = StaticLibraryRecipes::zip().steps(context).front().arguments;
    EXPECT_TRUE(zip.contains(QStringLiteral("-DZLIB_LIBRARY=/w/libraries/prefix/lib/libz.a")));
    EXPECT_TRUE(zip.contains(QStringLiteral("-DBZIP2_LIBRARY_RELEASE=/w/libraries/prefix/lib/libbz2.a")));

    StepContext cached = context;
    cached.compilerLauncher = QStringLiteral("/usr/bin/ccache");
    const QStringList shared = StaticLibraryRecipes::sharedCMakeArguments(cached);
    EXPECT_TRUE(shared.contains(QStringLiteral("-DCMAKE_C_COMPILER_LAUNCHER=/usr/bin/ccache")));
    EXPECT_TRUE(shared.contains(QStringLiteral("-DCMAKE_CXX_COMPILER_LAUNCHER=/usr/bin/ccache")));
}

/// libpng installs its unversioned names as links; a prepared prefix holds copies instead.
TEST(StaticLibraryRecipes, ReplacesLinksInsideThePrefixByCopiesAndRefusesOthers)
{
    QTemporaryDir work;
    const QString prefix = work.filePath(QStringLiteral("prefix"));
    test::writeFile(prefix + QStringLiteral("/include/libpng16/png.h"), "header");
    test::writeFile(prefix + QStringLiteral("/lib/pkgconfig/libpng16.pc"), "Name: libpng");
    ASSERT_TRUE(QFile::link(QStringLiteral("libpng16/png.h"), prefix + QStringLiteral("/include/png.h")));
    ASSERT_TRUE(
        QFile::link(QStringLiteral("libpng16.pc"), prefix + QStringLiteral("/lib/pkgconfig/libpng.pc")));
    StaticLibraryRecipes::replaceLinksWithCopies(prefix);
    for (const char *copy : {"/include/png.h", "/lib/pkgconfig/libpng.pc"}) {
        const QFileInfo info(prefix + QLatin1String(copy));
        EXPECT_TRUE(info.isFile() && !info.isSymLink()) << copy;
    }
    QFile header(prefix + QStringLiteral("/include/png.h"));
    ASSERT_TRUE(header.open(QIODevice::ReadOnly));
    EXPECT_EQ(header.readAll(), QByteArray("header"));

    test::writeFile(work.filePath(QStringLiteral("outside.h")), "elsewhere");
    const QString leadingOut = prefix + QStringLiteral("/include/outside.h");
    ASSERT_TRUE(QFile::link(work.filePath(QStringLiteral("outside.h")), leadingOut));
    EXPECT_THROW(StaticLibraryRecipes::replaceLinksWithCopies(prefix), std::system_error);
    EXPECT_TRUE(QFileInfo(leadingOut).isSymLink()) << "a link leading out is refused, not copied";
    QFile::remove(leadingOut);
    ASSERT_TRUE(QFile::link(QStringLiteral("missing.h"), prefix + QStringLiteral("/include/dangling.h")));
    EXPECT_THROW(StaticLibraryRecipes::replaceLinksWithCopies(prefix), std::system_error);
}

} // namespace
} // namespace kiv
