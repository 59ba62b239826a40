#include "core/phpbuild/ManagedPHPRelease.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "BuildSourceOrigin.h"
#include "RealReleaseBuild.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPConfiguration.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using test::BuildSourceOrigin;

using test::failure;

void writeExecutable(const QString &path, const QByteArray &text)
{
    PHPConfiguration::writePrivate(text, path);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST(ManagedPHPRelease, RefusesVersionsAndFoldersBeforeCreatingAnything)
{
    QTemporaryDir root;
    const QString output = root.filePath(QStringLiteral("release"));
    const auto build = [&](const QString &version, const QString &workspace, const QString &target) {
        return failure([&] {
            syncWait(ManagedPHPRelease::build(version, {workspace}, target, QStringLiteral("/usr/bin/php8.2"),
                                              {}, {}, [](const QString &) {}, {}));
        });
    };
    const QString versionMessage = QStringLiteral(
        "Release builds support exact PHP 8.2\u20138.6 versions, including reviewed PHP 8.6 previews.");
    const QString folderMessage =
        QStringLiteral("Use a space-free build directory and a new output directory.");
    EXPECT_EQ(build(QStringLiteral("8.1.30"), root.filePath(QStringLiteral("w")), output), versionMessage);
    EXPECT_EQ(build(QStringLiteral("8.5.0RC1"), root.filePath(QStringLiteral("w")), output), versionMessage);
    EXPECT_EQ(build(QStringLiteral("8.2.32"), root.filePath(QStringLiteral("a b")), output), folderMessage);
    EXPECT_EQ(build(QStringLiteral("8.2.32"), root.filePath(QStringLiteral("a\tb")), output), folderMessage);
    QDir().mkpath(output);
    EXPECT_EQ(build(QStringLiteral("8.2.32"), root.filePath(QStringLiteral("w")), output), folderMessage);
    EXPECT_FALSE(QFileInfo::exists(root.filePath(QStringLiteral("w"))));
}

// An empty folder appears at the output while the release is built: staging leaves it alone.
TEST(ManagedPHPRelease, StagingNeverReplacesWhatAppearedAtTheOutput)
{
    QTemporaryDir root;
    writeExecutable(root.filePath(QStringLiteral("php")), "#!/bin/sh\n");
    writeExecutable(root.filePath(QStringLiteral("php-fpm")), "#!/bin/sh\n");
    ASSERT_TRUE(QDir().mkpath(root.filePath(QStringLiteral("licenses"))));
    ASSERT_TRUE(QDir().mkpath(root.filePath(QStringLiteral("web-ui"))));
    PHPConfiguration::writePrivate("licence", root.filePath(QStringLiteral("licenses/PHP.txt")));
    const PHPBundleBuild::Bundle bundle{.php = root.filePath(QStringLiteral("php")),
                                        .fpm = root.filePath(QStringLiteral("php-fpm")),
                                        .modules = {},
                                        .spxAssets = root.filePath(QStringLiteral("web-ui")),
                                        .licenses = root.filePath(QStringLiteral("licenses"))};
    const QString output = root.filePath(QStringLiteral("release"));
    ASSERT_TRUE(QDir().mkpath(output));
    EXPECT_EQ(failure([&] { ManagedPHPRelease::stage(bundle, output); }),
              QStringLiteral("The release output already exists."));
    EXPECT_TRUE(QDir(output).isEmpty());
    EXPECT_TRUE(
        QDir(root.path()).entryList({QStringLiteral(".stage-*")}, QDir::AllEntries | QDir::Hidden).isEmpty());

    ASSERT_TRUE(QDir().rmdir(output));
    ManagedPHPRelease::stage(bundle, output);
    EXPECT_TRUE(QFileInfo(output + QStringLiteral("/bin/php-fpm")).isExecutable());
}

TEST(ManagedPHPRelease, ChecksTheDeclaredProfile)
{
    QTemporaryDir release;
    const QString licenses = release.filePath(QStringLiteral("licenses"));
    QDir().mkpath(licenses);
    const QString mismatch =
        QStringLiteral("PHP's declared extension profile does not match the reviewed release contract.");
    EXPECT_EQ(failure([&] { ManagedPHPRelease::validateProfile(release.path(), QStringLiteral("8.2.32")); }),
              QString())
        << "a stable release may lack the file";
    EXPECT_THROW(ManagedPHPRelease::validateProfile(release.path(), QStringLiteral("8.6.0alpha1")),
                 std::system_error);

    const QByteArray good =
        R"({"id":"full-v1","phpVersion":"8.2.32","schemaVersion":1,"supportedSharedModules":["intl","sodium","spx","xdebug"],"unsupportedBuiltInModules":[],"unsupportedSharedModules":[]})";
    struct Case
    {
        const char *label;
        QByteArray content;
        QString message;
    };
    QByteArray padded = good;
    padded.append(QByteArray(15'999 - good.size(), ' '));
    const Case cases[] = {
        {"matching", good, {}},
        {"15,999 bytes", padded, {}},
        {"16,000 bytes", padded + " ", mismatch},
        {"other order", QByteArray(good).replace("\"intl\",\"sodium\"", "\"sodium\",\"intl\""), mismatch},
        {"other version", QByteArray(good).replace("8.2.32", "8.2.31"), mismatch},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        PHPConfiguration::writePrivate(c.content, licenses + QStringLiteral("/kiv-php-profile.json"));
        EXPECT_EQ(
            failure([&] { ManagedPHPRelease::validateProfile(release.path(), QStringLiteral("8.2.32")); }),
            c.message);
    }
}

/// A release folder of Debian's PHP 8.2 programs and its intl and Xdebug modules: real programs
/// of this machine that pass every check up to the build provider's, where Debian's banner fails.
class DebianRelease : public testing::Test
{
protected:
    void SetUp() override { layOut(); }

    void layOut()
    {
        QProcess probe;
        probe.start(QStringLiteral("/usr/bin/php8.2"),
                    {QStringLiteral("-n"), QStringLiteral("-r"),
                     QStringLiteral("echo PHP_VERSION, '|', PHP_EXTENSION_DIR;")});
        ASSERT_TRUE(probe.waitForFinished(30'000));
        const QStringList reported = QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('|'));
        ASSERT_EQ(reported.size(), 2);
        m_version = reported[0];
        for (const char *folder : {"bin", "modules", "licenses"}) {
            QDir(m_release.path()).mkpath(QLatin1String(folder));
        }
        place(QStringLiteral("/usr/bin/php8.2"), QStringLiteral("bin/php"));
        place(QStringLiteral("/usr/sbin/php-fpm8.2"), QStringLiteral("bin/php-fpm"));
        place(reported[1] + QStringLiteral("/intl.so"), QStringLiteral("modules/intl.so"));
        place(reported[1] + QStringLiteral("/xdebug.so"), QStringLiteral("modules/xdebug.so"));
        m_recipe.sharedModules = {QStringLiteral("intl")};
        m_recipe.builtInModules = {QStringLiteral("zlib"), QStringLiteral("sodium")};
    }

    void place(const QString &from, const QString &relative)
    {
        const QString target = m_release.filePath(relative);
        QFile::remove(target);
        ASSERT_TRUE(QFile::copy(from, target)) << from.toStdString();
        QFile::setPermissions(target, QFile::permissions(target) | QFileDevice::WriteOwner);
    }

    QString verifyFailure(const PHPReleaseRecipe &recipe)
    {
        return failure([&] {
            syncWait(ManagedPHPRelease::verify(m_release.path(), m_version, QStringLiteral("/usr/bin/php8.2"),
                                               false, recipe, {}));
        });
    }

    /// A real program (or module) of this machine whose memcpy claims a C library version newer
    /// than any there is: only the version name in its string table differs.
    QString withNewerCLibrary(bool module)
    {
        const QString name = module ? QStringLiteral("newer.so") : QStringLiteral("newer");
        const QString source = m_scratch.filePath(name + QStringLiteral(".c"));
        const QString output = m_scratch.filePath(name);
        test::writeFile(source, module
                                    ? "#include <string.h>\n"
                                      "void kiv_copy(char *to, const char *from, unsigned long n)"
                                      " { memcpy(to, from, n); }\n"
                                    : "#include <stdio.h>\n#include <string.h>\n"
                                      "int main(int c, char **v) { char b[64]; memcpy(b, v[0], (size_t) c);"
                                      " b[c] = 0; puts(b); return 0; }\n");
        QStringList arguments{QStringLiteral("-O0"), source, QStringLiteral("-o"), output};
        if (module) {
            arguments << QStringLiteral("-shared") << QStringLiteral("-fPIC");
        }
        EXPECT_EQ(QProcess::execute(QStringLiteral("/usr/bin/gcc"), arguments), 0);
        QProcess nm;
        nm.start(QStringLiteral("/usr/bin/nm"), {QStringLiteral("-D"), QStringLiteral("-u"), output});
        EXPECT_TRUE(nm.waitForFinished(30'000));
        const QRegularExpressionMatch used = QRegularExpression(QStringLiteral("memcpy@GLIBC_([0-9.]+)"))
                                                 .match(QString::fromUtf8(nm.readAllStandardOutput()));
        EXPECT_TRUE(used.hasMatch());
        const QByteArray version = used.captured(1).toLatin1();
        QFile file(output);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        QByteArray bytes = file.readAll();
        file.close();
        bytes.replace("GLIBC_" + version + '\0', "GLIBC_9" + version.mid(1) + '\0');
        writeExecutable(output, bytes);
        return output;
    }

    QTemporaryDir m_release;
    QTemporaryDir m_scratch;
    QString m_version;
    PHPReleaseRecipe m_recipe = PHPReleaseRecipe::debianSources();
};

TEST_F(DebianRelease, VerifiesUpToTheBuildProviderAndStopsAtTheFirstFailedStep)
{
    // The probes go to a folder of this test's own: another run's probes may be in the shared one.
    const QString probes = m_scratch.filePath(QStringLiteral("probes"));
    ASSERT_TRUE(QDir().mkpath(probes));
    const test::ScopedEnvironmentVariable temporary("TMPDIR", probes);
    EXPECT_EQ(verifyFailure(m_recipe), QStringLiteral("The completed PHP release is missing KIV's build "
                                                      "provider or the upstream version credits."));

    PHPReleaseRecipe wider = m_recipe;
    wider.builtInModules << QStringLiteral("apcu");
    EXPECT_EQ(verifyFailure(wider),
              QStringLiteral("The prepared PHP runtime did not preserve the installed version and built-in "
                             "extensions. The original runtime is unchanged."));

    QFile::remove(m_release.filePath(QStringLiteral("modules/intl.so")));
    EXPECT_EQ(
        verifyFailure(m_recipe),
        QStringLiteral("The prepared PHP runtime does not contain exactly its supported extension modules."));
    EXPECT_TRUE(QDir(probes).entryList({QStringLiteral("KIVPHPReleaseProbe-*")}, QDir::Dirs).isEmpty());
}

TEST_F(DebianRelease, RefusesTheFirstFileThatImportsANewerCLibrary)
{
    const QString program = withNewerCLibrary(false);
    const QString module = withNewerCLibrary(true);
    struct Case
    {
        const char *label;
        QStringList newer;
        QString refused;
    };
    const Case cases[] = {
        {"php first", {QStringLiteral("bin/php"), QStringLiteral("bin/php-fpm")}, QStringLiteral("php")},
        {"php-fpm before the modules",
         {QStringLiteral("bin/php-fpm"), QStringLiteral("modules/intl.so")},
         QStringLiteral("php-fpm")},
        {"modules in path order",
         {QStringLiteral("modules/intl.so"), QStringLiteral("modules/xdebug.so")},
         QStringLiteral("intl.so")},
        {"the last module", {QStringLiteral("modules/xdebug.so")}, QStringLiteral("xdebug.so")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        layOut();
        for (const QString &relative : c.newer) {
            place(relative.startsWith(QLatin1String("bin/")) ? program : module, relative);
        }
        const QString message = verifyFailure(m_recipe);
        EXPECT_TRUE(message.startsWith(QStringLiteral("The cached ") + c.refused + QStringLiteral(" uses ")))
            << message.toStdString();
        EXPECT_TRUE(message.contains(QStringLiteral("@GLIBC_9."))) << message.toStdString();
    }
}

/// The real build the tests run: PHP 8.2 with PHP-FPM, APCu, sodium and Xdebug against a static
/// zlib and libsodium prefix, prepared once and then reused by the digest of its inputs.
class RealReleaseBuild : public test::RealReleaseBuildFixture
{
protected:
    RealReleaseBuild()
        : RealReleaseBuildFixture(PHPReleaseRecipe::debianSources())
    {}
};

TEST_F(RealReleaseBuild, BuildsVerifiesAndStagesARelease)
{
    const QString version = BuildSourceOrigin::phpVersion;
    const QString baseline = test::writeBaseline(m_work.path(), version);
    const QString output = buildRelease(version, baseline);
    ASSERT_FALSE(output.isEmpty());
    const QStringList &progress = m_progress;
    EXPECT_EQ(progress.front(), QStringLiteral("Verifying and reusing private dependency libraries\u2026"));
    EXPECT_EQ(progress.back(), QStringLiteral("Validated release payload: ") + output);
    for (const char *file : {"bin/php", "bin/php-fpm", "modules/sodium.so", "modules/xdebug.so",
                             "licenses/kiv-php-source.json", "licenses/kiv-php-profile.json",
                             "licenses/PHP/LICENSE", "licenses/apcu/LICENSE", "licenses/Xdebug/LICENSE",
                             "licenses/libraries/zlib/LICENSE", "licenses/libraries/sodium/LICENSE"}) {
        EXPECT_TRUE(QFileInfo::exists(output + QLatin1Char('/') + QLatin1String(file))) << file;
    }
    EXPECT_EQ(QFile(output + QStringLiteral("/bin/php")).permissions() & QFileDevice::ExeOther,
              QFileDevice::ExeOther);
    EXPECT_TRUE(
        QDir(m_work.filePath(QStringLiteral("workspace"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot) ==
        (QStringList{QStringLiteral("build"), QStringLiteral("state")}));
    EXPECT_TRUE(QDir(m_work.path())
                    .entryList({QStringLiteral(".stage-*")}, QDir::AllEntries | QDir::Hidden)
                    .isEmpty());
    const QStringList logs =
        QDir(m_work.filePath(QStringLiteral("workspace/build/logs"))).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(logs,
              (QStringList{QStringLiteral("autoconf-configure.log"), QStringLiteral("autoconf-install.log"),
                           QStringLiteral("autoconf-make.log"), QStringLiteral("m4-configure.log"),
                           QStringLiteral("m4-install.log"), QStringLiteral("m4-make.log"),
                           QStringLiteral("php-buildconf.log"), QStringLiteral("php-configure.log"),
                           QStringLiteral("php-make.log"), QStringLiteral("xdebug.log")}));
    // buildconf regenerated PHP's configure (the release archive's came from Autoconf 2.72).
    QFile configure(m_work.filePath(QStringLiteral("workspace/build/source/php-") + version +
                                    QStringLiteral("/configure")));
    ASSERT_TRUE(configure.open(QIODevice::ReadOnly));
    EXPECT_TRUE(configure.read(4096).contains("Generated by GNU Autoconf 2.71"));
    const qsizetype apcuAt = progress.indexOf(QStringLiteral("Preparing apcu 5.1.22\u2026"));
    EXPECT_GE(apcuAt, 0);
    EXPECT_EQ(progress.indexOf(QStringLiteral("Preparing PHP's build tools\u2026")), apcuAt + 1);

    // PHP links the prepared zlib statically: no library of the prefix is loaded at run time.
    QProcess ldd;
    ldd.start(QStringLiteral("/usr/bin/ldd"), {output + QStringLiteral("/bin/php")});
    ASSERT_TRUE(ldd.waitForFinished(30'000));
    const QString linked = QString::fromUtf8(ldd.readAllStandardOutput());
    EXPECT_FALSE(linked.contains(QStringLiteral("php-library-prefix"))) << linked.toStdString();
    EXPECT_FALSE(linked.contains(QStringLiteral("libz.so"))) << linked.toStdString();

    // A staged release without its debugger, or missing a built-in extension, fails verification.
    // Its probes go to a folder of this test's own: another run's probes may be in the shared one.
    const QString probes = m_work.filePath(QStringLiteral("probes"));
    ASSERT_TRUE(QDir().mkpath(probes));
    const test::ScopedEnvironmentVariable temporary("TMPDIR", probes);
    const QString partial = m_work.filePath(QStringLiteral("partial"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("/bin/cp"), {QStringLiteral("-a"), output, partial}), 0);
    QFile::remove(partial + QStringLiteral("/modules/xdebug.so"));
    EXPECT_EQ(
        failure([&] {
            syncWait(ManagedPHPRelease::verify(partial, version, baseline, true, m_options.recipe, {}));
        }),
        QStringLiteral("The prepared PHP runtime does not contain exactly its supported extension modules."));
    PHPReleaseRecipe wider = m_options.recipe;
    wider.builtInModules << QStringLiteral("sodium");
    EXPECT_EQ(
        failure([&] { syncWait(ManagedPHPRelease::verify(output, version, baseline, true, wider, {})); }),
        QStringLiteral(
            "The prepared PHP runtime did not preserve the installed version and built-in extensions. "
            "The original runtime is unchanged."));
    EXPECT_TRUE(QDir(probes).entryList({QStringLiteral("KIVPHPReleaseProbe-*")}, QDir::Dirs).isEmpty());

    // The release imports as a cache into a new folder, and never over an existing one.
    EXPECT_EQ(
        failure([&] {
            syncWait(ManagedPHPRelease::importCache(output, version, output, baseline, m_options.recipe, {}));
        }),
        QStringLiteral("The release output already exists."));
    EXPECT_EQ(failure([&] {
                  syncWait(ManagedPHPRelease::importCache(output, version,
                                                          m_work.filePath(QStringLiteral("imported")),
                                                          baseline, m_options.recipe, {}));
              }),
              QString());

    // The built PHP serves a site through its own PHP-FPM behind the site's gateway, with its
    // own Xdebug loaded only for a triggered request.
    const auto [plain, triggered] =
        serve(output + QStringLiteral("/bin/php"), output + QStringLiteral("/modules/xdebug.so"),
              "<?php echo PHP_VERSION, ' ', extension_loaded('apcu') ? 'apcu' : '-', ' ',"
              " extension_loaded('xdebug') ? 'xdebug' : '-';");
    EXPECT_EQ(plain, (version + QStringLiteral(" apcu -")).toUtf8());
    EXPECT_EQ(triggered, (version + QStringLiteral(" apcu xdebug")).toUtf8());
}

} // namespace
} // namespace kiv
