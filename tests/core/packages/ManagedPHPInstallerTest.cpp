#include "core/packages/php/ManagedPHPInstaller.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FixturePrograms.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "elf/ElfImageBuilder.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using test::ElfImageSpec;

const QString notStandalone = "This PHP download is not a standalone native executable for this computer.";
const QString wrongReport =
    "PHP did not report the requested version and required extensions. The download was discarded.";
const QString wrongFpm = "PHP-FPM does not match the requested PHP version. The download was discarded.";

QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

/// Empty when the check accepts the bytes, else its message.
QString structuralFailure(const QByteArray &data, const QString &architecture, bool isExtension)
{
    try {
        ManagedPHPInstaller::validateMachO(data, architecture, isExtension);
    } catch (const KIVError &error) {
        return error.message();
    }
    return {};
}

bool acceptsProgram(const QByteArray &data)
{
    return structuralFailure(data, test::hostArchitecture(), false).isEmpty();
}

bool acceptsModule(const QByteArray &data)
{
    return structuralFailure(data, test::hostArchitecture(), true).isEmpty();
}

TEST(ManagedPHPInstallerStructure, TellsHostProgramsFromSharedObjects)
{
    const QByteArray program = contentsOf(test::phpStandInProgram);
    const QByteArray module = contentsOf(test::fixtureModule);
    EXPECT_TRUE(acceptsProgram(program));
    EXPECT_FALSE(acceptsModule(program));
    EXPECT_TRUE(acceptsModule(module));
    EXPECT_EQ(structuralFailure(module, test::hostArchitecture(), false), notStandalone);

    // Debian's own PHP and one of its extension modules, as a distribution builds them.
    EXPECT_TRUE(acceptsProgram(contentsOf("/usr/bin/php8.2")));
    const QStringList extensions = QDir("/usr/lib/php").entryList({"2*"}, QDir::Dirs);
    ASSERT_FALSE(extensions.isEmpty());
    EXPECT_TRUE(acceptsModule(contentsOf("/usr/lib/php/" + extensions.first() + "/ctype.so")));
}

TEST(ManagedPHPInstallerStructure, RefusesOtherProcessorsFormatsAndCutFiles)
{
    const QByteArray program = contentsOf(test::phpStandInProgram);
    QByteArray foreign = program;
    foreign[18] = static_cast<char>(test::foreignMachine() & 0xff);
    foreign[19] = static_cast<char>(test::foreignMachine() >> 8);
    QByteArray bits32 = program;
    bits32[4] = 1;
    QByteArray bigEndian = program;
    bigEndian[5] = 2;

    struct Case
    {
        const char *label;
        QByteArray data;
        QString architecture;
    };
    const Case cases[] = {
        {"program of another processor", foreign, test::hostArchitecture()},
        {"host program for another processor", program, test::foreignArchitecture()},
        {"architecture spelt arm64", program, "arm64"},
        {"no architecture", program, ""},
        {"32-bit image", bits32, test::hostArchitecture()},
        {"big-endian image", bigEndian, test::hostArchitecture()},
        {"cut inside the header", program.left(40), test::hostArchitecture()},
        {"cut inside the program headers", program.left(100), test::hostArchitecture()},
        {"cut halfway", program.left(program.size() / 2), test::hostArchitecture()},
        {"last byte missing", program.chopped(1), test::hostArchitecture()},
        {"not an image", QByteArray("#!/bin/sh\nexit 0\n").repeated(8), test::hostArchitecture()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(structuralFailure(c.data, c.architecture, false), notStandalone);
    }
    // The foreign image is refused for its processor alone.
    EXPECT_EQ(structuralFailure(foreign, test::foreignArchitecture(), false), "");
}

TEST(ManagedPHPInstallerStructure, AllowsLibrariesOnlyFromTheSystemOrTheOwnPackage)
{
    const QByteArray systemInterpreter =
        test::hostArchitecture() == "x86_64" ? "/lib64/ld-linux-x86-64.so.2" : "/lib/ld-linux-aarch64.so.1";
    const auto program = [&](ElfImageSpec spec) {
        spec.machine = test::hostMachine();
        spec.interpreter = systemInterpreter;
        return test::elfImage(spec);
    };
    const auto module = [](ElfImageSpec spec) {
        spec.machine = test::hostMachine();
        return test::elfImage(spec);
    };
    struct Case
    {
        const char *label;
        QByteArray image;
        bool isExtension;
        bool accepted;
    };
    const Case cases[] = {
        {"dynamic program", program({.needed = {"libc.so.6", "libz.so.1"}}), false, true},
        {"static program", test::elfImage({.type = 2, .machine = test::hostMachine(), .dynamic = false}),
         false, true},
        {"static position-independent program", module({.needed = {}, .positionIndependentFlag = true}),
         false, true},
        {"static position-independent program as a module",
         module({.needed = {}, .positionIndependentFlag = true}), true, false},
        {"module with its own library folder",
         module({.needed = {"libicu.so.74"}, .runPath = "$ORIGIN/../lib"}), true, true},
        {"module four folders deep",
         module({.runPath = "${ORIGIN}/../../../../lib:/usr/lib/x86_64-linux-gnu"}), true, true},
        {"library named by a system path", module({.needed = {"/usr/lib/libz.so.1"}}), true, true},
        {"interpreter outside the system",
         test::elfImage({.machine = test::hostMachine(), .interpreter = "/usr/local/lib/ld.so"}), false,
         false},
        {"interpreter climbing out",
         test::elfImage({.machine = test::hostMachine(), .interpreter = "/lib64/../tmp/ld.so"}), false,
         false},
        {"relative interpreter", test::elfImage({.machine = test::hostMachine(), .interpreter = "ld.so"}),
         false, false},
        {"search path outside", program({.runPath = "/usr/local/lib"}), false, false},
        {"old-style search path outside", program({.oldRunPath = "/opt/lib"}), false, false},
        {"empty search path entry", program({.runPath = "/usr/lib:"}), false, false},
        {"relative search path", program({.runPath = "lib"}), false, false},
        {"loader token", program({.runPath = "/usr/$LIB"}), false, false},
        {"climbing above the package", module({.runPath = "$ORIGIN/../../../../../lib"}), true, false},
        {"climbing after descending", module({.runPath = "$ORIGIN/lib/../../.."}), true, false},
        {"library by a path outside", program({.needed = {"/tmp/libevil.so"}}), false, false},
        {"library relative to the working folder", program({.needed = {"./libevil.so"}}), false, false},
        {"library name with a loader token", program({.needed = {"libx$PLATFORM.so"}}), false, false},
        {"library name that is not UTF-8", program({.needed = {"lib\xff.so"}}), false, false},
        {"relocatable object", module({.type = 1}), true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(structuralFailure(c.image, test::hostArchitecture(), c.isExtension).isEmpty(), c.accepted);
    }
}

// ---- Probing a PHP build ----

class ManagedPHPInstallerProbe : public testing::Test
{
protected:
    /// A bin folder whose "php" and "php-fpm" are the given programs.
    QString binFolder(const QString &php, const QString &fpm)
    {
        const QString bin = m_folder.filePath(QString("bin%1").arg(m_folders++));
        QDir().mkpath(bin);
        QFile::link(php, bin + "/php");
        QFile::link(fpm, bin + "/php-fpm");
        return bin;
    }

    QString standInFolder() { return binFolder(test::phpStandInProgram, test::phpStandInProgram); }

    static QString failure(const QString &directory, const QString &expectedVersion)
    {
        try {
            syncWait(ManagedPHPInstaller::verifyBinaries(directory, expectedVersion, CancellationToken()));
        } catch (const KIVError &error) {
            return error.message();
        }
        return {};
    }

    QTemporaryDir m_folder;
    int m_folders = 0;
};

TEST_F(ManagedPHPInstallerProbe, AcceptsACompleteBuildOfTheRequestedVersion)
{
    const QString bin = standInFolder();
    EXPECT_EQ(failure(bin, "8.4.1"), "");
    EXPECT_EQ(failure(bin, "8.4.2"), wrongReport);
    EXPECT_EQ(failure(bin, "8.4"), wrongReport);
}

TEST_F(ManagedPHPInstallerProbe, RefusesDebiansPhpWithoutItsSharedExtensions)
{
    // Run with -n, Debian's PHP loads none of its shared extension modules.
    QProcess version;
    version.start("/usr/bin/php8.2", {"-n", "-r", "echo PHP_VERSION;"});
    ASSERT_TRUE(version.waitForFinished(15'000));
    const QString debianVersion = QString::fromUtf8(version.readAllStandardOutput());
    ASSERT_FALSE(debianVersion.isEmpty());

    EXPECT_EQ(failure(binFolder("/usr/bin/php8.2", "/usr/sbin/php-fpm8.2"), debianVersion), wrongReport);
    // Debian's PHP-FPM banner passes when the command-line program is complete.
    const test::ScopedEnvironmentVariable reported("KIV_STANDIN_PHP_VERSION", debianVersion);
    EXPECT_EQ(failure(binFolder(test::phpStandInProgram, "/usr/sbin/php-fpm8.2"), debianVersion), "");
}

TEST_F(ManagedPHPInstallerProbe, RefusesAPhpFpmOfAnotherVersion)
{
    const QString bin = standInFolder();
    const test::ScopedEnvironmentVariable fpmVersion("KIV_STANDIN_FPM_VERSION", QString("8.4.10"));
    EXPECT_EQ(failure(bin, "8.4.1"), wrongFpm);
}

TEST_F(ManagedPHPInstallerProbe, ReportsOutputThatIsNotTheProbeObjectInOneSentence)
{
    const QString script = m_folder.filePath("warning-php");
    test::writeFile(script,
                    "#!/bin/sh\necho 'PHP Warning:  Module already loaded'\n"
                    "echo '{\"version\":\"8.4.1\",\"sapi\":\"cli\",\"modules\":[]}'\n",
                    0755);
    const QString bin = binFolder(script, test::phpStandInProgram);
    EXPECT_EQ(test::outcome(
                  [&] { syncWait(ManagedPHPInstaller::verifyBinaries(bin, "8.4.1", CancellationToken())); }),
              QStringLiteral("PHP returned an unreadable response."));
}

TEST(ManagedPHPInstallerReceipt, IsTheCompactTextOtherProgramsRead)
{
    const ManagedPHPInstaller::Receipt receipt{
        .provider = QStringLiteral("KIV"),
        .version = QStringLiteral("8.3.1"),
        .architecture = QStringLiteral("x86_64"),
        .installedAt = QDateTime::fromMSecsSinceEpoch(978'307'200'000 + 725'846'400'500, Qt::UTC),
        .archivesSHA256 = {{QStringLiteral("php/8.3.1.tar.gz"), QStringLiteral("ab12")},
                           {QStringLiteral("ext/x \"y\".tar.gz"), QStringLiteral("cd34")}},
        .source = QStringLiteral("https://packages.kiv.test/"),
    };
    const QByteArray expected =
        R"({"provider":"KIV","version":"8.3.1","architecture":"x86_64","installedAt":725846400.5,)"
        R"("archivesSHA256":{"ext\/x \"y\".tar.gz":"cd34","php\/8.3.1.tar.gz":"ab12"},)"
        R"("source":"https:\/\/packages.kiv.test\/"})";
    EXPECT_EQ(ManagedPHPInstaller::encode(receipt), expected);
    EXPECT_EQ(ManagedPHPInstaller::decodeReceipt(ManagedPHPInstaller::encode(receipt)), receipt);
}

} // namespace
} // namespace kiv
