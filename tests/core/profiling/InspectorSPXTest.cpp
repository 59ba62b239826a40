// The PHP options that load SPX for a site, checked without the module itself (Debian does not
// package it): where the extension and its dashboard assets must be, and the site's private key.
#include "core/profiling/InspectorSPX.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "core/foundation/KIVError.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

class InspectorSPXTest : public ::testing::Test
{
protected:
    InspectorSPXTest()
    {
        test::writeFile(extension, "not really SPX");
        test::writeFile(extensionFolder + QStringLiteral("/web-ui/index.html"), "<title>SPX</title>");
    }

    QString describe(const QString &path)
    {
        try {
            InspectorSPX::webArguments(root, site, path);
            return QStringLiteral("accepted");
        } catch (const KIVError &error) {
            return error.message();
        }
    }

    QTemporaryDir folder;
    DataRoot root{folder.filePath(QStringLiteral("data"))};
    QUuid site = QUuid::createUuid();
    QString extensionFolder = root.file(QStringLiteral("profiling/spx/extensions/8.2"));
    QString extension = extensionFolder + QStringLiteral("/spx.so");
};

TEST_F(InspectorSPXTest, LoadsTheInstalledExtensionWithTheSitesKeyAndFolders)
{
    const QStringList arguments = InspectorSPX::webArguments(root, site, extension);
    const QString keyPath = QFileInfo(InspectorSPX::dataDirectory(root, site)).path() + QStringLiteral("/key");
    QFile keyFile(keyPath);
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
    const QString key = QString::fromUtf8(keyFile.readAll());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[a-f0-9]{64}$")).match(key).hasMatch()) << key.toStdString();
    struct stat status
    {};
    ASSERT_EQ(stat(QFile::encodeName(keyPath).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    const QString data = InspectorSPX::dataDirectory(root, site);
    EXPECT_EQ(arguments, (QStringList{QStringLiteral("-d"), QStringLiteral("extension=") + extension,
                                      QStringLiteral("-d"), QStringLiteral("spx.data_dir=") + data,
                                      QStringLiteral("-d"), QStringLiteral("spx.http_enabled=1"),
                                      QStringLiteral("-d"), QStringLiteral("spx.http_key=") + key,
                                      QStringLiteral("-d"), QStringLiteral("spx.http_ip_whitelist=127.0.0.1"),
                                      QStringLiteral("-d"), QStringLiteral("spx.http_ip_var=REMOTE_ADDR"),
                                      QStringLiteral("-d"),
                                      QStringLiteral("spx.http_ui_assets_dir=") + extensionFolder +
                                          QStringLiteral("/web-ui"),
                                      QStringLiteral("-d"), QStringLiteral("zlib.output_compression=0")}));
    EXPECT_TRUE(QFileInfo(data).isDir());
    EXPECT_EQ(InspectorSPX::webArguments(root, site, extension), arguments) << "the key is made once";
}

TEST_F(InspectorSPXTest, RefusesExtensionsAndAssetsOutsideKIVsFolderAndADamagedKey)
{
    const QString elsewhere = folder.filePath(QStringLiteral("elsewhere/spx.so"));
    test::writeFile(elsewhere, "x");
    const QString renamed = extensionFolder + QStringLiteral("/other.so");
    test::writeFile(renamed, "x");
    const QString useKIVs = QStringLiteral("Use an SPX extension installed or imported into KIV.");
    EXPECT_EQ(describe(elsewhere), useKIVs);
    EXPECT_EQ(describe(renamed), useKIVs);
    EXPECT_EQ(describe(extensionFolder + QStringLiteral("/missing/spx.so")), useKIVs);

    // Assets replaced by a link to another folder, then missing.
    const QString assets = extensionFolder + QStringLiteral("/web-ui");
    const QString moved = folder.filePath(QStringLiteral("moved-ui"));
    ASSERT_TRUE(QDir().rename(assets, moved));
    ASSERT_TRUE(QFile::link(moved, assets));
    const QString reinstall = QStringLiteral("The SPX dashboard assets are missing or were moved. Reinstall SPX.");
    EXPECT_EQ(describe(extension), reinstall);
    ASSERT_TRUE(QFile::remove(assets));
    EXPECT_EQ(describe(extension), reinstall);
    ASSERT_TRUE(QDir().rename(moved, assets));

    // A stored key in capitals is refused and left as it is.
    const QString keyPath = QFileInfo(InspectorSPX::dataDirectory(root, site)).path() + QStringLiteral("/key");
    const QByteArray capitals(64, 'A');
    test::writeFile(keyPath, capitals, 0600);
    EXPECT_EQ(describe(extension), QStringLiteral("This site's private SPX key is invalid."));
    QFile keyFile(keyPath);
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(keyFile.readAll(), capitals);
}

} // namespace
} // namespace kiv
