// An own-domain share from the sharing sheet, end to end against the real app model: the account
// is connected with its saved certificate, its domain comes from the account API (played in
// process), and the tunnel-client stand-in creates the tunnel, its DNS route and its connector,
// whose run configuration is exactly the one the core writes for the route.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "FixturePrograms.h"
#include "ModelInHome.h"
#include "app/shell/AreaContexts.h"
#include "app/support/MessageBoxes.h"
#include "app/views/sites/SiteSharingView.h"
#include "core/sharing/CloudflareDomainDiscovery.h"
#include "core/sharing/SiteSharingPlan.h"
#include "core/sharing/TunnelConfiguration.h"
#include "core/sharing/TunnelManager.h"
#include "core/sites/SiteManager.h"
#include "platform/defaults/UserDefaults.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

const QString zone = u"0123456789abcdef0123456789abcdef"_s;
const QString account = u"fedcba9876543210fedcba9876543210"_s;

QByteArray accountCertificate()
{
    const QByteArray payload =
        u"{\"zoneID\":\"%1\",\"accountID\":\"%2\",\"apiToken\":\"api-token-1\"}"_s.arg(zone, account)
            .toUtf8();
    return "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n-----BEGIN ARGO TUNNEL "
           "TOKEN-----\n" +
           payload.toBase64() + "\n-----END ARGO TUNNEL TOKEN-----\n";
}

/// The account API's answer for the certificate's zone: the domain example.com.
std::shared_ptr<const CloudflareDomainDiscovery> exampleDomain()
{
    return std::make_shared<CloudflareDomainDiscovery>(
        [](QNetworkRequest request, CancellationToken) -> QCoro::Task<CloudflareDomainDiscovery::Response> {
            const QByteArray body = u"{\"success\":true,\"result\":{\"id\":\"%1\",\"name\":\"example.com\","
                                    u"\"account\":{\"id\":\"%2\"}}}"_s.arg(zone, account)
                                        .toUtf8();
            co_return CloudflareDomainDiscovery::Response{.body = body, .status = 200, .url = request.url()};
        });
}

QByteArray ownDomainFileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// The file given after "--config" in the stand-in's recorded runs.
QString recordedConfiguration(const QString &record)
{
    const QStringList lines = QString::fromUtf8(ownDomainFileBytes(record)).split(u'\n');
    for (qsizetype index = 0; index + 1 < lines.size(); ++index) {
        if (lines[index] == u"arg:--config"_s) {
            return lines[index + 1].mid(4);
        }
    }
    return {};
}

TEST(SiteSharingOwnDomain, ConnectsTheAccountThenSharesUnderItsDomainWithTheCoresExactConfiguration)
{
    MessageBoxScript::script();
    QTemporaryDir scratch;
    const QString record = scratch.filePath(u"runs.txt"_s);
    qputenv("KIV_TUNNEL_STANDIN", (u"record="_s + record).toUtf8());
    {
        test::ModelInHome home(exampleDomain());
        const QString bin = home.root() + u"/bin"_s;
        QDir().mkpath(bin);
        ASSERT_TRUE(QFile::copy(QString::fromUtf8(test::tunnelStandInProgram), bin + u"/cloudflared"_s));
        test::writeFile(home.root() + u"/cloudflare/cert.pem"_s, accountCertificate());
        home.load();
        const Site docs = home.addSite(u"Docs Site"_s, {{u"index.html"_s, "The handbook."}});
        QWidget host;
        host.resize(700, 700);
        host.show();
        auto *sheet = new SiteSharingView(sitesContextOf(home.model()), docs.id, &host);
        sheet->open();
        ASSERT_TRUE(test::waitUntil([&] { return sheet->isVisible(); }));
        const auto find = [sheet](const QString &name) { return sheet->findChild<QWidget *>(name); };

        QTest::mouseClick(static_cast<QPushButton *>(find(u"linkTypeDomain"_s)), Qt::LeftButton);
        ASSERT_TRUE(find(u"connectAccount"_s)->isVisible());
        EXPECT_FALSE(find(u"shareSite"_s)->isEnabled()) << "no account yet";
        QTest::mouseClick(static_cast<QPushButton *>(find(u"connectAccount"_s)), Qt::LeftButton);
        auto *field = static_cast<QLineEdit *>(find(u"subdomain"_s));
        ASSERT_TRUE(test::waitUntil([&] { return field->isVisible(); }, 30s))
            << home->tunnels().domainDiscoveryError().value_or(u""_s).toStdString();
        EXPECT_EQ(home->activity().front().text, u"Connected Cloudflare account"_s);
        EXPECT_EQ(field->text(), u"docs-site"_s);
        EXPECT_EQ(static_cast<QLabel *>(find(u"domainSuffix"_s))->text(), u".example.com"_s);
        EXPECT_EQ(static_cast<QLabel *>(find(u"addressHint"_s))->text(), u"https://docs-site.example.com"_s);
        const QString tunnelName = SiteSharingPlan::suggestedTunnelName(docs);
        EXPECT_EQ(static_cast<QLabel *>(find(u"createTunnelNote"_s))->text(),
                  u"KIV will create "_s + tunnelName + u"."_s);

        // A whole hostname pasted into the field keeps only its label there.
        field->selectAll();
        QTest::keyClicks(field, u"handbook.example.com"_s);
        EXPECT_EQ(field->text(), u"handbook"_s);
        EXPECT_EQ(static_cast<QLabel *>(find(u"addressHint"_s))->text(), u"https://handbook.example.com"_s);
        // Laid out as shown: each wrapped note as tall as its text at its width, no gap below it.
        // A new text that wraps otherwise lays the sheet out again in more than one pass.
        auto *createNote = static_cast<QLabel *>(find(u"createTunnelNote"_s));
        EXPECT_TRUE(test::waitUntil([&] {
            return createNote->height() == createNote->heightForWidth(createNote->width());
        })) << createNote->height()
            << " for " << createNote->heightForWidth(createNote->width());
        test::saveScreenshot(*sheet, u"sharing"_s, u"sharing-sheet-own-domain"_s);

        MessageBoxScript::answerNext(true);
        QTest::mouseClick(static_cast<QPushButton *>(find(u"shareSite"_s)), Qt::LeftButton);
        ASSERT_TRUE(test::waitUntil(
            [&] {
                for (const TunnelSession &session : home->tunnels().tunnels()) {
                    if (session.siteID == docs.id && session.state.isRunning()) {
                        return true;
                    }
                }
                return false;
            },
            120s))
            << home->error().value_or(u""_s).toStdString();
        EXPECT_EQ(MessageBoxScript::takeShown(),
                  QStringList{
                      u"Share Docs Site publicly?: KIV will connect handbook.example.com in your Cloudflare "
                      u"account and publish only this site. Anyone with the address can reach it until you "
                      u"stop sharing. The local site starts if needed; stopping sharing retains its tunnel "
                      u"and DNS record."_s});
        EXPECT_EQ(home->activity().front().text, u"Started Cloudflare connector for Docs Site"_s);
        EXPECT_EQ(home->defaults().value(SiteSharingView::lastDomainKey).value_or(QVariant()).toString(),
                  u"example.com"_s);

        ASSERT_EQ(home->tunnels().namedTunnels().size(), 1U);
        const NamedTunnel tunnel = home->tunnels().namedTunnels().front();
        EXPECT_EQ(tunnel.name, tunnelName);
        ASSERT_EQ(tunnel.routes.size(), 1U);
        EXPECT_EQ(tunnel.routes[0].siteID, docs.id);
        EXPECT_EQ(tunnel.routes[0].hostname, u"handbook.example.com"_s);
        const Site running = home.stored(docs.id);
        ASSERT_TRUE(test::waitUntil([&] { return !recordedConfiguration(record).isEmpty(); }));
        EXPECT_EQ(QString::fromUtf8(ownDomainFileBytes(recordedConfiguration(record))),
                  TunnelConfiguration::namedConfig(tunnel.id, {{u"handbook.example.com"_s, running.port}},
                                                   tunnel.credentialsPath));
        EXPECT_TRUE(QString::fromUtf8(ownDomainFileBytes(record)).contains(u"arg:handbook.example.com"_s))
            << "the DNS route was created for the hostname";
        home->tunnels().stopAll();
        MessageBoxScript::takeShown();
    }
    qunsetenv("KIV_TUNNEL_STANDIN");
}

TEST(SiteSharingViewLink, AnInvalidSubdomainIsFlaggedAndBlocksTheShareUntilMended)
{
    test::ModelInHome home(exampleDomain());
    const QString bin = home.root() + u"/bin"_s;
    QDir().mkpath(bin);
    ASSERT_TRUE(QFile::copy(QString::fromUtf8(test::tunnelStandInProgram), bin + u"/cloudflared"_s));
    test::writeFile(home.root() + u"/cloudflare/cert.pem"_s, accountCertificate());
    home.load();
    const Site docs = home.addSite(u"Docs Site"_s, {{u"index.html"_s, "The handbook."}});
    QWidget host;
    host.resize(700, 700);
    host.show();
    auto *sheet = new SiteSharingView(sitesContextOf(home.model()), docs.id, &host);
    sheet->open();
    ASSERT_TRUE(test::waitUntil([&] { return sheet->isVisible(); }));
    const auto find = [sheet](const QString &name) { return sheet->findChild<QWidget *>(name); };
    QTest::mouseClick(static_cast<QPushButton *>(find(u"linkTypeDomain"_s)), Qt::LeftButton);
    QTest::mouseClick(static_cast<QPushButton *>(find(u"connectAccount"_s)), Qt::LeftButton);
    auto *field = static_cast<QLineEdit *>(find(u"subdomain"_s));
    ASSERT_TRUE(test::waitUntil([&] { return field->isVisible(); }, 30s))
        << home->tunnels().domainDiscoveryError().value_or(u""_s).toStdString();
    auto *hint = static_cast<QLabel *>(find(u"addressHint"_s));
    auto *share = static_cast<QPushButton *>(find(u"shareSite"_s));
    ASSERT_TRUE(share->isEnabled()) << "the suggested subdomain is valid";

    for (const QString &typed : {u"bad_name!"_s, u"docs.other.org"_s}) {
        SCOPED_TRACE(typed.toStdString());
        field->selectAll();
        QTest::keyClicks(field, typed);
        EXPECT_EQ(hint->text(), u"Enter a subdomain using letters, numbers, and hyphens."_s);
        EXPECT_FALSE(share->isEnabled());
    }
    field->selectAll();
    QTest::keyClicks(field, u"docs-2"_s);
    EXPECT_EQ(hint->text(), u"https://docs-2.example.com"_s);
    EXPECT_TRUE(share->isEnabled());
    EXPECT_TRUE(home->tunnels().tunnels().empty()) << "nothing is shared before the click";
}

} // namespace
} // namespace kiv
