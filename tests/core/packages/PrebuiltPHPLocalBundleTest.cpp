#include "core/packages/php/PrebuiltPHPLocalBundle.h"

#include <unistd.h>

#include <functional>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SyncWait.h"
#include "fixtures/PHPPackageTrees.h"
#include "package-kit/PHPCatalogueFixture.h"
#include "package-kit/TestSigningKey.h"
#include "platform/host/HostPlatform.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {
// The names of the namespace used below stay inside this file.
namespace PrebuiltPHPLocalBundleTests {

using namespace PrebuiltPHPLocalBundle;
namespace Packages = test::PHPPackageFixture;
namespace Catalogue = test::PHPCatalogueFixture;

const QString bounded = QStringLiteral("Choose a bounded, regular KIV runtime package file. Links, devices "
                                       "and raw executables are not supported.");
const QString notPackage =
    QStringLiteral("Choose a signed .kiv-runtime package, not a standalone executable or tar archive.");
const QString limits = QStringLiteral("The local PHP package metadata or archive exceeds its limits.");
const QString unknown =
    QStringLiteral("The local PHP package is unknown, from the future, or incompatible with this computer.");

class LocalPHPPackageFile : public testing::Test
{
protected:
    LocalPHPPackageFile()
        : m_built(Packages::build(QStringLiteral("8.4.1"), Packages::lightTree(QStringLiteral("8.4.1"))))
        , m_generatedAt(QDateTime::currentDateTimeUtc().addSecs(-3600))
    {}

    PrebuiltPHPDownload::Configuration configuration() const
    {
        return {.origin = QUrl(QStringLiteral("https://packages.kiv.test/")), .publicKey = m_key.publicKey()};
    }
    QByteArray envelope() const
    {
        return m_key.envelope(Catalogue::payload(Catalogue::manifest({m_built.package}, m_generatedAt)));
    }
    /// The metadata object of a valid file, for cases to change.
    nlohmann::json metadata() const
    {
        return {{"schemaVersion", 1},
                {"platform", HostPlatform::current().os},
                {"packageID", m_built.package.id},
                {"envelope", nlohmann::json::parse(envelope().toStdString())}};
    }
    QString write(const QByteArray &bytes, const QString &name = QStringLiteral("php.kiv-runtime")) const
    {
        const QString path = m_folder.filePath(name);
        test::writeFile(path, bytes);
        return path;
    }
    QString reading(const QString &path, const QDateTime &now = QDateTime::currentDateTimeUtc()) const
    {
        try {
            (void)syncWait(read(path, configuration(), now, CancellationToken()));
        } catch (const KIVError &error) {
            return error.message();
        } catch (const std::system_error &error) {
            return QStringLiteral("system error %1").arg(error.code().value());
        }
        return QStringLiteral("ok");
    }
    QString readingBytes(const QByteArray &bytes) const { return reading(write(bytes)); }
    static QByteArray withLength(quint32 length, const QByteArray &rest)
    {
        QByteArray field(4, '\0');
        qToBigEndian(length, field.data());
        return QByteArray("KIV-RUNTIME-V1\n") + field + rest;
    }

    QTemporaryDir m_folder;
    QTemporaryDir m_temporary;
    test::ScopedEnvironmentVariable m_temporaryFolder{"TMPDIR", m_temporary.path()};
    test::TestSigningKey m_key;
    Packages::Built m_built;
    QDateTime m_generatedAt;
};

TEST_F(LocalPHPPackageFile, ReturnsTheVerifiedParts)
{
    const QByteArray file = Packages::localPackageFile(m_built, envelope());
    const QString path = write(file);
    const Verified verified = syncWait(read(path, configuration(), QDateTime::currentDateTimeUtc(), {}));
    EXPECT_EQ(verified.path, path);
    EXPECT_EQ(verified.digest, Sha256::hexDigest(file));
    EXPECT_EQ(verified.package, m_built.package);
    EXPECT_EQ(verified.archive, m_built.archive);
    EXPECT_NO_THROW(PrebuiltPHPDownload::verify(verified.signedData, configuration(),
                                                QDateTime::currentDateTimeUtc(), false));
    EXPECT_TRUE(QDir(m_temporary.path()).isEmpty()) << "the trial unpack's folder is removed";
}

TEST_F(LocalPHPPackageFile, RefusesFilesThatAreNotOnePlainPackage)
{
    const QString valid = write(Packages::localPackageFile(m_built, envelope()));
    EXPECT_EQ(reading(QStringLiteral("php.kiv-runtime")),
              QStringLiteral("Choose an absolute path to a KIV PHP runtime package."));
    QFile::link(valid, m_folder.filePath(QStringLiteral("link.kiv-runtime")));
    EXPECT_EQ(reading(m_folder.filePath(QStringLiteral("link.kiv-runtime"))),
              QStringLiteral("system error %1").arg(ELOOP));
    ASSERT_EQ(::link(QFile::encodeName(valid).constData(),
                     QFile::encodeName(m_folder.filePath(QStringLiteral("hard.kiv-runtime"))).constData()),
              0);
    EXPECT_EQ(reading(valid), bounded);
    EXPECT_EQ(reading(m_folder.filePath(QStringLiteral("missing"))),
              QStringLiteral("system error %1").arg(ENOENT));
}

TEST_F(LocalPHPPackageFile, ChecksTheLayoutAndMetadata)
{
    const QByteArray archive = m_built.archive;
    const auto withMetadata = [&](const nlohmann::json &json) {
        return Packages::localPackageFile(QByteArray::fromStdString(json.dump()), archive);
    };
    nlohmann::json caseChanged = metadata();
    caseChanged["platform"] = HostPlatform::current().os.toUpper().toStdString();
    nlohmann::json secondSchema = metadata();
    secondSchema["schemaVersion"] = 2;
    nlohmann::json extraKey = metadata();
    extraKey["comment"] = "ignored";
    nlohmann::json noEnvelope = metadata();
    noEnvelope.erase("envelope");
    nlohmann::json otherPackage = metadata();
    otherPackage["packageID"] = "php-other";
    QByteArray shortArchive = withMetadata(metadata());
    shortArchive.chop(1);

    const QString notSupported =
        QStringLiteral("This file is not a supported KIV PHP package for Linux. Choose the "
                       "%1 .kiv-runtime package.")
            .arg(HostPlatform::current().architecture);
    const QString wrongSystem =
        QStringLiteral("Choose a KIV PHP package for Linux on %1.").arg(HostPlatform::current().architecture);
    struct Case
    {
        const char *label;
        QByteArray file;
        QString expected;
    };
    const Case cases[] = {
        {"19 bytes", withLength(1, {}), bounded},
        {"no archive byte", withLength(1, "{"), limits},
        {"wrong magic", QByteArray(20, 'x'), notPackage},
        {"metadata length 0", withLength(0, "{}x"), limits},
        {"metadata length 4,001,025", withLength(4'001'025, QByteArray(4'001'026, ' ')), limits},
        {"metadata length 4,001,024", withLength(4'001'024, QByteArray(4'001'025, ' ')), notSupported},
        {"platform in another case", withMetadata(caseChanged), wrongSystem},
        {"schema 2", withMetadata(secondSchema), wrongSystem},
        {"missing envelope", withMetadata(noEnvelope), notSupported},
        {"extra key", withMetadata(extraKey), QStringLiteral("ok")},
        {"package not in the catalogue", withMetadata(otherPackage), unknown},
        {"archive one byte short", shortArchive,
         QStringLiteral("The local PHP package failed its signed checksum check. Nothing was installed.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(readingBytes(c.file), c.expected);
        EXPECT_TRUE(QDir(m_temporary.path()).isEmpty());
    }
}

TEST_F(LocalPHPPackageFile, RefusesCataloguesFromTheFuture)
{
    const QString path = write(Packages::localPackageFile(m_built, envelope()));
    EXPECT_EQ(reading(path, m_generatedAt.addSecs(-301)), unknown);
    EXPECT_EQ(reading(path, m_generatedAt.addSecs(-300)), QStringLiteral("ok"));
    // Long expired: a local update still accepts it.
    EXPECT_EQ(reading(path, m_generatedAt.addDays(400)), QStringLiteral("ok"));
}

} // namespace PrebuiltPHPLocalBundleTests
} // namespace
} // namespace kiv
