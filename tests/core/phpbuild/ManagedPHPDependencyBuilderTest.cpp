#include "core/phpbuild/ManagedPHPDependencyBuilder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "BuildSourceOrigin.h"
#include "FixturePrefix.h"
#include "RealLibraryPrefix.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPConfiguration.h"
#include "core/phpbuild/BuildStepRunner.h"
#include "core/phpbuild/CompilerEnvironment.h"
#include "core/phpbuild/PreparedLibraryReuse.h"
#include "core/phpbuild/StaticLibraryRecipes.h"
#include "platform/host/HostPlatform.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using test::BuildSourceOrigin;

using test::failure;

QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(LibraryStepRunner, LabelsNumbersAndLogsEachStep)
{
    struct Case
    {
        QStringList arguments;
        const char *label;
    };
    const Case cases[] = {
        {{QStringLiteral("-S"), QStringLiteral("src")}, "configure"},
        {{QStringLiteral("--build"), QStringLiteral(".")}, "build"},
        {{QStringLiteral("--install"), QStringLiteral(".")}, "install"},
        {{QStringLiteral("install")}, "install"},
        {{QStringLiteral("install-static"), QStringLiteral("install-includes"), QStringLiteral("install-pc"),
          QStringLiteral("PREFIX=/p")},
         "compile"},
        {{}, "compile"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(BuildStepRunner::libraryStepLabel(c.arguments), QString::fromLatin1(c.label));
    }

    QTemporaryDir work;
    const QString folder = work.filePath(QStringLiteral("build-zlib"));
    QDir().mkpath(folder);
    BuildStepRunner::LibraryStepRunner runner(work.path(),
                                              {{QStringLiteral("LIBS"), QStringLiteral("-lbase")}});
    const QStringList quiet{QStringLiteral("-c"), QStringLiteral("true")};
    syncWait(runner.run(QStringLiteral("/bin/sh"), quiet, folder, {}, {}));
    EXPECT_EQ(read(work.filePath(QStringLiteral("logs/001-build-zlib-sh-compile.log"))), "\n")
        << "the log holds both streams even when both are empty";

    const QString loud =
        QStringLiteral("printf '%s' \"$LIBS\"; head -c 7000 /dev/zero | tr '\\0' x >&2; exit 2");
    const QStringList failing{QStringLiteral("-c"), loud, QStringLiteral("install")};
    const QString message = failure([&] {
        syncWait(runner.run(QStringLiteral("/bin/sh"), failing, folder,
                            {{QStringLiteral("LIBS"), QStringLiteral("-lstep")}}, {}));
    });
    EXPECT_TRUE(
        message.startsWith(QStringLiteral("PHP library preparation failed during build-zlib-sh-install.\n")));
    EXPECT_EQ(message.size(),
              QStringLiteral("PHP library preparation failed during build-zlib-sh-install.\n").size() +
                  6'000);
    const QByteArray log = read(work.filePath(QStringLiteral("logs/002-build-zlib-sh-install.log")));
    EXPECT_TRUE(log.startsWith("-lstep\n")) << "an extra variable wins for its own step";
    EXPECT_EQ(log.size(), 7 + 7'000);
    EXPECT_EQ(runner.environment().at(QStringLiteral("LIBS")), QStringLiteral("-lbase"));
}

TEST(BuildStepRunner, LogsWhyAStepsProgramCouldNotRun)
{
    QTemporaryDir work;
    const QString folder = work.filePath(QStringLiteral("build-zlib"));
    QDir().mkpath(folder);
    const QString missing = work.filePath(QStringLiteral("missing"));

    const QString prefix = QStringLiteral("PHP preparation failed during m4-configure: ");
    const QString message = failure([&] {
        syncWait(BuildStepRunner::command(missing, {}, folder, {}, work.path(),
                                          QStringLiteral("m4-configure"), 60, {}));
    });
    ASSERT_TRUE(message.startsWith(prefix)) << message.toStdString();
    const QString reason = message.mid(prefix.size());
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_EQ(read(work.filePath(QStringLiteral("logs/m4-configure.log"))), reason.toUtf8());

    BuildStepRunner::LibraryStepRunner runner(work.path(), {});
    QString own;
    try {
        syncWait(runner.run(missing, {}, folder, {}, {}));
    } catch (const std::exception &error) {
        own = describeError(error);
    }
    EXPECT_FALSE(own.isEmpty());
    EXPECT_FALSE(own.startsWith(QStringLiteral("PHP library preparation")))
        << "the runner's own error passes on";
    EXPECT_EQ(read(work.filePath(QStringLiteral("logs/001-build-zlib-missing-compile.log"))),
              (QStringLiteral("build-zlib-missing-compile: ") + own + QLatin1Char('\n')).toUtf8());
}

TEST(ManagedPHPDependencyBuilder, RemovesEverySharedLibraryAndOnlyThose)
{
    QTemporaryDir prefix;
    for (const char *name : {"lib/libz.so", "lib/libz.so.1", "lib/libz.so.1.2.13", "lib/sub/libx.so.2",
                             "lib/libz.a", "lib/libz.SO", "lib/pkgconfig/zlib.pc", "lib/libso.txt"}) {
        const QString path = prefix.filePath(QString::fromLatin1(name));
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QFile::link(QStringLiteral("libz.so.1"), prefix.filePath(QStringLiteral("lib/libzlink.so"))));
    ManagedPHPDependencyBuilder::removeDynamicLibraries(prefix.path());
    QStringList left;
    QDirIterator entries(prefix.path(), QDir::Files | QDir::System | QDir::Hidden,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        left << QDir(prefix.path()).relativeFilePath(entries.next());
    }
    left.sort();
    EXPECT_EQ(left, (QStringList{QStringLiteral("lib/libso.txt"), QStringLiteral("lib/libz.SO"),
                                 QStringLiteral("lib/libz.a"), QStringLiteral("lib/pkgconfig/zlib.pc")}));
    EXPECT_EQ(ManagedPHPDependencyBuilder::pkgConfigWrapper(QStringLiteral("/w/it's")),
              QStringLiteral("#!/bin/sh\nexec '/w/it'\\''s/bin/pkg-config-real' --static \"$@\"\n"));
}

TEST(ManagedPHPDependencyBuilder, RefusesAWorkFolderWithWhiteSpace)
{
    QTemporaryDir root;
    for (const QString &name : {QStringLiteral("a b"), QStringLiteral("a\tb"), QStringLiteral("a\nb")}) {
        const QString directory = root.filePath(name);
        EXPECT_EQ(failure([&] {
                      syncWait(ManagedPHPDependencyBuilder::prepare(
                          directory, {}, false, {.root = root.path()}, {}, [](const QString &) {}, {}));
                  }),
                  QStringLiteral("The PHP build directory must not contain spaces."));
        EXPECT_FALSE(QFileInfo::exists(directory));
    }
}

TEST(ManagedPHPDependencyBuilder, CompletesTheEnvironmentWithTheFlagsOfWhatThePrefixHolds)
{
    QTemporaryDir work;
    const QString prefix = work.filePath(QStringLiteral("prefix"));
    test::FixturePrefix::installPkgConfig(prefix);
    EnvironmentMap base = CompilerEnvironment::entries(QStringLiteral("/"), {});
    ManagedPHPDependencyBuilder::pointAtPrefix(base, prefix);
    base[QStringLiteral("FFI_LIBS")] = QStringLiteral("-linherited");
    const auto complete = [&](const EnvironmentMap &environment) {
        return syncWait(ManagedPHPDependencyBuilder::completeEnvironment(environment, prefix, {}));
    };

    // Without the libraries' pkg-config files nothing is asked (the query itself would fail).
    const EnvironmentMap small = complete(base);
    for (const char *name : {"CURL_CFLAGS", "CURL_LIBS", "PGSQL_CFLAGS", "PGSQL_LIBS"}) {
        EXPECT_EQ(small.count(QString::fromLatin1(name)), 0U) << name;
    }
    EXPECT_EQ(small.at(QStringLiteral("LIBXML_CFLAGS")), QStringLiteral("-I/usr/include/libxml2"));
    EXPECT_EQ(small.at(QStringLiteral("LIBXML_LIBS")), QStringLiteral("-lxml2"));
    EXPECT_EQ(small.at(QStringLiteral("FFI_LIBS")), QStringLiteral("-lffi")) << "the system's values win";
    EXPECT_EQ(small.at(QStringLiteral("CPPFLAGS")), base.at(QStringLiteral("CPPFLAGS")));

    test::FixturePrefix::writeClientMetadata(prefix);
    const EnvironmentMap full = complete(base);
    EXPECT_EQ(full.at(QStringLiteral("CURL_CFLAGS")),
              QStringLiteral("-I") + prefix + QStringLiteral("/include/curl"));
    EXPECT_EQ(full.at(QStringLiteral("CURL_LIBS")),
              QStringLiteral("-L") + prefix + QStringLiteral("/lib -lcurl -lz"));
    EXPECT_EQ(full.at(QStringLiteral("PGSQL_LIBS")),
              QStringLiteral("-L") + prefix +
                  QStringLiteral("/lib -lpq -lpgcommon_shlib -lpgport_shlib -lm"));
    EXPECT_EQ(full.at(QStringLiteral("PGSQL_CFLAGS")), full.at(QStringLiteral("CPPFLAGS")));

    // Paths below another system root, with or without its closing slash.
    for (const QString &sdk : {QStringLiteral("/sdk"), QStringLiteral("/sdk/")}) {
        EnvironmentMap other = base;
        other[QStringLiteral("SDKROOT")] = sdk;
        const EnvironmentMap below = complete(other);
        EXPECT_EQ(below.at(QStringLiteral("LIBXML_CFLAGS")), QStringLiteral("-I/sdk/usr/include/libxml2"));
        EXPECT_EQ(below.at(QStringLiteral("EDIT_CFLAGS")), QStringLiteral("-I/sdk/usr/include"));
    }

    EnvironmentMap rootless = base;
    rootless.erase(QStringLiteral("SDKROOT"));
    EXPECT_EQ(failure([&] { complete(rootless); }),
              QStringLiteral("The PHP library build environment does not name its system root."));
    PHPConfiguration::writePrivate("Name: libpq\nDescription: x\nVersion: 1\nRequires: libmissing\n",
                                   prefix + QStringLiteral("/lib/pkgconfig/libpq.pc"));
    EXPECT_TRUE(failure([&] { complete(base); }).contains(QLatin1String("libmissing")))
        << "a failed query reports what pkg-config said";
}

TEST(ManagedPHPDependencyBuilder, HandsOverTheCompletedEnvironmentWithoutAnyStepsOwnVariables)
{
    BuildSourceOrigin sources;
    if (!sources.ok()) {
        GTEST_SKIP() << sources.problem().toStdString();
    }
    QTemporaryDir work;
    // zlib's archive with steps that only install the two pkg-config files and check that the
    // step's own variables reach its program.
    ManagedPHPDependencyBuilder::LibraryRecipe recipe = StaticLibraryRecipes::zlib();
    recipe.licenseFiles = {};
    recipe.steps = [](const ManagedPHPDependencyBuilder::StepContext &context) {
        return std::vector<ManagedPHPDependencyBuilder::Step>{
            {.fileWork = [prefix = context.prefix] { test::FixturePrefix::writeClientMetadata(prefix); }},
            {QStringLiteral("/bin/sh"),
             {QStringLiteral("-c"), QStringLiteral("test \"$LIBS\" = -lstep")},
             context.directory + QStringLiteral("/build-fixture"),
             {{QStringLiteral("LIBS"), QStringLiteral("-lstep")},
              {QStringLiteral("ac_cv_func_pipe2"), QStringLiteral("no")}}},
        };
    };
    const ManagedPHPDependencyBuilder::Prepared prepared = syncWait(ManagedPHPDependencyBuilder::prepare(
        work.filePath(QStringLiteral("libraries")), {recipe}, false,
        sources.downloads(work.filePath(QStringLiteral("state"))), {}, [](const QString &) {}, {}));
    const EnvironmentMap &environment = prepared.environment;
    EXPECT_EQ(environment.at(QStringLiteral("PKG_CONFIG")), prepared.pkgConfig);
    EXPECT_EQ(prepared.pkgConfig, prepared.prefix + QStringLiteral("/bin/pkg-config"));
    // pkg-config's answers end in a line feed; the values do not.
    EXPECT_EQ(environment.at(QStringLiteral("CURL_CFLAGS")),
              QStringLiteral("-I") + prepared.prefix + QStringLiteral("/include/curl"));
    EXPECT_EQ(environment.at(QStringLiteral("PGSQL_LIBS")),
              QStringLiteral("-L") + prepared.prefix +
                  QStringLiteral("/lib -lpq -lpgcommon_shlib -lpgport_shlib -lm"));
    EXPECT_EQ(environment.at(QStringLiteral("LIBS")), QString()) << "the compiler environment's empty value";
    EXPECT_EQ(environment.count(QStringLiteral("ac_cv_func_pipe2")), 0U);
}

/// One real static zlib prefix, prepared once for the tests that read it.
class StaticPrefix : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_sources = new BuildSourceOrigin;
        if (!s_sources->ok()) {
            return;
        }
        s_work = new QTemporaryDir;
        const QString directory = s_work->filePath(QStringLiteral("libraries"));
        try {
            s_prepared = syncWait(ManagedPHPDependencyBuilder::prepare(
                directory, {StaticLibraryRecipes::zlib()}, false,
                s_sources->downloads(s_work->filePath(QStringLiteral("state"))), {},
                [](const QString &line) { s_progress << line; }, {}));
        } catch (const std::exception &error) {
            s_failure = QString::fromUtf8(error.what());
        }
    }
    static void TearDownTestSuite()
    {
        delete s_work;
        delete s_sources;
    }
    void SetUp() override
    {
        if (!s_sources->ok()) {
            GTEST_SKIP() << s_sources->problem().toStdString();
        }
        ASSERT_EQ(s_failure, QString());
    }

    static inline BuildSourceOrigin *s_sources = nullptr;
    static inline QTemporaryDir *s_work = nullptr;
    static inline ManagedPHPDependencyBuilder::Prepared s_prepared;
    static inline QStringList s_progress;
    static inline QString s_failure;
};

TEST_F(StaticPrefix, HoldsOnlyStaticArchivesBehindAStaticPkgConfig)
{
    const QString prefix = s_prepared.prefix;
    QDirIterator entries(prefix, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
    QStringList libraries;
    while (entries.hasNext()) {
        const QString name = QFileInfo(entries.next()).fileName();
        EXPECT_FALSE(name.contains(QLatin1String(".so"))) << name.toStdString();
        if (name.startsWith(QLatin1String("lib")) && !name.endsWith(QLatin1String(".pc"))) {
            libraries << name;
        }
    }
    EXPECT_EQ(libraries, QStringList{QStringLiteral("libz.a")});
    EXPECT_EQ(read(s_prepared.pkgConfig), ManagedPHPDependencyBuilder::pkgConfigWrapper(prefix).toUtf8());

    QProcess pkgConfig;
    QProcessEnvironment environment;
    for (const auto &[key, value] : s_prepared.environment) {
        environment.insert(key, value);
    }
    pkgConfig.setProcessEnvironment(environment);
    pkgConfig.start(s_prepared.pkgConfig, {QStringLiteral("--libs"), QStringLiteral("zlib")});
    ASSERT_TRUE(pkgConfig.waitForFinished(30'000));
    EXPECT_EQ(QString::fromUtf8(pkgConfig.readAllStandardOutput()).trimmed(),
              QStringLiteral("-L") + prefix + QStringLiteral("/lib -lz"));
    EXPECT_EQ(s_prepared.environment.at(QStringLiteral("PKG_CONFIG_LIBDIR")),
              prefix + QStringLiteral("/lib/pkgconfig"));
    EXPECT_EQ(s_prepared.environment.at(QStringLiteral("CPPFLAGS")),
              QStringLiteral("-I") + prefix + QStringLiteral("/include"));

    const QDir logs(s_work->filePath(QStringLiteral("libraries/logs")));
    EXPECT_EQ(logs.entryList(QDir::Files, QDir::Name),
              (QStringList{QStringLiteral("001-zlib-1.2.13.dfsg-configure-compile.log"),
                           QStringLiteral("002-zlib-1.2.13.dfsg-make-compile.log"),
                           QStringLiteral("003-zlib-1.2.13.dfsg-make-install.log")}));
    EXPECT_TRUE(QFileInfo::exists(prefix + QStringLiteral("/source-licenses/zlib/LICENSE")));
    EXPECT_EQ(s_progress, (QStringList{QStringLiteral("Downloading PHP build sources: zlib\u2026"),
                                       QStringLiteral("Building PHP library: zlib\u2026")}));
}

TEST_F(StaticPrefix, IsReusedOnlyWhileEveryFileMatchesItsInventory)
{
    const QString architecture = HostPlatform::current().architecture;
    PHPConfiguration::writePrivate(PreparedLibraryReuse::inventoryOf(s_prepared.prefix, architecture),
                                   s_prepared.prefix + QLatin1Char('/') +
                                       PreparedLibraryReuse::inventoryName);
    const QStringList required{QStringLiteral("lib/libz.a"), QStringLiteral("bin/pkg-config"),
                               QStringLiteral("bin/pkg-config-real")};
    QTemporaryDir target;
    const auto reuse = [&](const QString &name) {
        return syncWait(
            PreparedLibraryReuse::reuseLibraries(s_prepared.prefix, target.filePath(name), required, {}, {}));
    };

    const ManagedPHPDependencyBuilder::Prepared reused = reuse(QStringLiteral("first"));
    EXPECT_EQ(reused.prefix, target.filePath(QStringLiteral("first/prefix")));
    EXPECT_EQ(
        read(reused.prefix + QStringLiteral("/lib/pkgconfig/zlib.pc")).contains(s_prepared.prefix.toUtf8()),
        false)
        << "the copy's metadata names the copy";
    EXPECT_EQ(read(reused.prefix + QStringLiteral("/source-licenses/kiv-reused-libraries.json")),
              read(s_prepared.prefix + QLatin1Char('/') + PreparedLibraryReuse::inventoryName));
    EXPECT_EQ(failure([&] { reuse(QStringLiteral("first")); }),
              QStringLiteral("Use a new space-free directory when reusing PHP libraries."));

    // One flipped byte in a library names that file.
    const QString library = s_prepared.prefix + QStringLiteral("/lib/libz.a");
    QByteArray bytes = read(library);
    bytes[100] = char(bytes[100] ^ 0x01);
    PHPConfiguration::writePrivate(bytes, library);
    EXPECT_EQ(failure([&] { reuse(QStringLiteral("second")); }),
              QStringLiteral("A prepared PHP library failed its file checksum: lib/libz.a"));
    bytes[100] = char(bytes[100] ^ 0x01);
    PHPConfiguration::writePrivate(bytes, library);

    const QString extra = s_prepared.prefix + QStringLiteral("/lib/extra.a");
    PHPConfiguration::writePrivate("x", extra);
    EXPECT_EQ(failure([&] { reuse(QStringLiteral("third")); }),
              QStringLiteral("A prepared PHP library failed its file checksum: lib/extra.a"));
    QFile::remove(extra);
    EXPECT_EQ(failure([&] {
                  syncWait(PreparedLibraryReuse::reuseLibraries(s_prepared.prefix,
                                                                target.filePath(QStringLiteral("fourth")),
                                                                {QStringLiteral("lib/libcurl.a")}, {}, {}));
              }),
              QStringLiteral("The prepared PHP libraries are incomplete or contain unlisted files."));
    EXPECT_FALSE(QFileInfo::exists(target.filePath(QStringLiteral("second"))))
        << "nothing is copied before the checks pass";
}

/// The image and compression libraries built for real into one prefix, each from its pinned
/// archive, in the order their dependencies need.
class ImageLibraryPrefix : public test::RealLibraryPrefixSuite<ImageLibraryPrefix>
{
public:
    // About 2.5 minutes on eight cores, more on a CI machine.
    static std::vector<ManagedPHPDependencyBuilder::LibraryRecipe> recipes()
    {
        return test::imageLibraryRecipes();
    }
    static QString libraries() { return QStringLiteral("the image libraries"); }
};

TEST_F(ImageLibraryPrefix, HoldsEachLibraryStaticWithHeadersLicencesAndStaticFlags)
{
    const QString prefix = s_prefix->prefix();
    const QStringList archives = s_prefix->staticArchives();
    EXPECT_EQ(archives, (QStringList{QStringLiteral("libbz2.a"), QStringLiteral("libfreetype.a"),
                                     QStringLiteral("libjpeg.a"), QStringLiteral("libpng.a"),
                                     QStringLiteral("libpng16.a"), QStringLiteral("libz.a"),
                                     QStringLiteral("libzip.a"), QStringLiteral("libzstd.a")}));

    struct Case
    {
        const char *header;
        const char *licence;
        const char *package; ///< its pkg-config name, or none
        QStringList staticFlags;
    };
    const Case cases[] = {
        {"bzlib.h", "bzip2/LICENSE", nullptr, {}},
        {"png.h",
         "png/LICENSE",
         "libpng",
         {QStringLiteral("-lpng16"), QStringLiteral("-lz"), QStringLiteral("-lm")}},
        {"jpeglib.h", "jpeg/LICENSE.md", "libjpeg", {QStringLiteral("-ljpeg")}},
        {"zstd.h", "zstd/LICENSE", "libzstd", {QStringLiteral("-lzstd")}},
        {"zip.h",
         "zip/LICENSE",
         "libzip",
         {QStringLiteral("-lzip"), QStringLiteral("-lbz2"), QStringLiteral("-lz"),
          QStringLiteral("-lcrypto")}},
        {"freetype2/ft2build.h",
         "freetype/FTL.TXT",
         "freetype2",
         {QStringLiteral("-lfreetype"), QStringLiteral("-lbz2"), QStringLiteral("-lpng16"),
          QStringLiteral("-lz"), QStringLiteral("-lm")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_TRUE(QFileInfo::exists(prefix + QStringLiteral("/include/") + QString::fromLatin1(c.header)));
        EXPECT_TRUE(
            QFileInfo::exists(prefix + QStringLiteral("/source-licenses/") + QString::fromLatin1(c.licence)));
        if (c.package == nullptr) {
            continue;
        }
        // Private flags (libpng's -lz and -lm, libzip's -lbz2 and -lcrypto) only come with static answers.
        const QStringList flags =
            s_prefix->pkgConfig({QStringLiteral("--libs"), QString::fromLatin1(c.package)});
        EXPECT_EQ(flags.value(0), QStringLiteral("-L") + prefix + QStringLiteral("/lib"));
        for (const QString &flag : c.staticFlags) {
            EXPECT_TRUE(flags.contains(flag))
                << flag.toStdString() << " in " << flags.join(QLatin1Char(' ')).toStdString();
        }
    }
    for (const char *name : {"jpeg", "zip", "FreeType"}) {
        EXPECT_TRUE(s_prefix->progress().contains(QStringLiteral("Building PHP library: ") +
                                                  QString::fromLatin1(name) + QStringLiteral("\u2026")))
            << name;
    }
}

TEST_F(ImageLibraryPrefix, LinksAProgramThatNeedsNoLibraryOfThePrefixAtRunTime)
{
    const QStringList packages{QStringLiteral("libjpeg"), QStringLiteral("libpng"), QStringLiteral("libzip"),
                               QStringLiteral("freetype2"), QStringLiteral("libzstd")};
    const QString program = s_prefix->buildProbe(R"(#include <stdio.h>
#include <bzlib.h>
#include <jpeglib.h>
#include <png.h>
#include <zip.h>
#include <zstd.h>
#include <ft2build.h>
#include FT_FREETYPE_H
int main(void)
{
    struct jpeg_error_mgr errors;
    FT_Library freetype;
    int zipError = 0;
    if (jpeg_std_error(&errors) != &errors || FT_Init_FreeType(&freetype) != 0) {
        return 1;
    }
    FT_Done_FreeType(freetype);
    if (zip_open("missing.zip", ZIP_RDONLY, &zipError) != NULL || zipError != ZIP_ER_NOENT) {
        return 2;
    }
    printf("%s %s %s\n", png_get_libpng_ver(NULL), ZSTD_versionString(), BZ2_bzlibVersion());
    return 0;
}
)",
                                                 packages);
    EXPECT_TRUE(s_prefix->output(program, {}).startsWith(QStringLiteral("1.6.39 1.5.4 1.0.8")));
    const QString linked = s_prefix->output(QStringLiteral("/usr/bin/ldd"), {program});
    EXPECT_FALSE(linked.contains(s_prefix->prefix())) << linked.toStdString();
    EXPECT_TRUE(linked.contains(QLatin1String("libc.so"))) << "ldd read the program";
}

} // namespace
} // namespace kiv
