// The certificate sheet against the real local authority (mkcert), openssl and caddy: renewing
// serves a new certificate that curl accepts, and an imported pair with an encrypted key is
// unlocked once with its passphrase, which is stored nowhere.
#include "app/views/sites/SiteCertificateSheet.h"
#include "app/model/AppSiteSettings.h"

#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/model/AppSiteStart.h"
#include "app/shell/AreaContexts.h"
#include "app/support/FileDialogs.h"
#include "app/support/MessageBoxes.h"
#include "core/sites/SiteManager.h"
#include "support/EventWait.h"
#include "support/NetworkProbes.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

QByteArray certificateFileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void run(const QString &program, const QStringList &arguments, const QString &caRoot = {})
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!caRoot.isEmpty()) {
        environment.insert(u"CAROOT"_s, caRoot);
    }
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ASSERT_TRUE(process.waitForFinished(60'000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

class SiteCertificateSheetTest : public testing::Test
{
protected:
    SiteCertificateSheetTest()
    {
        MessageBoxScript::script();
        FileDialogScript::script();
        home.load();
        const Site added = home.addSite(u"docs"_s, {{u"index.html"_s, "The handbook."}});
        test::awaitWithin(home->siteSettings().setHTTPS(true, added), 120s);
        docs = home.stored(added.id);
        EXPECT_TRUE(docs.httpsEnabled) << home->error().value_or(u""_s).toStdString();
        host.resize(700, 800);
        host.show();
    }
    ~SiteCertificateSheetTest() override
    {
        MessageBoxScript::takeShown();
        FileDialogScript::takeRequests();
    }

    /// Opens the sheet over the host and waits for its summary.
    SiteCertificateSheet *open(const Site &site)
    {
        auto *sheet = new SiteCertificateSheet(sitesContextOf(home.model()), site, &host);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->open();
        EXPECT_TRUE(test::waitUntil([&] { return !label(sheet, u"certificateSubject"_s).isEmpty(); }));
        return sheet;
    }
    static QString label(SiteCertificateSheet *sheet, const QString &name)
    {
        return sheet->findChild<QLabel *>(name)->text();
    }
    static void click(SiteCertificateSheet *sheet, const QString &name)
    {
        QTest::mouseClick(sheet->findChild<QPushButton *>(name), Qt::LeftButton);
    }

    test::ModelInHome home;
    Site docs;
    QWidget host;
};

TEST_F(SiteCertificateSheetTest, RenewingServesANewCertificateThatCurlAccepts)
{
    test::awaitWithin(home->siteStart().startSite(docs), 120s);
    ASSERT_TRUE(home.isRunning(docs)) << home->error().value_or(u""_s).toStdString();
    const QByteArray before = certificateFileBytes(home->sites().certificatePath(docs));
    QPointer<SiteCertificateSheet> sheet = open(docs);
    EXPECT_TRUE(label(sheet, u"certificateHostnames"_s).contains(u"docs.test"_s));
    EXPECT_FALSE(label(sheet, u"certificateHostnames"_s).contains(u"127.0.0.1"_s))
        << "an address is no hostname";
    EXPECT_TRUE(label(sheet, u"certificateIssuer"_s).contains(u"mkcert"_s));
    EXPECT_EQ(sheet->findChild<QPushButton *>(u"renewCertificate"_s)->text(), u"Renew Certificate…"_s);
    EXPECT_FALSE(sheet->findChild<QPushButton *>(u"importCertificate"_s)->isEnabled())
        << "no files chosen yet";
    test::saveScreenshot(*sheet, u"sharing"_s, u"certificate-sheet"_s);

    MessageBoxScript::answerNext(true);
    click(sheet, u"renewCertificate"_s);
    ASSERT_TRUE(test::waitUntil([&] { return !sheet; }, 120s))
        << label(sheet, u"certificateError"_s).toStdString();
    EXPECT_EQ(MessageBoxScript::takeShown(),
              QStringList{u"Create a new KIV certificate?: The current certificate and key will be backed up "
                          u"inside KIV. A running site restarts with its new certificate."_s});
    EXPECT_EQ(home->activity().front().text, u"Renewed local certificate for docs"_s);
    EXPECT_NE(certificateFileBytes(home->sites().certificatePath(docs)), before);
    ASSERT_TRUE(test::waitUntil([&] { return home.isRunning(docs); }, 120s));
    const Site renewed = home.stored(docs.id);
    const QString origin = u"%1:%2"_s.arg(renewed.preferredHostname()).arg(renewed.httpsPort.value_or(0));
    const test::Fetched page = test::fetch(u"https://"_s + origin + u"/"_s, origin,
                                           home.root() + u"/certificates/authority/rootCA.pem"_s);
    EXPECT_EQ(page.status, u"200"_s) << page.body.toStdString();
    EXPECT_EQ(page.body, u"The handbook."_s);
}

TEST_F(SiteCertificateSheetTest, AnEncryptedKeyIsUnlockedOnceAndAWrongPassphraseSaysSo)
{
    QTemporaryDir own;
    const QString certificate = own.filePath(u"docs.pem"_s);
    const QString plainKey = own.filePath(u"docs-key.pem"_s);
    const QString encryptedKey = own.filePath(u"docs-key-encrypted.pem"_s);
    QStringList mkcert{u"-cert-file"_s, certificate, u"-key-file"_s, plainKey};
    mkcert << docs.hostnames();
    run(u"mkcert"_s, mkcert, own.filePath(u"authority"_s));
    run(u"openssl"_s, {u"pkey"_s, u"-in"_s, plainKey, u"-aes256"_s, u"-passout"_s, u"pass:open-sesame-42"_s,
                       u"-out"_s, encryptedKey});
    const QByteArray encryptedBefore = certificateFileBytes(encryptedKey);

    QPointer<SiteCertificateSheet> sheet = open(docs);
    FileDialogScript::answerNext(certificate);
    click(sheet, u"chooseCertificate"_s);
    ASSERT_TRUE(test::waitUntil([&] { return label(sheet, u"certificateFile"_s) == u"docs.pem"_s; }));
    auto *passphrase = sheet->findChild<QLineEdit *>(u"keyPassphrase"_s);
    EXPECT_EQ(passphrase->echoMode(), QLineEdit::Password);
    QTest::keyClicks(passphrase, u"typed too early"_s);
    FileDialogScript::answerNext(encryptedKey);
    click(sheet, u"choosePrivateKey"_s);
    ASSERT_TRUE(
        test::waitUntil([&] { return label(sheet, u"privateKeyFile"_s) == u"docs-key-encrypted.pem"_s; }));
    EXPECT_TRUE(passphrase->text().isEmpty()) << "choosing a key empties the passphrase";

    QTest::keyClicks(passphrase, u"wrong"_s);
    click(sheet, u"importCertificate"_s);
    ASSERT_TRUE(test::waitUntil([&] { return !label(sheet, u"certificateError"_s).isEmpty(); }, 60s));
    EXPECT_EQ(
        label(sheet, u"certificateError"_s),
        u"The private key could not be unlocked. Check its passphrase and choose a valid PEM private key."_s);
    EXPECT_TRUE(passphrase->text().isEmpty());
    EXPECT_EQ(label(sheet, u"certificateFile"_s), u"docs.pem"_s) << "the chosen files stay chosen";
    EXPECT_TRUE(sheet->findChild<QPushButton *>(u"importCertificate"_s)->isEnabled());

    QTest::keyClicks(passphrase, u"open-sesame-42"_s);
    click(sheet, u"importCertificate"_s);
    ASSERT_TRUE(test::waitUntil([&] { return !sheet; }, 120s))
        << label(sheet, u"certificateError"_s).toStdString();
    EXPECT_EQ(home->activity().front().text, u"Imported certificate for docs"_s)
        << home->error().value_or(u""_s).toStdString();
    EXPECT_EQ(home.stored(docs.id).certificateSource, SiteCertificateSource::custom);
    EXPECT_EQ(certificateFileBytes(home->sites().certificatePath(docs)), certificateFileBytes(certificate));
    EXPECT_EQ(certificateFileBytes(encryptedKey), encryptedBefore) << "the user's key file is never changed";
    QDirIterator files(home.root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        EXPECT_FALSE(certificateFileBytes(file).contains("open-sesame-42")) << file.toStdString();
    }
}

TEST_F(SiteCertificateSheetTest, ASiteWithoutACertificateOffersOnlyTheImport)
{
    const Site plain = home.addSite(u"plain"_s, {{u"index.html"_s, "plain"}});
    QPointer<SiteCertificateSheet> sheet =
        new SiteCertificateSheet(sitesContextOf(home.model()), plain, &host);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    ASSERT_TRUE(test::waitUntil([&] { return sheet->findChild<QLabel *>(u"noCertificate"_s)->isVisible(); }));
    EXPECT_FALSE(sheet->findChild<QPushButton *>(u"renewCertificate"_s)->isVisible());
    EXPECT_FALSE(sheet->findChild<QPushButton *>(u"showCertificate"_s)->isVisible());
    EXPECT_TRUE(sheet->findChild<QPushButton *>(u"chooseCertificate"_s)->isEnabled());

    // Import needs both files; a cancelled panel clears the earlier choice.
    FileDialogScript::answerNext(u"/tmp/docs.pem"_s);
    click(sheet, u"chooseCertificate"_s);
    ASSERT_TRUE(test::waitUntil([&] { return label(sheet, u"certificateFile"_s) == u"docs.pem"_s; }));
    EXPECT_FALSE(sheet->findChild<QPushButton *>(u"importCertificate"_s)->isEnabled());
    ASSERT_EQ(FileDialogScript::takeRequests().size(), 1U);
    FileDialogScript::answerNext(std::nullopt);
    click(sheet, u"chooseCertificate"_s);
    // Each half said apart: the panel asked for, the sheet still open, and what the row shows.
    EXPECT_TRUE(
        test::waitUntil([&] { return !sheet || label(sheet, u"certificateFile"_s) == u"None selected"_s; }));
    ASSERT_TRUE(sheet) << "the sheet closed";
    EXPECT_EQ(FileDialogScript::takeRequests().size(), 1U) << "the second click asked for no panel";
    EXPECT_EQ(label(sheet, u"certificateFile"_s), u"None selected"_s);
}

} // namespace
} // namespace kiv
