#include "core/phpbuild/PHPBuildArchive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/packages/archives/TrustedExtraction.h"
#include "package-kit/archives/TarArchiveWriter.h"

namespace kiv {
namespace {

const QString notGzipTarSentence =
    QStringLiteral("The PHP source archive is not a gzip-compressed tar archive.");

QString unpackFailure(const QString &archive, const QString &destination)
{
    try {
        syncWait(PHPBuildArchive::unpack(archive, destination, 1'000'000, {}));
    } catch (const KIVError &error) {
        return error.message();
    }
    return {};
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

/// Some upstream releases (curl's, c-ares', libssh2's, libidn2's) are tar archives in the format
/// from before POSIX, whose header carries no "ustar" mark.
TEST(PHPBuildArchive, UnpacksAPreUstarSourceArchiveButStillRefusesWhatIsNoTarHeader)
{
    QTemporaryDir work;
    QDir().mkpath(work.filePath(QStringLiteral("tree/curl-1.0")));
    writeBytes(work.filePath(QStringLiteral("tree/curl-1.0/COPYING")), "licence\n");
    const QString plain = work.filePath(QStringLiteral("curl.tar"));
    QProcess tar;
    tar.start(QStringLiteral("/usr/bin/tar"),
              {QStringLiteral("--format=v7"), QStringLiteral("-cf"), plain, QStringLiteral("-C"),
               work.filePath(QStringLiteral("tree")), QStringLiteral("curl-1.0")});
    ASSERT_TRUE(tar.waitForFinished(30'000) && tar.exitCode() == 0)
        << tar.readAllStandardError().toStdString();
    QFile plainFile(plain);
    ASSERT_TRUE(plainFile.open(QIODevice::ReadOnly));
    const QByteArray tarBytes = plainFile.readAll();
    ASSERT_EQ(tarBytes.mid(257, 5), QByteArray(5, '\0')) << "tar wrote a header without the ustar mark";

    const QString archive = work.filePath(QStringLiteral("curl.tar.gz"));
    writeBytes(archive, test::gzip(tarBytes));
    EXPECT_EQ(unpackFailure(archive, work.filePath(QStringLiteral("source-curl"))), QString());
    EXPECT_TRUE(QFileInfo::exists(work.filePath(QStringLiteral("source-curl/curl-1.0/COPYING"))));
    try {
        syncWait(
            TrustedExtraction::extract(archive, work.filePath(QStringLiteral("package")), 1'000'000, {}));
        ADD_FAILURE() << "a package in the old format was accepted";
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(), notGzipTarSentence) << "packages still need the POSIX header";
    }

    QByteArray badChecksum = tarBytes;
    badChecksum[0] = 'x';
    struct Case
    {
        const char *label;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"a header whose checksum does not match", test::gzip(badChecksum)},
        {"an mtree description", test::gzip("#mtree\n./a type=file contents=/etc/hostname\n")},
        {"a block of zeros", test::gzip(QByteArray(1024, '\0'))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        writeBytes(archive, c.bytes);
        const QString destination = work.filePath(QStringLiteral("refused"));
        EXPECT_EQ(unpackFailure(archive, destination), notGzipTarSentence);
        EXPECT_FALSE(QFileInfo::exists(destination));
    }
}

/// Imagick's release archive stores one header twice; a build archive may repeat a regular file
/// of the same size (the later copy is written), and nothing else.
TEST(PHPBuildArchive, AcceptsAFileStoredTwiceAtTheSameSizeAndNoOtherRepeatedPath)
{
    using test::TarEntry;
    QTemporaryDir work;
    const QString archive = work.filePath(QStringLiteral("imagick.tar.gz"));
    const TarEntry folder{.name = "imagick-3.7.0/", .type = TarEntry::Type::Directory, .mode = 0755};
    const TarEntry header{.name = "imagick-3.7.0/version_defs.h", .content = "#define A 1\n"};
    const TarEntry other{.name = "imagick-3.7.0/config.m4", .content = "dnl\n"};

    test::writeTarArchive(archive, {folder, header, other, header});
    EXPECT_EQ(unpackFailure(archive, work.filePath(QStringLiteral("build"))), QString());
    QFile unpacked(work.filePath(QStringLiteral("build/imagick-3.7.0/version_defs.h")));
    ASSERT_TRUE(unpacked.open(QIODevice::ReadOnly));
    EXPECT_EQ(unpacked.readAll(), QByteArray("#define A 1\n"));
    try {
        syncWait(
            TrustedExtraction::extract(archive, work.filePath(QStringLiteral("package")), 1'000'000, {}));
        ADD_FAILURE() << "a package with a repeated path was accepted";
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("The PHP source archive contains duplicate paths."));
    }

    TarEntry longer = header;
    longer.content = "#define A 12\n";
    const TarEntry link{.name = header.name, .type = TarEntry::Type::SymbolicLink, .linkTarget = "config.m4"};
    const TarEntry asFolder{.name = "imagick-3.7.0/version_defs.h/", .type = TarEntry::Type::Directory};
    struct Case
    {
        const char *label;
        std::vector<TarEntry> entries;
    };
    const Case cases[] = {
        {"the same path at another size", {folder, header, longer}},
        {"a file, then a link of its name", {folder, other, header, link}},
        {"a link, then a file of its name", {folder, other, link, header}},
        {"a file, then a folder of its name", {folder, header, asFolder}},
        {"the top folder twice", {folder, header, folder}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::writeTarArchive(archive, c.entries);
        const QString destination = work.filePath(QStringLiteral("refused"));
        EXPECT_EQ(unpackFailure(archive, destination),
                  QStringLiteral("The PHP source archive contains duplicate paths."));
        EXPECT_FALSE(QFileInfo::exists(destination + QStringLiteral("/imagick-3.7.0")));
    }
}

} // namespace
} // namespace kiv
