// The add-site sheet with the real creators: WordPress and phpMyAdmin releases made from Debian's
// packages, served over loopback HTTPS under the release hosts' own names and verified as in
// production, become running sites: WordPress on a MariaDB service of its own installed from a
// signed test package, phpMyAdmin signing in to a real MariaDB. The sheet selects each site,
// records it and opens it in the browser. MariaDB refuses to run as root, so the WordPress test
// runs again as nobody. A Laravel project is made with Composer, from a local repository or from
// the package host scripts/run.sh starts.
#include "app/model/AppSiteSettings.h"
#include "app/shell/AreaContexts.h"
#include "app/views/sites/AddSiteSheet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/shell/PackageOriginSettings.h"
#include "app/support/BusyLine.h"
#include "app/support/ErrorLine.h"
#include "core/creators/LaravelInstaller.h"
#include "core/creators/PHPMyAdminInstaller.h"
#include "core/creators/WordPressInstaller.h"
#include "core/externaldb/RealDatabaseServers.h"
#include "core/foundation/KIVPaths.h"
#include "core/projects/ProjectManifest.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"
#include "package-kit/FixturePlaces.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "support/DebianWordPress.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
namespace Fixture = test::ServicePackageFixture;

/// Stands in for the desktop's browser: remembers what it was asked to open.
class CreatorBrowserStandIn final : public QObject
{
    Q_OBJECT
public:
    CreatorBrowserStandIn()
    {
        QDesktopServices::setUrlHandler(u"http"_s, this, "open");
        QDesktopServices::setUrlHandler(u"https"_s, this, "open");
    }
    ~CreatorBrowserStandIn() override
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
void publishPHPMyAdmin(test::LoopbackPackageOrigin &origin, const QString &scratch,
                       bool stallDownload = false)
{
    const QString version = u"5.2.1"_s;
    const QString root = u"phpMyAdmin-"_s + version + u"-all-languages"_s;
    const QString built = scratch + u"/release.zip"_s;
    QProcess make;
    make.start(u"/bin/bash"_s, {test::FixturePlaces::sourceRoot() +
                                    u"/tools/package-kit/phpmyadmin/make-release-archive.sh"_s,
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
    if (stallDownload) {
        origin.setFault(path, {.stallAfter = 1024});
    }
    origin.publish(path + u".sha256"_s,
                   QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex() + "  " +
                       root.toUtf8() + ".zip\n");
}

using test::debianWordPress;

/// The WordPress release service's answer and the release, on the hosts the creator trusts.
void publishWordPress(test::LoopbackPackageOrigin &origin, const WordPressInstaller::Hosts &hosts)
{
    QFile release(debianWordPress() + u"/wordpress.zip"_s);
    ASSERT_TRUE(release.open(QIODevice::ReadOnly));
    const QByteArray archive = release.readAll();
    const QString path = u"/release/wordpress-6.1.9.zip"_s;
    origin.publish(path, archive);
    origin.publish(path + u".sha1"_s, WordPressInstaller::sha1Hex(archive).toUtf8() + '\n');
    const QString download = origin.url(path, hosts.downloads).toString();
    origin.setFault(u"/core/version-check/1.7/"_s,
                    {.body = R"({"offers":[{"response":"upgrade","current":"6.1.9","download":")" +
                             download.toUtf8() + "\"}]}"});
}

/// The sheet, filled for `kind` and `name` over a window of its own.
struct FilledSheet
{
    FilledSheet(AppModel &model, const QString &kind, const QString &name)
        : sheet(new AddSiteSheet(sitesContextOf(model), &window))
    {
        window.show();
        sheet->open();
        auto *kinds = sheet->findChild<QComboBox *>(u"projectType"_s);
        kinds->setCurrentIndex(kinds->findData(kind));
        QTest::keyClicks(sheet->findChild<QLineEdit *>(u"projectName"_s), name);
    }
    void type(const QString &field, const QString &text) const
    {
        auto *edit = sheet->findChild<QLineEdit *>(field);
        edit->clear();
        QTest::keyClicks(edit, text);
    }
    /// Presses "Create Site" and waits for the creation's end; true when the sheet closed.
    bool create() const
    {
        QTest::mouseClick(sheet->findChild<QPushButton *>(u"addSitePrimary"_s), Qt::LeftButton);
        EXPECT_TRUE(sheet->isCreating());
        EXPECT_EQ(sheet->findChild<QPushButton *>(u"cancelAddSite"_s)->text(), u"Cancel Creation"_s);
        EXPECT_FALSE(sheet->findChild<QPushButton *>(u"addSitePrimary"_s)->isEnabled());
        EXPECT_TRUE(test::waitUntil([&] { return !sheet->isCreating(); }, 300s));
        return !sheet->isVisible();
    }
    QString error() const { return sheet->findChild<ErrorLine *>(u"addSiteError"_s)->message(); }

    QWidget window;
    AddSiteSheet *sheet;
};

QStringList activityInOrder(AppModel &model)
{
    QStringList texts;
    for (const ActivityItem &item : model.activity()) {
        texts.prepend(item.text);
    }
    // The projects folder's sites start on their own; a pin then restarts them once.
    texts.removeIf([](const QString &text) { return text.startsWith(u"Updated "_s); });
    return texts;
}

TEST(AddSiteSheetCreators, AWordPressSiteRunsOnItsOwnDatabaseAndOpensItsAdministration)
{
    debianWordPress();
    const Fixture::EnginePackage &mariaDB = Fixture::mariaDB();
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    QTemporaryDir served;
    const WordPressInstaller::Hosts hosts;
    test::LoopbackPackageOrigin origin(served.path(), {test::LoopbackPackageOrigin::primaryHost,
                                                       hosts.releaseService, hosts.web, hosts.downloads});
    test::TestSigningKey key;
    Fixture::publish(origin, mariaDB);
    Fixture::publishCatalogue(origin, key, {mariaDB.package});
    publishWordPress(origin, hosts);
    test::ModelInHome home(PackageSource{.origin = origin.origin(), .publicKey = key.publicKey()},
                           origin.sessionConfiguration());
    home.load();
    CreatorBrowserStandIn browser;

    FilledSheet filled(home.model(), u"wordpress"_s, u"blog"_s);
    filled.type(u"wordPressEmail"_s, u"ada@example.test"_s);
    filled.type(u"wordPressPassword"_s, u"correct horse battery"_s);
    ASSERT_TRUE(filled.create()) << filled.error().toStdString();
    EXPECT_TRUE(filled.sheet->findChild<QLineEdit *>(u"wordPressPassword"_s)->text().isEmpty())
        << "the form forgets the password once it has been used";

    ASSERT_EQ(home->sites().sites().size(), 1U);
    const Site blog = home->sites().sites().front();
    EXPECT_EQ(home->viewState().selectedSiteID(), blog.id);
    EXPECT_EQ(home->viewState().selection(), Destination::sites);
    ASSERT_EQ(home->services().instances().size(), 1U);
    const ServiceInstance database = home->services().instances().front();
    const ServiceStatus databaseStatus = home->services().status(database.id);
    EXPECT_TRUE(databaseStatus.isRunning()) << databaseStatus.title().toStdString() << ": "
                                            << databaseStatus.error().value_or(u""_s).toStdString();
    EXPECT_EQ(activityInOrder(home.model()),
              (QStringList{u"Created blog"_s, u"Created WordPress 6.1.9 with a dedicated MariaDB database"_s,
                           u"Started blog"_s}));
    const ProjectManifest manifest = ProjectManifest::read(ProjectManifest::file(blog.path));
    ASSERT_EQ(manifest.services.size(), 1U);
    EXPECT_EQ(manifest.services.front().id, u"database"_s);
    EXPECT_EQ(manifest.services.front().database, u"wordpress"_s);

    ASSERT_TRUE(home.isRunning(blog)) << home->sites().state(blog).label().toStdString() << ": "
                                      << home->sites().state(blog).error().value_or(u""_s).toStdString();
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened.front().path(), u"/wp-admin/"_s);
    const test::HttpAnswer login =
        test::httpRequest(static_cast<quint16>(home.stored(blog.id).port), "/wp-login.php");
    EXPECT_EQ(login.status, "200 OK") << login.head.toStdString();
    EXPECT_TRUE(login.body.contains("user_login")) << login.body.left(2000).toStdString();

    // Over HTTPS WordPress builds its addresses from what the browser used, so its redirect from
    // the administration to the sign-in page stays on the HTTPS port, and so does the form.
    test::awaitWithin(home->siteSettings().setHTTPS(true, home.stored(blog.id)), 120s);
    const Site secured = home.stored(blog.id);
    ASSERT_TRUE(secured.httpsEnabled && secured.httpsPort) << home->error().value_or(u""_s).toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return home.isRunning(secured); }, 120s));
    const QString address = u"https://localhost:%1"_s.arg(*secured.httpsPort);
    QProcess curl;
    curl.start(u"/usr/bin/curl"_s,
               {u"--silent"_s, u"--show-error"_s, u"--location"_s, u"--max-time"_s, u"60"_s, u"--cacert"_s,
                home.root() + u"/certificates/authority/rootCA.pem"_s, u"--write-out"_s,
                u"\n%{http_code} %{url_effective}"_s, address + u"/wp-admin/"_s});
    ASSERT_TRUE(curl.waitForFinished(90'000));
    const QString answer = QString::fromUtf8(curl.readAllStandardOutput());
    const QString last = answer.section(u'\n', -1);
    EXPECT_TRUE(last.startsWith(u"200 "_s + address + u"/wp-login.php?"_s))
        << last.toStdString() << " " << curl.readAllStandardError().toStdString();
    EXPECT_TRUE(answer.contains(u"action=\""_s + address + u"/wp-login.php"_s))
        << answer.left(3000).toStdString();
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
    CreatorBrowserStandIn browser;

    QWidget window;
    window.show();
    auto *sheet = new AddSiteSheet(sitesContextOf(home.model()), &window);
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
    EXPECT_EQ(home->viewState().selectedSiteID(), pma.id);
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

TEST(AddSiteSheetCreators, ALaravelProjectIsMadeWithComposerFromTheLocalRepository)
{
    test::ModelInHome home;
    // Composer's package registry is out of reach: it finds the installer in the test kit only.
    const QString repository = test::composerPackages();
    test::writeFile(home.root() + u"/tools/composer-home/config.json"_s,
                    uR"({"repositories":{"packagist.org":false,"installer":{"type":"path",)"
                    uR"("url":"%1/laravel-installer-5.32","options":{"symlink":false}}}})"_s.arg(repository)
                        .toUtf8());
    home.load();
    ASSERT_TRUE(home->runtimes().composerPath().has_value());

    FilledSheet filled(home.model(), u"laravel"_s, u"shop"_s);
    auto *kit = filled.sheet->findChild<QComboBox *>(u"starterKit"_s);
    kit->setCurrentIndex(kit->findData(u"react"_s));
    filled.sheet->findChild<QToolButton *>(u"laravelOptions"_s)->click();
    filled.sheet->findChild<QCheckBox *>(u"installNode"_s)->setChecked(false);
    QStringList steps;
    QObject::connect(&home->laravelInstaller(), &LaravelInstaller::changed, filled.sheet, [&] {
        const QString shown = filled.sheet->findChild<BusyLine *>(u"creationProgress"_s)->text();
        if (!shown.isEmpty() && (steps.isEmpty() || steps.last() != shown)) {
            steps << shown;
        }
    });
    ASSERT_TRUE(filled.create()) << filled.error().toStdString()
                                 << home->laravelInstaller().output().toStdString();
    EXPECT_TRUE(steps.contains(u"Creating Laravel project with React"_s))
        << steps.join(u" | "_s).toStdString();

    ASSERT_EQ(home->sites().sites().size(), 1U);
    const Site shop = home->sites().sites().front();
    EXPECT_EQ(shop.kind, SiteKind::laravel);
    EXPECT_EQ(home->viewState().selectedSiteID(), shop.id);
    EXPECT_TRUE(QFileInfo::exists(shop.path + u"/artisan"_s));
    EXPECT_EQ(shop.path, KIVPaths::projects() + u"/shop"_s);
    EXPECT_TRUE(activityInOrder(home.model()).contains(u"Created shop"_s));
}

/// kiv-dev-origin serving `packages` as scripts/run.sh starts it: in a private folder of its own,
/// with its settings written where the app is told to read them. Ended with TERM, as the script
/// ends it.
class RunCommandOrigin
{
public:
    explicit RunCommandOrigin(const QStringList &packages)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(
            QStringLiteral(KIV_DEV_ORIGIN_PROGRAM),
            QStringList{u"--folder"_s, m_folder.filePath(u"origin"_s), u"--settings"_s, settings()} +
                packages);
    }
    ~RunCommandOrigin()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            m_process.waitForFinished(30'000);
        }
    }
    QString settings() const { return m_folder.filePath(u"origin.json"_s); }
    /// Waits until the settings are written; false when the origin ended first.
    bool serves()
    {
        return test::waitUntil(
                   [&] { return QFileInfo::exists(settings()) || m_process.state() == QProcess::NotRunning; },
                   120s) &&
               QFileInfo::exists(settings());
    }
    QString output() { return QString::fromUtf8(m_process.readAll()); }

private:
    QTemporaryDir m_folder;
    QProcess m_process;
};

TEST(AddSiteSheetCreators, ALaravelProjectIsMadeFromTheRunCommandsPackageHost)
{
    // Nothing points Composer anywhere: the app hands it the origin's proxy and authority, and the
    // origin answers for Composer's own registry.
    RunCommandOrigin origin({u"laravel"_s});
    ASSERT_TRUE(origin.serves()) << origin.output().toStdString();
    const PackageOriginSettings hosts = PackageOriginSettings::read(origin.settings());
    test::ModelInHome home(hosts.signedPackages, hosts.session());
    home.load();
    ASSERT_TRUE(home->runtimes().composerPath().has_value());

    FilledSheet filled(home.model(), u"laravel"_s, u"shop"_s);
    filled.sheet->findChild<QToolButton *>(u"laravelOptions"_s)->click();
    filled.sheet->findChild<QCheckBox *>(u"installNode"_s)->setChecked(false);
    ASSERT_TRUE(filled.create()) << filled.error().toStdString()
                                 << home->laravelInstaller().output().toStdString();
    ASSERT_EQ(home->sites().sites().size(), 1U);
    const Site shop = home->sites().sites().front();
    EXPECT_EQ(shop.kind, SiteKind::laravel);

    QProcess artisan;
    artisan.setWorkingDirectory(shop.path);
    artisan.start(u"/usr/bin/php8.2"_s, {u"artisan"_s, u"--version"_s});
    ASSERT_TRUE(artisan.waitForFinished(30'000));
    EXPECT_EQ(artisan.exitCode(), 0) << artisan.readAllStandardError().toStdString();
    EXPECT_EQ(artisan.readAllStandardOutput(), QByteArray("Laravel Framework 12.0.0\n"));
    // What the developer's host served is not kept for a later creation with the public registry.
    EXPECT_FALSE(QFileInfo::exists(home.root() + u"/tools/laravel-installer"_s));
}

TEST(AddSiteSheetCreators, ACreationCancelledHalfwayLeavesNothingBehind)
{
    QTemporaryDir served;
    QTemporaryDir scratch;
    const PHPMyAdminInstaller::Hosts hosts;
    test::LoopbackPackageOrigin origin(served.path(), {hosts.feed, hosts.files});
    publishPHPMyAdmin(origin, scratch.path(), true);
    test::ModelInHome home(PackageSources::fromBuildSettings().signedPackages, origin.sessionConfiguration());
    home.load();

    FilledSheet filled(home.model(), u"phpmyadmin"_s, u"pma"_s);
    QTest::mouseClick(filled.sheet->findChild<QPushButton *>(u"addSitePrimary"_s), Qt::LeftButton);
    auto *progress = filled.sheet->findChild<BusyLine *>(u"creationProgress"_s);
    ASSERT_TRUE(test::waitUntil([&] { return progress->text().startsWith(u"Downloading"_s); }, 120s))
        << progress->text().toStdString() << filled.error().toStdString();
    test::saveScreenshot(*filled.sheet, u"sites"_s, u"add-site-creating"_s);
    QTest::keyClick(filled.sheet, Qt::Key_Escape);
    EXPECT_TRUE(filled.sheet->isVisible()) << "Escape does not close the sheet while it creates";
    QTest::mouseClick(filled.sheet->findChild<QPushButton *>(u"cancelAddSite"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !filled.sheet->isCreating(); }, 60s));
    EXPECT_EQ(filled.error(), u"Creation was canceled. Existing projects were preserved."_s);
    EXPECT_TRUE(filled.sheet->isVisible());
    EXPECT_FALSE(QFileInfo::exists(KIVPaths::projects() + u"/pma"_s));
    EXPECT_TRUE(home->sites().sites().empty());
    EXPECT_TRUE(home->services().instances().empty());
    EXPECT_EQ(filled.sheet->findChild<QPushButton *>(u"cancelAddSite"_s)->text(), u"Cancel"_s);
    QTest::mouseClick(filled.sheet->findChild<QPushButton *>(u"cancelAddSite"_s), Qt::LeftButton);
    EXPECT_FALSE(filled.sheet->isVisible()) << "once the creation has ended, Cancel closes the sheet";
}

} // namespace
} // namespace kiv

#include "AddSiteSheetCreatorsTest.moc"
