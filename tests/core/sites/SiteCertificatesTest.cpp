// Site certificates made by the real mkcert under a local authority in a temporary folder, and
// checked with the system's openssl.
#include "core/sites/SiteCertificates.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "SiteTestSupport.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/serving/LoopbackListener.h"
#include "support/LoopbackPorts.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

mode_t modeOf(const QString &path)
{
    struct stat status = {};
    return stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

void runTool(const QString &program, const QStringList &arguments, const QStringList &environment = {})
{
    QProcess process;
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    for (const QString &entry : environment) {
        variables.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    }
    process.setProcessEnvironment(variables);
    process.start(program, arguments);
    ASSERT_TRUE(process.waitForFinished(60'000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

class SiteCertificatesTest : public ::testing::Test
{
protected:
    /// A pair for `names` from the test's own local authority, in `<tmp>/<label>/`.
    std::pair<QString, QString> makePair(const QString &label, const QStringList &names)
    {
        const QString folder = m_folder.filePath(label);
        QDir().mkpath(folder);
        const QString certificate = folder + QStringLiteral("/certificate.pem");
        const QString key = folder + QStringLiteral("/key.pem");
        runTool(QStringLiteral("mkcert"), QStringList{"-cert-file", certificate, "-key-file", key} + names,
                {QStringLiteral("CAROOT=") + m_folder.filePath(QStringLiteral("authority"))});
        return {certificate, key};
    }

    QString outcome(const QString &certificate, const QString &key, const QStringList &hostnames)
    {
        try {
            syncWait(SiteCertificates::validate(certificate, key, hostnames, false));
            return QStringLiteral("valid");
        } catch (const std::exception &error) {
            return describeError(error);
        }
    }

    QTemporaryDir m_folder;
};

TEST(SiteCertificateInfo, WildcardsStandForExactlyOneLabel)
{
    SiteCertificateInfo info;
    info.dnsNames = {QStringLiteral("*.shop.test"), QStringLiteral("10.0.0.9")};
    info.ipAddresses = {QStringLiteral("127.0.0.1"), QStringLiteral("0:0:0:0:0:0:0:1")};
    const std::pair<const char *, bool> cases[] = {
        {"a.shop.test", true}, {"A.Shop.Test", true}, {"shop.test", false}, {"a.b.shop.test", false},
        {"127.0.0.1", true},   {"xshop.test", false}, {"::1", true},        {"10.0.0.9", false},
        {"127.0.0.2", false},
    };
    for (const auto &[host, covered] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(info.covers(QString::fromUtf8(host)), covered);
    }
}

TEST_F(SiteCertificatesTest, ValidatesAPairForEveryNameAndRefusesMismatches)
{
    const auto [certificate, key] =
        makePair(QStringLiteral("blog"), {"blog.test", "*.blog.test", "127.0.0.1"});
    const auto [otherCertificate, otherKey] = makePair(QStringLiteral("other"), {"other.test"});

    const SiteCertificateInfo info = syncWait(SiteCertificates::inspect(certificate, true));
    EXPECT_EQ(info.dnsNames, (QStringList{"blog.test", "*.blog.test"})) << "addresses are no hostnames";
    EXPECT_EQ(info.ipAddresses, QStringList{"127.0.0.1"});
    EXPECT_TRUE(info.isCustom);
    EXPECT_FALSE(info.isExpired());
    EXPECT_TRUE(info.issuer.contains(QStringLiteral("mkcert")));

    EXPECT_EQ(outcome(certificate, key, {"blog.test", "api.blog.test", "127.0.0.1", "blog.test"}), "valid");
    EXPECT_EQ(
        outcome(certificate, key, {"blog.test", "shop.test"}),
        QStringLiteral("The certificate does not cover \u2018shop.test\u2019. Its Subject Alternative Names "
                       "must include every site hostname and alias."));
    EXPECT_EQ(outcome(certificate, otherKey, {"blog.test"}),
              QStringLiteral("The private key does not match this certificate."));
    test::writeFile(m_folder.filePath(QStringLiteral("empty.pem")), "");
    EXPECT_EQ(outcome(certificate, m_folder.filePath(QStringLiteral("empty.pem")), {"blog.test"}),
              QStringLiteral("Choose a readable certificate or key file smaller than 1 MB."));
    EXPECT_EQ(
        outcome(key, key, {"blog.test"}),
        QStringLiteral("Choose a valid PEM certificate or PEM certificate chain, with the site's certificate "
                       "first."));
}

TEST_F(SiteCertificatesTest, UnlocksAnEncryptedKeyIntoAPrivateStagingFolder)
{
    const auto [certificate, key] = makePair(QStringLiteral("blog"), {"blog.test"});
    const QString encrypted = m_folder.filePath(QStringLiteral("encrypted.pem"));
    runTool(QStringLiteral("openssl"),
            {"pkey", "-in", key, "-aes256", "-passout", "pass:sesame", "-out", encrypted});
    EXPECT_EQ(outcome(certificate, encrypted, {"blog.test"}),
              QStringLiteral(
                  "The private key could not be read. Select an unencrypted PEM private key matching this "
                  "certificate."));

    const QString staging = m_folder.filePath(QStringLiteral("staging"));
    QDir().mkpath(staging);
    try {
        syncWait(SiteCertificates::preparePrivateKey(encrypted, QStringLiteral("wrong"), staging));
        ADD_FAILURE() << "a wrong passphrase unlocks nothing";
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(),
                  QStringLiteral("The private key could not be unlocked. Check its passphrase and "
                                 "choose a valid PEM private key."));
    }
    EXPECT_TRUE(QDir(staging).isEmpty()) << "a failed preparation leaves no staging folder";
    EXPECT_THROW(syncWait(SiteCertificates::preparePrivateKey(encrypted, QStringLiteral("a\nb"), staging)),
                 KIVError);

    const PreparedSitePrivateKey prepared =
        syncWait(SiteCertificates::preparePrivateKey(encrypted, QStringLiteral("sesame"), staging));
    EXPECT_EQ(QDir(prepared.directory).entryList(QDir::Files), QStringList{"key.pem"});
    EXPECT_EQ(modeOf(prepared.file), 0600u);
    EXPECT_EQ(modeOf(prepared.directory), 0700u);
    EXPECT_EQ(outcome(certificate, prepared.file, {"blog.test"}), "valid");
    prepared.remove();
    EXPECT_FALSE(QFileInfo::exists(prepared.directory));
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0) << "the same modes for an ordinary user";
    }
}

TEST_F(SiteCertificatesTest, AnUnlockedKeyNeverPassesThroughStandardOutput)
{
    const QString watched = qEnvironmentVariable("KIV_TEST_OPENSSL_OUTPUT");
    if (watched.isEmpty()) {
        // This test again, in a mount namespace of its own where /usr/bin/openssl is a wrapper that
        // keeps a copy of everything the real program prints on its standard output.
        const QString real = m_folder.filePath(QStringLiteral("real-openssl"));
        ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/bin/openssl"), real));
        QFile::setPermissions(real, QFile::ReadOwner | QFile::ExeOwner);
        const QString output = m_folder.filePath(QStringLiteral("printed"));
        const QString wrapper = m_folder.filePath(QStringLiteral("openssl"));
        test::writeFile(wrapper,
                        "#!/bin/bash\nset -o pipefail\n'" + QFile::encodeName(real) + "' \"$@\" | tee -a '" +
                            QFile::encodeName(output) + "'\n",
                        0755);
        const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
        QProcess rerun;
        rerun.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KIV_TEST_OPENSSL_OUTPUT"), output);
        rerun.setProcessEnvironment(environment);
        rerun.start(QStringLiteral("/usr/bin/unshare"),
                    {QStringLiteral("--mount"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                     QStringLiteral("mount --bind \"$0\" /usr/bin/openssl || exit 77; exec \"$1\" \"$2\""),
                     wrapper, QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                     QStringLiteral("--gtest_filter=%1.%2")
                         .arg(QString::fromUtf8(test->test_suite_name()), QString::fromUtf8(test->name()))});
        ASSERT_TRUE(rerun.waitForFinished(120'000));
        const QByteArray log = rerun.readAll();
        if (rerun.exitCode() == 77 || log.contains("unshare failed")) {
            GTEST_SKIP() << "no mount namespace here: " << log.toStdString();
        }
        EXPECT_EQ(rerun.exitCode(), 0) << log.toStdString();
        return;
    }
    const auto [certificate, key] = makePair(QStringLiteral("blog"), {"blog.test"});
    const QString encrypted = m_folder.filePath(QStringLiteral("encrypted.pem"));
    runTool(QStringLiteral("/usr/bin/openssl"),
            {"pkey", "-in", key, "-aes256", "-passout", "pass:sesame", "-out", encrypted});
    const QString staging = m_folder.filePath(QStringLiteral("staging"));
    QDir().mkpath(staging);
    const PreparedSitePrivateKey prepared =
        syncWait(SiteCertificates::preparePrivateKey(encrypted, QStringLiteral("sesame"), staging));
    EXPECT_EQ(outcome(certificate, prepared.file, {"blog.test"}), "valid");
    QFile printed(watched);
    ASSERT_TRUE(printed.open(QIODevice::ReadOnly)) << "openssl was not watched";
    EXPECT_FALSE(printed.readAll().contains("PRIVATE KEY")) << "the key came through openssl's output";
    prepared.remove();
}

TEST(SiteManagerCertificates, GeneratesAPrivatePairAndKeepsAStoredHTTPSPort)
{
    test::SiteWorkspace workspace;
    SiteManager &manager = workspace.manager();
    Site site = manager.link(workspace.makeProject(QStringLiteral("blog"), {{"index.html", "blog"}}));
    // A stored port stays even while another program holds it: bookmarks of it keep working,
    // and the start of the HTTPS proxy is what reports the taken port.
    const quint16 port = test::freeLoopbackPort();
    const LoopbackListener taken = LoopbackListener::listen(port, 1);
    site.httpsPort = port;
    site.localHost = QStringLiteral("blog.test");
    syncWait(manager.generateCertificate(site));

    const Site stored = manager.sites().front();
    EXPECT_TRUE(stored.httpsEnabled);
    EXPECT_EQ(stored.certificateSource, SiteCertificateSource::generated);
    EXPECT_EQ(stored.httpsPort, std::optional<std::int64_t>(port));
    EXPECT_EQ(modeOf(manager.certificateKeyPath(stored)), 0600u);
    EXPECT_EQ(modeOf(QFileInfo(manager.certificateKeyPath(stored)).absolutePath()), 0700u);
    const QDir certificates(workspace.root().file(QStringLiteral("certificates")));
    EXPECT_EQ(certificates.entryList({"generate-*"}, QDir::Dirs), QStringList()) << "staging is removed";
    const std::optional<SiteCertificateInfo> info = syncWait(manager.certificateInfo(stored));
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->covers(QStringLiteral("blog.test")));
    EXPECT_TRUE(info->covers(QStringLiteral("localhost")));
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0) << "the same modes for an ordinary user";
    }
}

TEST(SiteManagerCertificates, SweepsKeysLeftInStagingByACrash)
{
    test::SiteWorkspace workspace;
    const QString leftover = workspace.root().file(QStringLiteral("certificates/import-ABC/key.pem"));
    const QString unlocked = workspace.root().file(QStringLiteral("certificates/") +
                                                   SiteCertificates::keyStagingPrefix + "XYZ/key.pem");
    const QString live = workspace.root().file(QStringLiteral("certificates/ABC/key.pem"));
    for (const QString &path : {leftover, unlocked, live}) {
        test::writeFile(path, "-----BEGIN PRIVATE KEY-----", 0600);
    }
    workspace.manager();
    EXPECT_FALSE(QFileInfo::exists(leftover));
    EXPECT_FALSE(QFileInfo::exists(unlocked));
    EXPECT_TRUE(QFileInfo::exists(live));
}

} // namespace
} // namespace kiv
