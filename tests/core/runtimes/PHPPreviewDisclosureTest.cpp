#include "core/runtimes/PHPPreviewDisclosure.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/packages/php/PHPReleaseCompatibility.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

RuntimeRelease release(RuntimeFamily family, const QString &version)
{
    return RuntimeRelease{family, version, {}, version};
}

QByteArray profileBytes(const QString &version)
{
    return QByteArray::fromStdString(nlohmann::json(PHPReleaseCompatibility::profile(version)).dump());
}

/// A managed PHP runtime folder whose profile file holds `profile`.
RuntimeInstallation preview(const QTemporaryDir &folder, const QString &version, const QByteArray &profile,
                            const QString &source = managedRuntimeSource)
{
    const QString runtime = folder.filePath(version);
    test::writeFile(runtime + u"/bin/php"_s, "#!/bin/sh\n", 0755);
    if (!profile.isNull()) {
        test::writeFile(runtime + u'/' + PHPReleaseCompatibility::profileFilePath, profile);
    }
    return RuntimeInstallation::make(RuntimeFamily::php, version, runtime + u"/bin/php"_s, source);
}

TEST(PHPPreviewDisclosure, AsksOnlyForAPHP86PreviewWithoutAnIntactManagedPreviewInstalled)
{
    struct Case
    {
        const char *label;
        RuntimeRelease release;
        bool asks;
    };
    const Case cases[] = {
        {"node", release(RuntimeFamily::node, u"26.0.0-rc.1"_s), false},
        {"bun", release(RuntimeFamily::bun, u"1.3.0-canary"_s), false},
        {"8.5 preview", release(RuntimeFamily::php, u"8.5.0RC1"_s), false},
        {"8.6 stable", release(RuntimeFamily::php, u"8.6.0"_s), false},
        {"unparsable", release(RuntimeFamily::php, u"8.6"_s), false},
        {"8.6 alpha", release(RuntimeFamily::php, u"8.6.0alpha1"_s), true},
        {"8.6 RC", release(RuntimeFamily::php, u"8.6.0RC2"_s), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(PHPPreviewDisclosure::requiresConfirmation(c.release, {}), c.asks);
    }
}

TEST(PHPPreviewDisclosure, AnInstalledPreviewCountsOnlyWithItsOwnIntactProfile)
{
    QTemporaryDir folder;
    const RuntimeRelease beta = release(RuntimeFamily::php, u"8.6.0beta1"_s);
    const QString alpha = u"8.6.0alpha1"_s;
    const RuntimeInstallation intact = preview(folder, alpha, profileBytes(alpha));
    EXPECT_FALSE(PHPPreviewDisclosure::requiresConfirmation(beta, {intact}))
        << "an earlier preview with the same profile answers for a later one";

    QTemporaryDir others;
    QByteArray large = profileBytes(alpha);
    large.append(QByteArray(8193 - large.size(), ' '));
    PHPReleaseCompatibility::Profile wrongVersion = PHPReleaseCompatibility::profile(alpha);
    wrongVersion.phpVersion = u"8.6.0alpha2"_s;
    struct Case
    {
        const char *label;
        RuntimeInstallation installation;
    };
    QTemporaryDir linked;
    const RuntimeInstallation link = preview(linked, alpha, {});
    QFile::link(intact.executablePath.chopped(8) + u'/' + PHPReleaseCompatibility::profileFilePath,
                linked.filePath(alpha) + u'/' + PHPReleaseCompatibility::profileFilePath);
    QTemporaryDir external;
    QTemporaryDir tooLarge;
    QTemporaryDir broken;
    QTemporaryDir mismatched;
    const Case cases[] = {
        {"outside KIV", preview(external, alpha, profileBytes(alpha), u"System"_s)},
        {"a link", link},
        {"8193 bytes", preview(tooLarge, alpha, large)},
        {"not JSON", preview(broken, alpha, "{")},
        {"another version's",
         preview(mismatched, alpha, QByteArray::fromStdString(nlohmann::json(wrongVersion).dump()))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(PHPPreviewDisclosure::requiresConfirmation(beta, {c.installation}));
    }
}

TEST(PHPPreviewDisclosure, NamesWhatAPreviewLacksInTheProfilesOrder)
{
    EXPECT_TRUE(PHPPreviewDisclosure::unavailableNames(u"8.5.1"_s).isEmpty());
    EXPECT_EQ(PHPPreviewDisclosure::unavailableNames(u"8.6.0RC1"_s),
              (QStringList{u"APCu"_s, u"igbinary"_s, u"Imagick"_s, u"IMAP"_s, u"msgpack"_s, u"PDO_SQLSRV"_s,
                           u"Redis"_s, u"SQLSRV"_s, u"SPX"_s}));
}

} // namespace
} // namespace kiv
