// The reviewed PHP update through the real programs: KIV starts headless with a loopback package
// host that serves a complete PHP build (Debian's PHP-FPM), `kiv` installs it, runs a site on it,
// reviews an update to a newer package of the same version, is refused after a pin changed, and
// then applies the update, which restarts the site.
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QProcess>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "controlwire/ControlClient.h"
#include "core/runtimes/RuntimeDownloadSources.h"
#include "fixtures/PHPPackageTrees.h"
#include "package-kit/BunPackageFixture.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/TestSigningKey.h"
#include "support/AppUnderTest.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using test::PHPPackageFixture::Built;

class PHPUpdateEndToEnd : public testing::Test
{
protected:
    ~PHPUpdateEndToEnd() override
    {
        if (m_appProcess.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(m_appProcess.processId()), SIGTERM);
            test::waitUntil([&] { return m_appProcess.state() == QProcess::NotRunning; },
                            std::chrono::seconds(60));
        }
    }

    /// Publishes `packages` as the host's signed PHP catalogue.
    void publish(const std::vector<Built> &packages)
    {
        test::PHPPackageFixture::publish(m_origin, m_key, packages);
    }

    /// What the app reads to trust this host, in the form kiv-dev-origin writes.
    void writeOriginSettings(const QString &path) const
    {
        const QNetworkProxy proxy = *m_origin.sessionConfiguration().proxy;
        const nlohmann::json settings{
            {"origin", m_origin.origin().toString().toStdString()},
            {"publicKey", m_key.publicKey().toBase64().toStdString()},
            {"proxy", (proxy.hostName() + u':' + QString::number(proxy.port())).toStdString()},
            {"certificateAuthority", m_origin.authority().certificate().toPem().toStdString()},
            {"nodeDistribution", m_origin.origin().toString().toStdString()},
            {"nodeSchedule", m_origin.origin().toString().toStdString()},
        };
        test::writeFile(path, QByteArray::fromStdString(settings.dump(2)), 0600);
    }

    QString kiv(const QStringList &words, int *status) const
    {
        return m_app.kiv(words, status, std::chrono::minutes(5));
    }

    /// The reply of `kiv ... --json` as an object.
    QJsonObject kivJson(const QStringList &words, int *status) const
    {
        return QJsonDocument::fromJson(kiv(words, status).toUtf8()).object();
    }

    QTemporaryDir m_served;
    test::TestSigningKey m_key;
    test::LoopbackPackageOrigin m_origin{m_served.path()};
    test::AppUnderTest m_app{QStringLiteral(KIV_APP_PROGRAM), QStringLiteral(KIV_FRONT_PROGRAM)};
    QProcess m_appProcess;
};

TEST_F(PHPUpdateEndToEnd, AReviewedPackageUpdateIsRefusedAfterAPinChangedAndThenRestartsTheSite)
{
    if (!QFileInfo::exists(test::PHPPackageFixture::debianFPMProgram)) {
        GTEST_SKIP() << "Debian's PHP-FPM is not installed";
    }
    const QString version = test::PHPPackageFixture::debianPHPVersion();
    const test::PHPPackageFixture::Tree tree = test::PHPPackageFixture::completeTree(version);
    const Built first = test::PHPPackageFixture::build(version, tree, u"php-"_s + version + u"-first"_s);
    publish({first});
    // A runtime install refreshes every family's list first: this host lists one Node.js and one
    // Bun that nothing here downloads.
    const nlohmann::json nodeIndex =
        nlohmann::json::array({{{"version", "v22.11.0"},
                                {"files", {RuntimeDownloadSources::nodePlatform().toStdString()}},
                                {"lts", false}}});
    m_origin.publish(u"dist/index.json"_s, QByteArray::fromStdString(nodeIndex.dump()));
    const PrebuiltBunDownload::Manifest bunManifest =
        test::BunPackageFixture::manifest({test::BunPackageFixture::package(u"1.2.3"_s)});
    m_origin.publish(u"bun/manifest.json"_s, m_key.envelope(test::BunPackageFixture::payload(bunManifest)));
    const QString settings = m_app.filePath(u"origin.json"_s);
    writeOriginSettings(settings);
    // The build's "php" is the stand-in; the app and what it starts inherit the version it reports.
    const test::ScopedEnvironmentVariable reported("KIV_STANDIN_PHP_VERSION", version);
    ASSERT_TRUE(m_app.start(m_appProcess, {u"--package-origin-config"_s, settings}))
        << m_appProcess.readAll().toStdString();

    int status = -1;
    QString output = kiv({u"runtime"_s, u"install"_s, u"php"_s, version}, &status);
    ASSERT_EQ(status, 0) << output.toStdString();

    // A PHP site pinned to the managed runtime, showing which worker answers.
    const QString folder = m_app.filePath(u"projects/blog"_s);
    test::writeFile(folder + u"/index.php"_s, "<?php echo 'worker ', getmypid();");
    const QJsonObject added =
        kivJson({u"site"_s, u"add"_s, folder, u"--name"_s, u"blog"_s, u"--json"_s}, &status);
    ASSERT_EQ(status, 0) << QJsonDocument(added).toJson().toStdString();
    const quint16 port = static_cast<quint16>(added.value(u"data"_s).toObject().value(u"port"_s).toInt());
    ASSERT_NE(port, 0);
    output = kiv({u"site"_s, u"php"_s, u"blog"_s, version}, &status);
    ASSERT_EQ(status, 0) << output.toStdString();
    output = kiv({u"site"_s, u"start"_s, u"blog"_s}, &status);
    ASSERT_EQ(status, 0) << output.toStdString();
    const QByteArray before = test::httpRequest(port, "/").body;
    ASSERT_TRUE(before.startsWith("worker ")) << before.toStdString();

    // The host now offers a newer package of the same version.
    const Built second = test::PHPPackageFixture::build(version, tree, u"php-"_s + version + u"-second"_s);
    publish({second});

    const QJsonObject planned =
        kivJson({u"php"_s, u"update"_s, version.section(u'.', 0, 1), u"--check"_s, u"--json"_s}, &status);
    ASSERT_EQ(status, 0) << QJsonDocument(planned).toJson().toStdString();
    const QJsonObject plan = planned.value(u"data"_s).toObject();
    const QString reviewed = plan.value(u"confirmation"_s).toString();
    EXPECT_TRUE(QRegularExpression(u"\\A[0-9a-f]{64}\\z"_s).match(reviewed).hasMatch())
        << reviewed.toStdString();
    EXPECT_TRUE(plan.value(u"updateAvailable"_s).toBool());
    EXPECT_TRUE(plan.value(u"packageUpdate"_s).toBool());
    EXPECT_EQ(plan.value(u"packageID"_s).toString(), second.package.id);
    const QJsonArray sites = plan.value(u"affectedSites"_s).toArray();
    ASSERT_EQ(sites.size(), 1);
    EXPECT_EQ(sites.first().toObject().value(u"name"_s).toString(), u"blog"_s);
    EXPECT_TRUE(sites.first().toObject().value(u"restart"_s).toBool());
    EXPECT_EQ(planned.value(u"message"_s).toString(),
              u"PHP "_s + version +
                  u": update its KIV package\nThe global PHP default stays unchanged.\n"
                  u"Restart PHP for: blog.\nExact project pins and other PHP lines stay unchanged."_s);

    // Reviewed with the site stopped, then only its pin changes: that confirmation no longer applies.
    ASSERT_EQ(kiv({u"site"_s, u"stop"_s, u"blog"_s}, &status), u"Stopped blog.\n"_s);
    const QString confirmation =
        kivJson({u"php"_s, u"update"_s, version.section(u'.', 0, 1), u"--check"_s, u"--json"_s}, &status)
            .value(u"data"_s)
            .toObject()
            .value(u"confirmation"_s)
            .toString();
    ASSERT_EQ(confirmation.size(), 64);
    output = kiv({u"site"_s, u"php"_s, u"blog"_s, u"default"_s}, &status);
    ASSERT_EQ(status, 0) << output.toStdString();
    const QString executable = plan.value(u"sourcePath"_s).toString();
    const QFileInfo executableBefore(executable);
    const QString archive = second.package.archive.path;
    const QString archiveURLPath = archive.startsWith(u'/') ? archive : u'/' + archive;
    const int downloads = m_origin.requestCount(archiveURLPath);
    const front::ControlRequest stale{"STALE",
                                      "runtimes.php-update",
                                      {{"source", version.section(u'.', 0, 1).toStdString()},
                                       {"confirmation", confirmation.toStdString()}}};
    const front::ControlResponse refused = front::ControlClient::send(stale, m_app.root().toStdString());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message,
              "The PHP update plan changed after it was reviewed. Run the command again to review "
              "the current version and affected sites. Nothing was updated.");
    EXPECT_EQ(QFileInfo(executable).lastModified(), executableBefore.lastModified())
        << "nothing was installed";
    EXPECT_EQ(m_origin.requestCount(archiveURLPath), downloads) << "nothing was downloaded";

    // Reviewed again on the current state and applied: the site runs on the new package.
    ASSERT_EQ(kiv({u"site"_s, u"php"_s, u"blog"_s, version}, &status), u"Updated PHP for blog.\n"_s);
    ASSERT_EQ(kiv({u"site"_s, u"start"_s, u"blog"_s}, &status).left(13), u"Started blog:"_s);
    const QByteArray running = test::httpRequest(port, "/").body;
    ASSERT_TRUE(running.startsWith("worker ")) << running.toStdString();
    output = kiv({u"php"_s, u"update"_s, version.section(u'.', 0, 1), u"--yes"_s}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, u"Updated the KIV package for PHP "_s + version + u".\n"_s);
    const QByteArray after = test::httpRequest(port, "/").body;
    EXPECT_TRUE(after.startsWith("worker ")) << after.toStdString();
    EXPECT_NE(after, running) << "the site's PHP was restarted";

    const QJsonObject current =
        kivJson({u"php"_s, u"update"_s, version.section(u'.', 0, 1), u"--check"_s, u"--json"_s}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(current.value(u"data"_s).toObject().value(u"updateAvailable"_s).toBool())
        << QJsonDocument(current).toJson().toStdString();

    // A signed local package file of the same version is reviewed and applied the same way.
    const Built third = test::PHPPackageFixture::build(version, tree, u"php-"_s + version + u"-third"_s);
    const QByteArray envelope = test::PHPPackageFixture::publish(m_origin, m_key, {third});
    const QString packageFile = m_app.filePath(u"php-third.kiv-runtime"_s);
    test::writeFile(packageFile, test::PHPPackageFixture::localPackageFile(third, envelope), 0600);
    output = kiv({u"update"_s, u"php"_s, version, u"--file"_s, packageFile, u"--yes"_s}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, u"Updated the KIV package for PHP "_s + version + u".\n"_s);
    EXPECT_TRUE(test::httpRequest(port, "/").body.startsWith("worker "));
}

} // namespace
} // namespace kiv
