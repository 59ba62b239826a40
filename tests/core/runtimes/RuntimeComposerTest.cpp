// The runtime manager's Composer: Debian's Composer as the external one, and KIV's own updated
// by a small installer served with its SHA-384 digest on the loopback package host.
#include "core/runtimes/RuntimeManager.h"

#include <sys/stat.h>

#include <cstdio>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "package-kit/LoopbackPackageOrigin.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using test::LoopbackPackageOrigin;

const QString downloadHost = QStringLiteral("getcomposer.kiv.test");
const QString signatureHost = QStringLiteral("composer.kiv.test");

/// Plays Composer's installer: writes a Composer that reports the requested version.
const QByteArray installer = R"php(<?php
$dir = null; $name = null; $version = '2.8.4';
foreach (array_slice($argv, 1) as $arg) {
    if (strncmp($arg, '--install-dir=', 14) === 0) { $dir = substr($arg, 14); }
    if (strncmp($arg, '--filename=', 11) === 0) { $name = substr($arg, 11); }
    if (strncmp($arg, '--version=', 10) === 0) { $version = substr($arg, 10); }
}
$target = $dir . '/' . $name;
file_put_contents($target, "#!/bin/sh\necho 'Composer version $version 2024-01-01 00:00:00'\n");
chmod($target, 0755);
echo "Composer (version $version) successfully installed to: $target\n";
)php";

class RuntimeComposerTest : public testing::Test
{
protected:
    RuntimeComposerTest()
    {
        m_context.root = DataRoot(m_folder.filePath(QStringLiteral("data")));
        m_context.home = m_folder.filePath(QStringLiteral("home"));
        m_context.environment = {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")},
                                 {QStringLiteral("KIV_HOME"), m_context.root.path()}};
        m_context.homebrewPrefixes = {};
        m_context.bunFolders = {};
        m_context.downloads.composerDownload = m_origin.origin(downloadHost);
        m_context.downloads.composerSignature = m_origin.origin(signatureHost);
        m_context.downloads.session = m_origin.sessionConfiguration();
        m_origin.publish(
            QStringLiteral("versions"),
            R"({"stable": [{"version": "2.8.4", "min-php": 70205}, {"version": "3.0.0", "min-php": 90000}]})");
        m_origin.publish(QStringLiteral("installer"), installer);
        publishSignature(QCryptographicHash::hash(installer, QCryptographicHash::Sha384).toHex() + "\n");
    }

    void publishSignature(const QByteArray &text) { m_origin.publish(QStringLiteral("installer.sig"), text); }
    QString ownComposer() const { return m_context.root.bin() + QStringLiteral("/composer"); }
    void writeOwnComposer(const QByteArray &version)
    {
        QDir().mkpath(m_context.root.bin());
        QFile file(ownComposer());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("#!/bin/sh\necho 'Composer version " + version + " 2020-01-01 00:00:00'\n");
        file.close();
        ASSERT_EQ(chmod(QFile::encodeName(ownComposer()).constData(), 0755), 0);
    }
    QStringList dataRootFiles() const { return QDir(m_context.root.path()).entryList(QDir::Files); }

    QTemporaryDir m_folder;
    QTemporaryDir m_served;
    LoopbackPackageOrigin m_origin{m_served.path(), {downloadHost, signatureHost}};
    RuntimeContext m_context{.root = DataRoot(QString())};
};

TEST_F(RuntimeComposerTest, ReportsDebiansComposerAsExternalAndLeavesItAlone)
{
    RuntimeManager manager(m_context);
    test::awaitWithin(manager.refresh());
    ASSERT_TRUE(manager.composerPath());
    EXPECT_EQ(*manager.composerPath(), "/usr/bin/composer");
    EXPECT_TRUE(manager.composerVersion());
    EXPECT_EQ(manager.composerSource(), "External");
    EXPECT_FALSE(manager.composerIsManaged());

    test::awaitWithin(manager.installComposer());
    EXPECT_EQ(manager.lastError().value_or(QString()),
              "Composer is already installed. Check for updates first.");
    test::awaitWithin(manager.updateComposer());
    EXPECT_EQ(manager.lastError().value_or(QString()),
              "This Composer installation is managed by its original installer. KIV does not replace it.");
    EXPECT_FALSE(QFileInfo::exists(ownComposer()));
}

TEST_F(RuntimeComposerTest, UpdatesItsOwnComposerOnlyWithAnInstallerThatMatchesItsDigest)
{
    writeOwnComposer("2.7.0");
    RuntimeManager manager(m_context);
    test::awaitWithin(manager.refresh());
    ASSERT_EQ(manager.composerPath().value_or(QString()), ownComposer());
    EXPECT_EQ(manager.composerSource(), "KIV");
    EXPECT_EQ(manager.composerVersion().value_or(QString()), "2.7.0");
    test::awaitWithin(manager.updateComposer());
    EXPECT_EQ(manager.lastError().value_or(QString()), "Check for Composer updates before updating.");

    test::awaitWithin(manager.checkComposerForUpdates());
    EXPECT_EQ(manager.composerUpdateStatus(),
              (ComposerUpdateStatus{ComposerUpdateStatus::Kind::available, "2.8.4"}))
        << "3.0.0 needs a newer PHP than the default";

    struct Case
    {
        const char *label;
        QByteArray signature;
        QString error;
        QString version;
    };
    const QByteArray digest = QCryptographicHash::hash(installer, QCryptographicHash::Sha384).toHex();
    const Case cases[] = {
        {"upper-case digest", digest.toUpper(),
         "Composer’s installer checksum did not match. Nothing was installed.", "2.7.0"},
        {"digest of other bytes", QCryptographicHash::hash("x", QCryptographicHash::Sha384).toHex(),
         "Composer’s installer checksum did not match. Nothing was installed.", "2.7.0"},
        {"digest with a line end", digest + "\r\n", {}, "2.8.4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        publishSignature(c.signature);
        test::awaitWithin(manager.updateComposer());
        EXPECT_EQ(manager.lastError().value_or(QString()), c.error);
        EXPECT_EQ(manager.composerVersion().value_or(QString()), c.version);
        EXPECT_TRUE(dataRootFiles().filter(QStringLiteral("composer-setup")).isEmpty())
            << "the installer is removed";
        EXPECT_FALSE(manager.isBusy());
        EXPECT_TRUE(manager.operation().isEmpty());
    }
    EXPECT_EQ(manager.composerUpdateStatus(),
              (ComposerUpdateStatus{ComposerUpdateStatus::Kind::current, "2.8.4"}));
    EXPECT_EQ(manager.composerSource(), "KIV");
}

TEST_F(RuntimeComposerTest, AtLaunchTheRefreshEndsBeforeComposerAnswersAndShowsNoVersionMeanwhile)
{
    // A Composer that answers only once the test lets it.
    const QString hold = m_folder.filePath(QStringLiteral("hold"));
    QFile(hold).open(QIODevice::WriteOnly);
    QDir().mkpath(m_context.root.bin());
    QFile file(ownComposer());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("#!/bin/sh\nwhile [ -e '" + QFile::encodeName(hold) +
               "' ]; do sleep 0.02; done\necho 'Composer version 2.7.0 2020-01-01 00:00:00'\n");
    file.close();
    ASSERT_EQ(chmod(QFile::encodeName(ownComposer()).constData(), 0755), 0);

    RuntimeManager manager(m_context);
    test::awaitWithin(manager.refreshReadingComposerLater());
    EXPECT_EQ(manager.composerPath().value_or(QString()), ownComposer());
    EXPECT_FALSE(manager.composerVersion());
    EXPECT_TRUE(manager.isReadingComposerVersion());
    EXPECT_TRUE(QFile::exists(m_context.root.shims() + QStringLiteral("/composer")))
        << "the shims do not wait for the version";

    QFile::remove(hold);
    EXPECT_TRUE(
        test::waitUntil([&] { return !manager.isReadingComposerVersion(); }, std::chrono::seconds(30)));
    EXPECT_EQ(manager.composerVersion().value_or(QString()), "2.7.0");

    // Later refreshes wait for the answer again.
    test::awaitWithin(manager.refresh());
    EXPECT_FALSE(manager.isReadingComposerVersion());
    EXPECT_EQ(manager.composerVersion().value_or(QString()), "2.7.0");
}

TEST_F(RuntimeComposerTest, AsksTheSameComposerFileForItsVersionOnceAcrossLaunches)
{
    // A Composer that counts how often it is asked.
    const QString asked = m_folder.filePath(QStringLiteral("asked"));
    const auto install = [&](const QByteArray &version) {
        QDir().mkpath(m_context.root.bin());
        const QString staged = ownComposer() + QStringLiteral(".new");
        QFile file(staged);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("#!/bin/sh\necho x >> '" + QFile::encodeName(asked) + "'\necho 'Composer version " +
                   version + " 2020-01-01 00:00:00'\n");
        file.close();
        ASSERT_EQ(chmod(QFile::encodeName(staged).constData(), 0755), 0);
        ASSERT_EQ(
            std::rename(QFile::encodeName(staged).constData(), QFile::encodeName(ownComposer()).constData()),
            0);
    };
    const auto timesAsked = [&asked] {
        QFile file(asked);
        return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
    };
    const auto launch = [&] {
        RuntimeManager manager(m_context);
        test::awaitWithin(manager.refresh());
        return manager.composerVersion().value_or(QString());
    };
    install("2.7.0");
    EXPECT_EQ(launch(), "2.7.0");
    EXPECT_EQ(timesAsked(), 1);
    EXPECT_EQ(launch(), "2.7.0") << "a later launch over the same data root";
    EXPECT_EQ(timesAsked(), 1);

    install("2.8.4"); // replaced: another file
    EXPECT_EQ(launch(), "2.8.4");
    EXPECT_EQ(timesAsked(), 2);

    // A Composer that fails is asked again next time.
    QFile::remove(asked);
    QFile broken(ownComposer() + QStringLiteral(".new"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("#!/bin/sh\necho x >> '" + QFile::encodeName(asked) + "'\nexit 1\n");
    broken.close();
    ASSERT_EQ(chmod(QFile::encodeName(broken.fileName()).constData(), 0755), 0);
    ASSERT_EQ(std::rename(QFile::encodeName(broken.fileName()).constData(),
                          QFile::encodeName(ownComposer()).constData()),
              0);
    EXPECT_EQ(launch(), QString());
    EXPECT_EQ(launch(), QString());
    EXPECT_EQ(timesAsked(), 2);
}

} // namespace
} // namespace kiv
