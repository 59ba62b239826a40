// The lasting connections of the Sharing page against the real app model and the tunnel-client
// stand-in: a dashboard connector saved from a typed token (which is stored nowhere in the clear
// but in its private token file), started after review and removed; an imported named tunnel
// whose edited routes are saved and shared.
#include <QComboBox>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "FixturePrograms.h"
#include "ModelInHome.h"
#include "WidgetLookup.h"
#include "app/model/AppSiteStart.h"
#include "app/shell/AreaContexts.h"
#include "app/support/ErrorLine.h"
#include "app/support/FileDialogs.h"
#include "app/support/MessageBoxes.h"
#include "app/views/sharing/SharingConnectorSheet.h"
#include "app/views/sharing/SharingRoutesView.h"
#include "app/views/sharing/SharingView.h"
#include "app/views/sites/SiteSharingView.h"
#include "core/sharing/TunnelManager.h"
#include "core/sites/SiteManager.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

QByteArray connectionsFileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// Every file below `folder` that holds `secret`.
QStringList filesHolding(const QString &folder, const QByteArray &secret)
{
    QStringList found;
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        if (connectionsFileBytes(file).contains(secret)) {
            found << file;
        }
    }
    return found;
}

bool runsShared(AppModel &model, const QUuid &site, TunnelKind kind)
{
    for (const TunnelSession &session : model.tunnels().tunnels()) {
        if (session.siteID == site && session.kind == kind && session.state.isRunning()) {
            return true;
        }
    }
    return false;
}

class SharingConnections : public testing::Test
{
protected:
    SharingConnections()
    {
        MessageBoxScript::script();
        FileDialogScript::script();
        const QString bin = home.root() + u"/bin"_s;
        QDir().mkpath(bin);
        EXPECT_TRUE(QFile::copy(QString::fromUtf8(test::tunnelStandInProgram), bin + u"/cloudflared"_s));
        home.load();
        docs = home.addSite(u"docs"_s, {{u"index.html"_s, "The handbook."}});
        blog = home.addSite(u"blog"_s, {{u"index.html"_s, "The blog."}});
        test::awaitWithin(home->siteStart().startSite(docs), 120s);
        EXPECT_TRUE(home.isRunning(docs)) << home->error().value_or(u""_s).toStdString();
        page.resize(test::firstRunPageSize(home.model()));
        page.show();
        QTest::mouseClick(test::find<QToolButton>(page, u"manageConnections"_s), Qt::LeftButton);
    }
    ~SharingConnections() override
    {
        MessageBoxScript::takeShown();
        FileDialogScript::takeRequests();
    }
    void click(QWidget *parent, const QString &name)
    {
        QTest::mouseClick(parent->findChild<QPushButton *>(name), Qt::LeftButton);
    }

    test::ModelInHome home;
    Site docs;
    Site blog;
    SharingView page{sharingContextOf(home.model())};
};

TEST_F(SharingConnections, ATypedConnectorTokenIsKeptOnlyInItsPrivateFileAndTheConnectorRunsAfterReview)
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString token = QString::fromLatin1(
        u"{\"a\":\"0123456789abcdef0123456789abcdef\",\"t\":\"%1\",\"s\":\"dG9wLXNlY3JldC1mb3ItdGhlLXRlc3Q=\"}"_s
            .arg(id)
            .toUtf8()
            .toBase64());
    click(&page, u"addConnectorToken"_s);
    SharingConnectorSheet *sheet = nullptr;
    ASSERT_TRUE(test::waitUntil(
        [&] { return (sheet = page.findChild<SharingConnectorSheet *>()) && sheet->isVisible(); }));
    auto *save = sheet->findChild<QPushButton *>(u"saveConnector"_s);
    auto *field = sheet->findChild<QLineEdit *>(u"connectorToken"_s);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    QTest::keyClicks(sheet->findChild<QLineEdit *>(u"connectorName"_s), u"Office"_s);
    QTest::keyClicks(field, u"cloudflared service install "_s + token);
    EXPECT_FALSE(save->isEnabled()) << "no route associated yet";
    click(sheet, u"addRoute"_s);
    ASSERT_TRUE(
        test::waitUntil([&] { return sheet->findChild<QLineEdit *>(u"routeHostname"_s) != nullptr; }));
    QTest::keyClicks(sheet->findChild<QLineEdit *>(u"routeHostname"_s), u"docs.example.com"_s);
    ASSERT_TRUE(save->isEnabled());
    click(sheet, u"saveConnector"_s);
    EXPECT_EQ(home->error(),
              u"Paste only the Cloudflare connector token, without the installation command."_s);
    EXPECT_TRUE(sheet->isVisible()) << "a refused save keeps the sheet and what was typed";
    auto *error = sheet->findChild<ErrorLine *>(u"connectorError"_s);
    EXPECT_TRUE(error->isVisible()) << "the sheet says why, not only the banner behind it";
    EXPECT_EQ(error->message(), home->error().value_or(u""_s));
    EXPECT_EQ(field->text(), u"cloudflared service install "_s + token);
    test::saveScreenshot(*sheet, u"sharing"_s, u"connector-sheet"_s);

    home->setError(std::nullopt);
    field->clear();
    EXPECT_FALSE(error->isVisible()) << "editing clears the refusal";
    QTest::keyClicks(field, token);
    click(sheet, u"saveConnector"_s);
    ASSERT_TRUE(test::waitUntil([&] { return page.findChild<SharingConnectorSheet *>() == nullptr; }))
        << home->error().value_or(u""_s).toStdString();
    EXPECT_EQ(home->activity().front().text, u"Saved Cloudflare connector"_s);
    ASSERT_EQ(home->tunnels().remoteTunnels().size(), 1U);
    const RemoteTunnel saved = home->tunnels().remoteTunnels().front();
    const QString row = u"connector-"_s + saved.id;
    ASSERT_TRUE(test::waitUntil([&] { return page.findChild<QWidget *>(row) != nullptr; }));
    EXPECT_EQ(test::find<QWidget>(page, row)->findChild<QLabel *>(u"connectorRoutes"_s)->text(),
              u"1 associated routes · Dashboard managed"_s);

    MessageBoxScript::answerNext(true);
    click(test::find<QWidget>(page, row), u"startConnector"_s);
    ASSERT_TRUE(test::waitUntil([&] { return runsShared(home.model(), docs.id, TunnelKind::remote); }, 120s))
        << home->error().value_or(u""_s).toStdString();
    EXPECT_EQ(MessageBoxScript::takeShown().value(0).section(QLatin1Char(':'), 0, 0),
              u"Start this dashboard-managed tunnel?"_s);
    EXPECT_EQ(home->activity().front().text, u"Started Cloudflare dashboard connector"_s);
    test::saveScreenshot(page, u"sharing"_s, u"sharing-connections"_s);

    // The token is in its owner-only file and nowhere else: not in a saved list, a log, the
    // preferences or the activity list.
    EXPECT_EQ(filesHolding(home.root(), token.toUtf8()), QStringList{saved.tokenFile});
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                      QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    EXPECT_FALSE(QFile::permissions(saved.tokenFile) & others);
    EXPECT_TRUE(filesHolding(home.filePath(u".config"_s), token.toUtf8()).isEmpty());
    for (const ActivityItem &item : home->activity()) {
        EXPECT_FALSE(item.text.contains(token)) << item.text.toStdString();
    }

    MessageBoxScript::answerNext(true);
    click(test::find<QWidget>(page, row), u"removeConnector"_s);
    ASSERT_TRUE(test::waitUntil([&] { return home->error().has_value(); }));
    EXPECT_EQ(home->error(), u"Stop this connector before removing its saved token."_s);
    EXPECT_EQ(home->tunnels().remoteTunnels().size(), 1U);
    home->setError(std::nullopt);
    home->tunnels().stopSite(docs.id);
    MessageBoxScript::answerNext(true);
    ASSERT_TRUE(test::waitUntil([&] { return page.findChild<QWidget *>(row) != nullptr; }));
    click(test::find<QWidget>(page, row), u"removeConnector"_s);
    ASSERT_TRUE(test::waitUntil([&] { return home->tunnels().remoteTunnels().empty(); }))
        << home->error().value_or(u""_s).toStdString();
    EXPECT_FALSE(QFile::exists(saved.tokenFile));
    EXPECT_TRUE(filesHolding(home.root(), token.toUtf8()).isEmpty());
}

TEST_F(SharingConnections, AnImportedTunnelsEditedRoutesAreSavedAndSharedOnceEverySiteRuns)
{
    QTemporaryDir downloads;
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString credentials = downloads.filePath(u"Main.json"_s);
    QFile file(credentials);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        u"{\"AccountTag\":\"0123456789abcdef0123456789abcdef\",\"TunnelSecret\":\"c2VjcmV0\",\"TunnelID\":\"%1\"}"_s
            .arg(id)
            .toUtf8());
    file.close();
    EXPECT_FALSE(test::find<QWidget>(page, u"namedRoutes"_s)->isVisible()) << "no tunnel chosen";

    FileDialogScript::answerNext(credentials);
    click(&page, u"importCredentials"_s);
    ASSERT_TRUE(test::waitUntil([&] { return test::find<QWidget>(page, u"namedRoutes"_s)->isVisible(); }))
        << home->error().value_or(u""_s).toStdString();
    EXPECT_EQ(home->activity().front().text, u"Imported named tunnel"_s);
    EXPECT_FALSE(test::find<QPushButton>(page, u"shareRoutes"_s)->isEnabled()) << "no routes yet";
    QWidget *editor = test::find<QWidget>(page, u"namedRoutes"_s);
    // The editor shown just now is laid out by posted events: until then its buttons have no height.
    ASSERT_TRUE(
        test::waitUntil([&] { return !test::find<QPushButton>(editor, u"addRoute"_s)->size().isEmpty(); }));
    click(editor, u"addRoute"_s);
    click(editor, u"addRoute"_s);
    QList<QLineEdit *> hostnames;
    ASSERT_TRUE(test::waitUntil(
        [&] { return (hostnames = editor->findChildren<QLineEdit *>(u"routeHostname"_s)).size() == 2; }));
    QTest::keyClicks(hostnames[0], u"docs.example.com"_s);
    auto *secondSite = editor->findChildren<QComboBox *>(u"routeSite"_s)[1];
    const int blogIndex = secondSite->findData(blog.id);
    secondSite->setCurrentIndex(blogIndex);
    Q_EMIT secondSite->activated(blogIndex);
    QTest::keyClicks(hostnames[1], u"blog.example.com"_s);
    click(&page, u"saveRoutes"_s);
    ASSERT_EQ(home->tunnels().namedTunnels().size(), 1U);
    const std::vector<TunnelRoute> routes = home->tunnels().namedTunnels().front().routes;
    ASSERT_EQ(routes.size(), 2U) << home->error().value_or(u""_s).toStdString();
    EXPECT_EQ(routes[0].siteID, docs.id);
    EXPECT_EQ(routes[0].hostname, u"docs.example.com"_s);
    EXPECT_EQ(routes[1].siteID, blog.id);
    EXPECT_EQ(home->activity().front().text, u"Saved domain routes"_s);
    test::saveScreenshot(*test::find<QWidget>(page, u"sharingRoutes"_s), u"sharing"_s, u"route-editor"_s);

    MessageBoxScript::answerNext(true);
    click(&page, u"shareRoutes"_s);
    ASSERT_TRUE(test::waitUntil([&] { return home->activity().front().failed; }));
    EXPECT_EQ(home->activity().front().text,
              u"Started sharing domain routes: Start every selected site before sharing its routes."_s);
    EXPECT_EQ(MessageBoxScript::takeShown().value(0).section(QLatin1Char(':'), 0, 0),
              u"Share 2 domain routes publicly?"_s);

    test::awaitWithin(home->siteStart().startSite(blog), 120s);
    ASSERT_TRUE(
        test::waitUntil([&] { return test::find<QPushButton>(page, u"shareRoutes"_s)->isEnabled(); }));
    MessageBoxScript::answerNext(true);
    click(&page, u"shareRoutes"_s);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return runsShared(home.model(), docs.id, TunnelKind::named) &&
                   runsShared(home.model(), blog.id, TunnelKind::named);
        },
        120s))
        << home->error().value_or(u""_s).toStdString();
    EXPECT_EQ(home->activity().front().text, u"Started sharing domain routes"_s);
}

TEST(SharingRoutesView, ABrokenCredentialsFileIsRefusedAndAValidOneSelectsItsTunnel)
{
    FileDialogScript::script();
    test::ModelInHome home;
    home.load();
    home.addSite(u"docs"_s, {{u"index.html"_s, "The handbook."}});
    SharingRoutesView view(sharingContextOf(home.model()));
    view.show();
    QTemporaryDir downloads;
    const auto write = [&](const QString &name, const QByteArray &content) {
        QFile file(downloads.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return file.fileName();
    };
    auto *import = view.findChild<QPushButton *>(u"importCredentials"_s);

    FileDialogScript::answerNext(write(u"Broken.json"_s, "{\"AccountTag\":"));
    QTest::mouseClick(import, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return home->error().has_value(); }));
    EXPECT_TRUE(home->tunnels().namedTunnels().empty());
    EXPECT_FALSE(view.findChild<QWidget *>(u"namedRoutes"_s)->isVisible());

    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    FileDialogScript::answerNext(write(
        u"Main.json"_s,
        u"{\"AccountTag\":\"0123456789abcdef0123456789abcdef\",\"TunnelSecret\":\"c2VjcmV0\",\"TunnelID\":\"%1\"}"_s
            .arg(id)
            .toUtf8()));
    QTest::mouseClick(import, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return view.findChild<QWidget *>(u"namedRoutes"_s)->isVisible(); }))
        << home->error().value_or(u""_s).toStdString();
    ASSERT_EQ(home->tunnels().namedTunnels().size(), 1U);
    EXPECT_EQ(home->activity().front().text, u"Imported named tunnel"_s);
    EXPECT_FALSE(view.findChild<QPushButton *>(u"shareRoutes"_s)->isEnabled()) << "no routes yet";
    FileDialogScript::takeRequests();
}

} // namespace
} // namespace kiv
