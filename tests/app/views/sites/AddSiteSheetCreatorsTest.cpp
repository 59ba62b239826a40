// The add-site sheet with a real creator: a phpMyAdmin release made from Debian's phpmyadmin
// package, served over loopback HTTPS under the release hosts' own names, becomes a running site
// that signs in to a real MariaDB; the sheet selects it, records it and opens it in the browser.
#include "app/views/sites/AddSiteSheet.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "LoopbackPackageOrigin.h"
#include "ModelInHome.h"
#include "app/support/ErrorLine.h"
#include "core/creators/PHPMyAdminInstaller.h"
#include "core/externaldb/RealDatabaseServers.h"
#include "core/sites/SiteManager.h"
#include "support/EventWait.h"
#include "support/FixturePlaces.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

/// Stands in for the desktop's browser: remembers what it was asked to open.
class BrowserStandIn final : public QObject
{
    Q_OBJECT
public:
    BrowserStandIn()
    {
        QDesktopServices::setUrlHandler(u"http"_s, this, "open");
        QDesktopServices::setUrlHandler(u"https"_s, this, "open");
    }
    ~BrowserStandIn() override
    {
        QDesktopServices::unsetUrlHandler(u"http"_s);
        QDesktopServices::unsetUrlHandler(u"https"_s);
    }
    Q_INVOKABLE void open(const QUrl &url) { opened << url; }
    QList<QUrl> opened;
};

/// Runs curl with a cookie jar; the body of the last answer.
QString browse(const QString &jar, const QStringList &arguments)
{
    QProcess curl;
    curl.start(u"/usr/bin/curl"_s, QStringList{u"--silent"_s, u"--location"_s, u"--max-time"_s, u"60"_s,
                                               u"--cookie"_s, jar, u"--cookie-jar"_s, jar} +
                                       arguments);
    EXPECT_TRUE(curl.waitForFinished(90'000) && curl.exitCode() == 0)
        << curl.readAllStandardError().toStdString();
    return QString::fromUtf8(curl.readAllStandardOutput());
}

/// Signs in through phpMyAdmin's own form: the token and session of the form page, then the POST.
QString signIn(quint16 port, const QString &jar, const QString &user, const QString &password)
{
    const QString address = u"http://127.0.0.1:%1/index.php"_s.arg(port);
    const QString form = browse(jar, {address});
    const auto hidden = [&form](const QString &name) {
        const QRegularExpression field(uR"re(name="%1" value="([^"]*)")re"_s.arg(name));
        return field.match(form).captured(1);
    };
    EXPECT_FALSE(hidden(u"token"_s).isEmpty()) << form.left(2000).toStdString();
    return browse(jar, {u"--data-urlencode"_s, u"pma_username="_s + user, u"--data-urlencode"_s,
                        u"pma_password="_s + password, u"--data-urlencode"_s, u"server=1"_s,
                        u"--data-urlencode"_s, u"token="_s + hidden(u"token"_s), u"--data-urlencode"_s,
                        u"set_session="_s + hidden(u"set_session"_s), address + u"?route=/"_s});
}

/// Debian's phpMyAdmin as the release feed and files hosts serve a release.
void publishPHPMyAdmin(test::LoopbackPackageOrigin &origin, const QString &scratch)
{
    const QString version = u"5.2.1"_s;
    const QString root = u"phpMyAdmin-"_s + version + u"-all-languages"_s;
    const QString built = scratch + u"/release.zip"_s;
    QProcess make;
    make.start(u"/bin/bash"_s,
               {test::FixturePlaces::sourceRoot() + u"/tests/fixtures/phpmyadmin/make-release-archive.sh"_s,
                version, built});
    ASSERT_TRUE(make.waitForFinished(300'000) && make.exitCode() == 0)
        << make.readAllStandardError().toStdString();
    QFile release(built);
    ASSERT_TRUE(release.open(QIODevice::ReadOnly));
    const QByteArray archive = release.readAll();
    const QString path = u"/phpMyAdmin/"_s + version + u'/' + root + u".zip"_s;
    origin.publish(u"/home_page/version.json"_s,
                   R"({"date":"2025-01-21","version":"5.2.1","releases":[{"version":"5.2.1","php_versions":)"
                   R"(">=7.2.5,<9.0"}]})");
    origin.publish(path, archive);
    origin.publish(path + u".sha256"_s,
                   QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex() + "  " +
                       root.toUtf8() + ".zip\n");
}

TEST(AddSiteSheetCreators, APHPMyAdminSiteIsCreatedStartedOpenedAndSignsInToMariaDB)
{
    QTemporaryDir served;
    QTemporaryDir scratch;
    const PHPMyAdminInstaller::Hosts hosts;
    test::LoopbackPackageOrigin origin(served.path(), {hosts.feed, hosts.files});
    publishPHPMyAdmin(origin, scratch.path());
    test::RealMariaDB database;
    ASSERT_TRUE(database.isReady());
    test::ModelInHome home(PackageSources::fromBuildSettings().signedPackages, origin.sessionConfiguration());
    home.load();
    BrowserStandIn browser;

    QWidget window;
    window.show();
    auto *sheet = new AddSiteSheet(&home.model(), &window);
    QPointer<AddSiteSheet> guard(sheet);
    sheet->open();
    auto *kind = sheet->findChild<QComboBox *>(u"projectType"_s);
    kind->setCurrentIndex(kind->findData(u"phpmyadmin"_s));
    QTest::keyClicks(sheet->findChild<QLineEdit *>(u"projectName"_s), u"pma"_s);
    auto *port = sheet->findChild<QLineEdit *>(u"databasePort"_s);
    port->clear();
    QTest::keyClicks(port, u" %1 "_s.arg(database.port()));
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"addSitePrimary"_s), Qt::LeftButton);
    EXPECT_TRUE(sheet->isCreating());
    EXPECT_EQ(sheet->findChild<QPushButton *>(u"cancelAddSite"_s)->text(), u"Cancel Creation"_s);
    EXPECT_FALSE(sheet->findChild<QPushButton *>(u"addSitePrimary"_s)->isEnabled());
    ASSERT_TRUE(test::waitUntil([&] { return !guard || !guard->isCreating(); }, 300s));
    ASSERT_TRUE(test::waitUntil([&] { return !guard || !guard->isVisible(); }))
        << guard->findChild<ErrorLine *>(u"addSiteError"_s)->message().toStdString();

    ASSERT_EQ(home->sites().sites().size(), 1U);
    const Site pma = home->sites().sites().front();
    EXPECT_EQ(home->selectedSiteID(), pma.id);
    EXPECT_EQ(pma.phpVersion, u"8.2"_s) << "pinned to the line of the PHP it was made for";
    ASSERT_TRUE(home.isRunning(pma)) << home->error().value_or(u""_s).toStdString();
    QStringList texts;
    for (const ActivityItem &item : home->activity()) {
        texts.prepend(item.text);
    }
    // The projects folder's sites start on their own; the pin then restarts it once.
    texts.removeAll(u"Updated pma"_s);
    EXPECT_EQ(texts,
              (QStringList{u"Created pma"_s, u"Created phpMyAdmin 5.2.1 for an existing local database"_s,
                           u"Started pma"_s}));
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened.front().port(), pma.port);

    QTemporaryDir jars;
    const QString signedIn =
        signIn(static_cast<quint16>(pma.port), jars.filePath(u"jar"_s), u"shop"_s, test::awkwardPassword());
    EXPECT_TRUE(signedIn.contains(u"route=/logout"_s)) << signedIn.left(3000).toStdString();
}

} // namespace
} // namespace kiv

#include "AddSiteSheetCreatorsTest.moc"
