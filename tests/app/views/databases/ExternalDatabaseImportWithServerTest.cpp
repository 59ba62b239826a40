// The wizard's import of a MariaDB server another tool ran, into a service KIV manages from a
// signed engine package: checked, stopped, read through a private copy, reviewed, cancelled
// halfway without a trace, then imported with its rows and accounts; the step's rows and cards
// follow every change in place. MariaDB's own server does not run as root, so the test runs as
// nobody.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QFileInfo>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "DatabaseViewTesting.h"
#include "ModelInHome.h"
#include "app/model/AppModel.h"
#include "app/shell/AreaContexts.h"
#include "app/support/PageHeading.h"
#include "app/views/databases/DatabaseSiteSetupView.h"
#include "app/views/databases/ExternalDatabaseConnectView.h"
#include "app/views/databases/ExternalDatabaseCopyView.h"
#include "core/externaldb/RealDatabaseServers.h"
#include "core/externaldb/copy/ExternalDatabaseImportSource.h"
#include "core/foundation/OwnedCommandChildren.h"
#include "core/services/registry/ServiceManager.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
namespace Fixture = test::ServicePackageFixture;

bool succeeds(const QString &program, const QStringList &arguments, QString *output = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    const bool done = process.waitForFinished(120'000) && process.exitStatus() == QProcess::NormalExit &&
                      process.exitCode() == 0;
    if (output) {
        *output = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }
    if (!done) {
        ADD_FAILURE() << program.toStdString() << ": " << process.readAllStandardError().toStdString();
    }
    return done;
}

bool portIsOpen(int port)
{
    QTcpSocket socket;
    socket.connectToHost(u"127.0.0.1"_s, static_cast<quint16>(port));
    return socket.waitForConnected(1000);
}

/// Names and contents of every file below `folder`.
QByteArray checksum(const QString &folder)
{
    QStringList paths;
    QDirIterator entries(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        paths << entries.next();
    }
    paths.sort();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QString &path : paths) {
        QFile file(path);
        hash.addData(path.toUtf8());
        if (file.open(QIODevice::ReadOnly)) {
            hash.addData(&file);
        }
    }
    return hash.result().toHex();
}

/// Another tool's MariaDB, running from its data folder on a port of the test's choosing, with a
/// database "shop" of three rows and an account "shop" that has the awkward password.
class OtherToolsMariaDB
{
    QTemporaryDir m_folder; // first: the members below are made inside it

public:
    OtherToolsMariaDB()
        : data(m_folder.filePath(u"Library/Old Tool/mariadb"_s))
        , port(test::freeLoopbackPort())
    {
        ready =
            succeeds(u"/usr/bin/mariadb-install-db"_s,
                     {u"--no-defaults"_s, u"--datadir="_s + data,
                      u"--auth-root-authentication-method=normal"_s, u"--skip-test-db"_s,
                      // Its own temporary folder: a starting server removes every temporary table
                      // file of the folder it is given, another test's server's too.
                      u"--tmpdir="_s + m_folder.path()}) &&
            start() &&
            sql(u"CREATE DATABASE shop; CREATE TABLE shop.items (name text); "
                u"INSERT INTO shop.items VALUES ('a'), ('b'), ('c'); "
                u"CREATE USER 'shop'@'%' IDENTIFIED BY 'a''b\"c:d\\\\e'; GRANT ALL ON shop.* TO 'shop'@'%';"_s);
    }
    ~OtherToolsMariaDB() { stop(); }

    bool start()
    {
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        m_server.start(
            u"/usr/sbin/mariadbd"_s,
            QStringList{u"--no-defaults"_s, u"--datadir="_s + data, u"--bind-address=127.0.0.1"_s,
                        u"--port="_s + QString::number(port),
                        u"--socket="_s + m_folder.filePath(u"mysqld.sock"_s), u"--skip-log-bin"_s,
                        u"--tmpdir="_s + m_folder.path()} // A root user's other tool runs its server as root.
                << (test::isRoot() ? QStringList{u"--user=root"_s} : QStringList()));
        const int listening = port;
        return m_server.waitForStarted(10'000) &&
               test::waitUntil([listening] { return portIsOpen(listening); }, 60s);
    }
    /// Stops the server as its app would when it quits.
    void stop()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            m_server.waitForFinished(60'000);
        }
    }
    bool sql(const QString &statements)
    {
        return succeeds(u"/usr/bin/mariadb"_s,
                        {u"--no-defaults"_s, u"--user=root"_s, u"--protocol=TCP"_s, u"--host=127.0.0.1"_s,
                         u"--port="_s + QString::number(port), u"-e"_s, statements});
    }

    /// The stopped installation, as the wizard finds it.
    ExternalDatabaseConnection connection() const
    {
        return ExternalDatabaseConnection::make(
            QUuid::createUuid(), u"Old Tool MariaDB"_s, ServiceKind::mariaDB, u"127.0.0.1"_s, port,
            std::nullopt, u"root"_s, QString(), u"Old Tool"_s, std::nullopt,
            ExternalDatabaseRecoverySource{data, u"/usr/sbin/mariadbd"_s, std::nullopt});
    }

    QString data;
    int port = 0;
    bool ready = false;

private:
    QProcess m_server;
};

QString headingOf(const QWidget &wizard)
{
    return wizard.findChild<PageHeading *>(u"wizardHeading"_s)->title();
}

QCheckBox *tickFor(const QWidget &wizard, int port)
{
    const QString endpoint = u"127.0.0.1:"_s + QString::number(port);
    for (QCheckBox *tick : wizard.findChildren<QCheckBox *>()) {
        if (!tick->objectName().startsWith(u"database-candidate-"_s)) {
            continue;
        }
        for (const QLabel *label : tick->parentWidget()->findChildren<QLabel *>()) {
            if (label->text().endsWith(endpoint)) {
                return tick;
            }
        }
    }
    return nullptr;
}

/// The shown rows of the wizard whose object name starts with `prefix`, as guarded pointers.
std::vector<QPointer<QWidget>> rowsNamed(QWidget &wizard, const QString &prefix)
{
    std::vector<QPointer<QWidget>> rows;
    for (QWidget *row : wizard.findChildren<QWidget *>()) {
        if (row->objectName().startsWith(prefix) && row->isVisibleTo(&wizard)) {
            rows.emplace_back(row);
        }
    }
    return rows;
}

/// A change of the registry that concerns none of the wizard's rows, with the deletions it may
/// have queued carried out.
void unrelatedChange(AppModel &model)
{
    Q_EMIT model.services().changed();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

/// True while every row is the same live, shown widget.
bool kept(QWidget &wizard, const std::vector<QPointer<QWidget>> &rows)
{
    return !rows.empty() && std::all_of(rows.begin(), rows.end(), [&](const QPointer<QWidget> &row) {
        return row && row->isVisibleTo(&wizard);
    });
}

QString cardText(QWidget &wizard, const QString &name)
{
    QApplication::processEvents();
    for (QLabel *label : wizard.findChildren<QLabel *>(name)) {
        if (label->isVisibleTo(&wizard)) {
            return label->text();
        }
    }
    return {};
}

/// A PostgreSQL cluster another tool ran, whose superuser signs in over loopback without a password,
/// with the account "shop" owning a database "shop" of three rows.
test::RealPostgresSetup otherToolsPostgres()
{
    test::RealPostgresSetup setup;
    setup.trustLoopback = true;
    return setup;
}

bool rowsAsShop(ServiceKind kind, int port, QString *count)
{
    if (kind == ServiceKind::postgresql) {
        QProcess client;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"PGPASSWORD"_s, test::awkwardPassword());
        client.setProcessEnvironment(environment);
        client.start(u"/usr/lib/postgresql/15/bin/psql"_s,
                     {u"-h"_s, u"127.0.0.1"_s, u"-p"_s, QString::number(port), u"-U"_s, u"shop"_s, u"-d"_s,
                      u"shop"_s, u"-tA"_s, u"-c"_s, u"SELECT COUNT(*) FROM items"_s});
        const bool done = client.waitForFinished(60'000) && client.exitCode() == 0;
        *count = QString::fromUtf8(client.readAllStandardOutput()).trimmed();
        EXPECT_TRUE(done) << client.readAllStandardError().toStdString();
        return done;
    }
    return succeeds(u"/usr/bin/mariadb"_s,
                    {u"--no-defaults"_s, u"--user=shop"_s, u"--password="_s + test::awkwardPassword(),
                     u"--protocol=TCP"_s, u"--host=127.0.0.1"_s, u"--port="_s + QString::number(port),
                     u"-N"_s, u"-e"_s, u"SELECT COUNT(*) FROM shop.items"_s},
                    count);
}

/// This test runs as nobody, which cannot reach the build tree of a checkout kept in a private
/// folder; there its screenshots are left out rather than failing the test.
void saveScreenshotIfReachable(QWidget &widget, const QString &name)
{
    if (QFileInfo(QStringLiteral(KIV_SCREENSHOT_DIR) + u"/databases"_s).isWritable()) {
        test::saveScreenshot(widget, u"databases"_s, name);
    } else {
        // The steps after a screenshot rely on the layout it brought up to date.
        QApplication::processEvents();
    }
}

TEST(ExternalDatabaseImportWithServer, ACancelledBatchLeavesNothingAndTheRetryBringsRowsAndAccounts)
{
    if (test::isRoot()) {
        // The rerun's screenshots land in the area's folder like everyone's.
        const QString screenshots = QStringLiteral(KIV_SCREENSHOT_DIR) + u"/databases"_s;
        QDir().mkpath(screenshots);
        if (const passwd *nobody = ::getpwnam("nobody")) {
            EXPECT_EQ(::chown(QFile::encodeName(screenshots).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    OtherToolsMariaDB maria;
    ASSERT_TRUE(maria.ready);
    test::RealPostgres postgres(otherToolsPostgres());
    ASSERT_TRUE(postgres.isReady());
    ASSERT_TRUE(postgres.run(u"CREATE TABLE items (name text); INSERT INTO items VALUES ('a'), ('b'), ('c'); "
                             u"ALTER TABLE items OWNER TO shop"_s,
                             u"shop"_s));
    QTemporaryDir served;
    test::LoopbackPackageOrigin origin{served.path()};
    test::TestSigningKey key;
    Fixture::publish(origin, Fixture::mariaDB());
    Fixture::publish(origin, Fixture::postgreSQL());
    Fixture::publishCatalogue(origin, key, {Fixture::mariaDB().package, Fixture::postgreSQL().package});
    test::ModelInHome home{PackageSource{.origin = origin.origin(), .publicKey = key.publicKey()},
                           origin.sessionConfiguration()};
    home.load();

    ExternalDatabaseConnectView wizard(databaseSheetContextOf(home.model()), {});
    wizard.resize(660, 560);
    wizard.show();
    ASSERT_TRUE(test::waitUntil(
        [&] { return tickFor(wizard, maria.port) && tickFor(wizard, postgres.port()); }, 60s));
    for (QCheckBox *tick : wizard.findChildren<QCheckBox *>()) {
        if (tick->objectName().startsWith(u"database-candidate-"_s) && tick->isChecked()) {
            tick->click();
        }
    }
    tickFor(wizard, maria.port)->click();
    tickFor(wizard, postgres.port())->click();
    QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton);
    ASSERT_EQ(headingOf(wizard), u"Choose How to Use These Servers"_s);
    QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton); // Manage in KIV

    // The installations can be read while they run; then the user stops them.
    ASSERT_TRUE(test::waitUntil([&] { return !wizard.isChecking(); }, 120s));
    ASSERT_EQ(headingOf(wizard), u"Stop Your Existing Servers"_s)
        << test::shownTexts(wizard).join('\n').toStdString();
    saveScreenshotIfReachable(wizard, u"wizard-stop-servers"_s);
    // A change elsewhere updates the servers' rows where they are.
    const std::vector<QPointer<QWidget>> handoffRows = rowsNamed(wizard, u"handoff-"_s);
    EXPECT_EQ(handoffRows.size(), 2u);
    unrelatedChange(home.model());
    EXPECT_TRUE(kept(wizard, handoffRows));
    maria.stop();
    postgres.stop();
    const QByteArray untouched = checksum(maria.data) + checksum(postgres.dataFolder());
    QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton); // Done, Continue
    ASSERT_TRUE(test::waitUntil([&] { return !wizard.isChecking(); }, 120s));

    for (int server = 0; server < 2; ++server) {
        SCOPED_TRACE(server);
        ASSERT_TRUE(wizard.findChild<QLabel *>(u"isolatedCopyNote"_s)->isVisibleTo(&wizard))
            << test::shownTexts(wizard).join('\n').toStdString();
        const bool isPostgres = wizard.findChild<QLineEdit *>(u"connectionDatabase"_s)->isVisibleTo(&wizard);
        auto *username = wizard.findChild<QLineEdit *>(u"connectionUsername"_s);
        const QString administrator = isPostgres ? u"postgres"_s : u"root"_s;
        username->setText(administrator);
        Q_EMIT username->textEdited(administrator);
        QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton); // Choose Databases…
        ExternalDatabaseCopyView *sheet = nullptr;
        ASSERT_TRUE(test::waitUntil(
            [&] {
                sheet = wizard.findChild<ExternalDatabaseCopyView *>();
                return sheet && sheet->isVisible();
            },
            180s))
            << test::shownTexts(wizard).join('\n').toStdString();
        EXPECT_TRUE(sheet->findChild<QLabel *>(u"isolatedCopy"_s)->isVisibleTo(sheet));
        QTest::mouseClick(test::buttonNamed(*sheet, u"copyPrimary"_s), Qt::LeftButton); // Review Databases
        ASSERT_TRUE(test::waitUntil([&] { return !sheet->isBusy(); }, 180s));
        ASSERT_EQ(test::buttonNamed(*sheet, u"copyPrimary"_s)->text(), u"Add to Import"_s)
            << test::shownTexts(*sheet).join('\n').toStdString();
        QTest::mouseClick(test::buttonNamed(*sheet, u"copyPrimary"_s), Qt::LeftButton);
        ASSERT_TRUE(test::waitUntil([&] { return !wizard.findChild<ExternalDatabaseCopyView *>(); }, 30s));
    }
    ASSERT_EQ(headingOf(wizard), u"Ready to Import"_s);
    QPushButton *import = test::buttonNamed(wizard, u"wizardMain"_s);
    EXPECT_EQ(import->text(), u"Import 2 Servers"_s);
    ASSERT_TRUE(import->isEnabled());
    saveScreenshotIfReachable(wizard, u"wizard-ready-to-import"_s);

    // Cancelled once the first new service is being made: the run stops with nothing left behind.
    QTest::mouseClick(import, Qt::LeftButton);
    ASSERT_TRUE(
        test::waitUntil([&] { return !home->services().instances().empty() || !wizard.isChecking(); }, 240s));
    ASSERT_FALSE(home->services().instances().empty()) << "the run ended before the new service was made";
    saveScreenshotIfReachable(wizard, u"wizard-importing"_s);
    QTest::mouseClick(test::buttonNamed(wizard, u"wizardCancel"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !wizard.isChecking(); }, 240s));
    EXPECT_EQ(cardText(wizard, u"importError"_s),
              u"Import cancelled. Your original databases are unchanged."_s);
    EXPECT_TRUE(home->services().instances().empty());
    EXPECT_EQ(checksum(maria.data) + checksum(postgres.dataFolder()), untouched);
    EXPECT_EQ(test::buttonNamed(wizard, u"wizardMain"_s)->text(), u"Retry Unfinished"_s);
    EXPECT_TRUE(std::none_of(home->activity().begin(), home->activity().end(), [](const ActivityItem &item) {
        return item.failed;
    })) << "a cancel is the user's own doing, no failure";
    // The cards follow the batch in place: the focused button keeps its focus across a change.
    const std::vector<QPointer<QWidget>> cards = rowsNamed(wizard, u"import-"_s);
    EXPECT_EQ(cards.size(), 2u);
    QPushButton *reviewAgain = test::buttonNamed(wizard, u"reviewAgain"_s);
    ASSERT_NE(reviewAgain, nullptr);
    reviewAgain->setFocus(Qt::TabFocusReason);
    const QPointer<QWidget> focused = wizard.focusWidget();
    ASSERT_EQ(focused, reviewAgain);
    unrelatedChange(home.model());
    EXPECT_TRUE(kept(wizard, cards));
    EXPECT_TRUE(focused && wizard.focusWidget() == focused);

    QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !wizard.isChecking(); }, 600s));
    ASSERT_EQ(home->services().instances().size(), 2u) << cardText(wizard, u"importError"_s).toStdString();
    EXPECT_EQ(wizard.findChild<PageHeading *>(u"wizardHeading"_s)->subtitle(),
              u"2 of 2 servers imported into KIV."_s);
    EXPECT_EQ(checksum(maria.data) + checksum(postgres.dataFolder()), untouched);
    saveScreenshotIfReachable(wizard, u"wizard-imported"_s);
    EXPECT_TRUE(kept(wizard, cards)) << "the retried imports showed in their own cards";
    // Each account signs in to its new service, on the port it always used, with its own password
    // and finds every row.
    for (const ServiceInstance &imported : home->services().instances()) {
        SCOPED_TRACE(title(imported.kind).toStdString());
        EXPECT_EQ(imported.port, imported.kind == ServiceKind::postgresql ? postgres.port() : maria.port);
        if (imported.kind == ServiceKind::mariaDB) {
            // The account the user imported with, not KIV's private one.
            EXPECT_EQ(home->services().connectionURL(imported),
                      u"mysql://root@127.0.0.1:"_s + QString::number(maria.port));
        }
        QString rows;
        EXPECT_TRUE(rowsAsShop(imported.kind, imported.port, &rows));
        EXPECT_EQ(rows, u"3"_s);
    }
    int lines = 0;
    for (const ActivityItem &item : home->activity()) {
        lines += item.text.startsWith(u"Imported 1 databases from "_s) && !item.failed;
    }
    EXPECT_EQ(lines, 2);

    // An imported service's own credentials go to a site through the site database sheet.
    QPushButton *connectSites = test::buttonNamed(wizard, u"connectSites"_s);
    ASSERT_NE(connectSites, nullptr);
    QTest::mouseClick(connectSites, Qt::LeftButton);
    auto *siteSheet = wizard.findChild<DatabaseSiteSetupView *>();
    ASSERT_NE(siteSheet, nullptr);
    EXPECT_TRUE(siteSheet->isVisible());
    EXPECT_TRUE(test::shownTexts(*siteSheet).contains(u"Add a Site First"_s));
    siteSheet->reject();

    QTest::mouseClick(test::buttonNamed(wizard, u"wizardCancel"_s), Qt::LeftButton); // Done
    EXPECT_EQ(home->viewState().selectedServiceID(), home->services().instances().back().id);
}

/// The processes whose command line names the private copies' folder of `model`.
std::vector<OwnedCommandChildren::Identity> privateCopyServers(const AppModel &model)
{
    const QByteArray snapshots = QFile::encodeName(model.databaseClientContext().servicesRoot +
                                                   u"/database-imports/source-snapshots/"_s);
    std::vector<OwnedCommandChildren::Identity> servers;
    for (const OwnedCommandChildren::ProcessEntry &entry : OwnedCommandChildren::processTable()) {
        QFile command(u"/proc/"_s + QString::number(entry.identity.pid) + u"/cmdline"_s);
        if (!entry.isZombie() && command.open(QIODevice::ReadOnly) && command.readAll().contains(snapshots)) {
            servers.push_back(entry.identity);
        }
    }
    return servers;
}

/// The snapshots of `model` that still hold a copy of the data.
QStringList snapshotCopies(const AppModel &model)
{
    QStringList copies;
    QDirIterator snapshots(model.databaseClientContext().servicesRoot +
                               u"/database-imports/source-snapshots"_s,
                           QDir::Dirs | QDir::NoDotAndDotDot);
    while (snapshots.hasNext()) {
        const QString snapshot = snapshots.next();
        if (QFileInfo::exists(snapshot + u"/data"_s)) {
            copies << snapshot;
        }
    }
    return copies;
}

/// Where the wizard is left before KIV quits.
enum class LeftAt
{
    copySheet,
    readyToImport,
    refusedImport
};

/// Drives a wizard of `home` for `maria`, which runs, through its stop to `step`, with the private
/// copy running there.
void driveWizardTo(ExternalDatabaseConnectView &wizard, OtherToolsMariaDB &maria, LeftAt step)
{
    wizard.resize(660, 560);
    wizard.show();
    ASSERT_TRUE(test::waitUntil([&] { return tickFor(wizard, maria.port); }, 60s));
    for (QCheckBox *tick : wizard.findChildren<QCheckBox *>()) {
        if (tick->objectName().startsWith(u"database-candidate-"_s) && tick->isChecked()) {
            tick->click();
        }
    }
    tickFor(wizard, maria.port)->click();
    QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton);
    ASSERT_EQ(headingOf(wizard), u"Choose How to Use These Servers"_s);
    QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton); // Manage in KIV
    ASSERT_TRUE(test::waitUntil([&] { return !wizard.isChecking(); }, 120s));
    ASSERT_EQ(headingOf(wizard), u"Stop Your Existing Servers"_s)
        << test::shownTexts(wizard).join('\n').toStdString();
    maria.stop();
    QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton); // Done, Continue
    ASSERT_TRUE(test::waitUntil([&] { return !wizard.isChecking(); }, 120s));
    auto *username = wizard.findChild<QLineEdit *>(u"connectionUsername"_s);
    username->setText(u"root"_s);
    Q_EMIT username->textEdited(u"root"_s);
    QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton); // Choose Databases…
    ExternalDatabaseCopyView *sheet = nullptr;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            sheet = wizard.findChild<ExternalDatabaseCopyView *>();
            return sheet && sheet->isVisible();
        },
        180s))
        << test::shownTexts(wizard).join('\n').toStdString();
    if (step == LeftAt::copySheet) {
        return;
    }
    QTest::mouseClick(test::buttonNamed(*sheet, u"copyPrimary"_s), Qt::LeftButton); // Review Databases
    ASSERT_TRUE(test::waitUntil([&] { return !sheet->isBusy(); }, 180s));
    ASSERT_EQ(test::buttonNamed(*sheet, u"copyPrimary"_s)->text(), u"Add to Import"_s)
        << test::shownTexts(*sheet).join('\n').toStdString();
    QTest::mouseClick(test::buttonNamed(*sheet, u"copyPrimary"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !wizard.findChild<ExternalDatabaseCopyView *>(); }, 30s));
    ASSERT_EQ(headingOf(wizard), u"Ready to Import"_s);
    if (step == LeftAt::readyToImport) {
        return;
    }
    // This data root has no package host, so the engine the new service needs cannot be had.
    QTest::mouseClick(test::buttonNamed(wizard, u"wizardMain"_s), Qt::LeftButton); // Import Server
    ASSERT_TRUE(test::waitUntil([&] { return !wizard.isChecking(); }, 180s));
    ASSERT_FALSE(cardText(wizard, u"importError"_s).isEmpty())
        << test::shownTexts(wizard).join('\n').toStdString();
}

void expectQuittingToEndThePrivateCopy()
{
    const struct
    {
        const char *label;
        LeftAt step;
    } steps[] = {{"at Choose Databases", LeftAt::copySheet},
                 {"at Ready to Import", LeftAt::readyToImport},
                 {"after a refused import", LeftAt::refusedImport}};
    for (const auto &step : steps) {
        SCOPED_TRACE(step.label);
        OtherToolsMariaDB maria;
        ASSERT_TRUE(maria.ready);
        test::ModelInHome home;
        home.load();
        ExternalDatabaseConnectView wizard(databaseSheetContextOf(home.model()), {});
        driveWizardTo(wizard, maria, step.step);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        const std::vector<OwnedCommandChildren::Identity> servers = privateCopyServers(home.model());
        ASSERT_FALSE(servers.empty()) << "the private copy runs while the wizard is open";

        // Quit with the wizard still open, as Ctrl+Q does.
        test::awaitWithin(home->shutDown(), 120s);
        EXPECT_TRUE(
            std::none_of(servers.begin(), servers.end(),
                         [](const OwnedCommandChildren::Identity &server) { return server.isAlive(); }))
            << "the private copy outlived the quit";
        EXPECT_TRUE(privateCopyServers(home.model()).empty());
        EXPECT_EQ(snapshotCopies(home.model()), QStringList());
        EXPECT_TRUE(
            std::any_of(home->activity().begin(), home->activity().end(), [](const ActivityItem &item) {
                return item.text == u"Stopped all KIV processes"_s;
            }));
        for (const OwnedCommandChildren::Identity &server : servers) {
            server.signalIfAlive(SIGKILL);
        }
    }
}

// Quitting KIV with the wizard left at a step that holds the private copy of the user's server
// (its review, the batch ready to import, or an import that was refused) ends that copy and
// removes its data; the wizard's own stop, which runs when it closes, came too late for the app's
// end.
TEST(ExternalDatabaseImportWithServer, QuittingWithTheWizardLeftOpenEndsThePrivateCopy)
{
    if (test::isRoot()) {
        {
            SCOPED_TRACE("as root");
            expectQuittingToEndThePrivateCopy();
        }
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    expectQuittingToEndThePrivateCopy();
}

void expectTheLaunchToEndALeftoverCopy()
{
    OtherToolsMariaDB maria;
    ASSERT_TRUE(maria.ready);
    maria.stop();
    test::ModelInHome home;
    // What a killed run left: a private copy still serving its snapshot of the user's data.
    std::unique_ptr<ExternalDatabaseImportSource> leftover = test::awaitWithin(
        ExternalDatabaseImportSource::prepare(maria.connection(), QString(), home->databaseClientContext()),
        180s);
    ASSERT_TRUE(leftover && leftover->isRecovered());
    const std::vector<OwnedCommandChildren::Identity> servers = privateCopyServers(home.model());
    ASSERT_FALSE(servers.empty());

    home.load();
    EXPECT_TRUE(std::none_of(servers.begin(), servers.end(),
                             [](const OwnedCommandChildren::Identity &server) { return server.isAlive(); }))
        << "the launch left the private copy running";
    EXPECT_EQ(snapshotCopies(home.model()), QStringList());
    const auto said =
        std::count_if(home->activity().begin(), home->activity().end(), [](const ActivityItem &item) {
            return item.text.startsWith(u"Ended the private database copy server (PID "_s) && !item.failed;
        });
    EXPECT_EQ(said, 1);
    test::awaitWithin(leftover->stop(), 60s);
}

// A launch after a crash ends the private copy the killed run left, removes its data and says so in
// one activity line.
TEST(ExternalDatabaseImportWithServer, TheNextLaunchEndsThePrivateCopyAKilledRunLeft)
{
    if (test::isRoot()) {
        {
            SCOPED_TRACE("as root");
            expectTheLaunchToEndALeftoverCopy();
        }
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    expectTheLaunchToEndALeftoverCopy();
}

} // namespace
} // namespace kiv
