#include "core/php/ManagedPHPExtensionInstaller.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

QByteArray installerFileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(ManagedPHPExtensionInstaller, RelocatesBuildMetadata)
{
    QTemporaryDir folder;
    const QString root = folder.path();
    const QString pc = root + QStringLiteral("/lib/pkgconfig/libxml-2.0.pc");
    test::writeFile(pc, "prefix=@build_root_path@\nlibdir=@build_lib_path@\n", 0644);
    const QString la = root + QStringLiteral("/lib/.hidden/libz.la");
    test::writeFile(la, "libdir='@build_lib_path@'\n");
    const QString notes = root + QStringLiteral("/notes.PC");
    test::writeFile(notes, "@build_root_path@");
    ASSERT_TRUE(QFile::link(QStringLiteral("/nonexistent.la"), root + QStringLiteral("/lib/link.la")));

    ManagedPHPExtensionInstaller::relocateMetadata(root);
    const QByteArray expected = "prefix=" + root.toUtf8() + "\nlibdir=" + root.toUtf8() + "/lib\n";
    EXPECT_EQ(installerFileBytes(pc), expected);
    EXPECT_EQ(installerFileBytes(la), "libdir='" + root.toUtf8() + "/lib'\n");
    EXPECT_EQ(installerFileBytes(notes),
              QByteArray("@build_root_path@")); // the extension test is case-sensitive
    struct stat status = {};
    ASSERT_EQ(stat(QFile::encodeName(pc).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    ManagedPHPExtensionInstaller::relocateMetadata(root); // nothing left to replace
    EXPECT_EQ(installerFileBytes(pc), expected);

    QDir().mkpath(root + QStringLiteral("/lib/folder.la"));
    EXPECT_THROW(ManagedPHPExtensionInstaller::relocateMetadata(root), KIVError);
    EXPECT_THROW(ManagedPHPExtensionInstaller::relocateMetadata(root + QStringLiteral("/missing")), KIVError);
}

} // namespace
} // namespace kiv
